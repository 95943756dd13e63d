// Requests: the ones the framework delivers for IRPs (buffers, MDLs, completion exactly once),
// the ones a driver makes and sends to an I/O target (completion routine, cancel), and the
// target's state (started, stopped with its held requests, closed at removal).
#include "fx.h"

namespace fx {
namespace {

// The driver's routine for a sent request that has come back, then the target's count.
void finish_sent(IoTarget* t, Request* r) {
  // The driver's routine runs before the count drops, so a wait on `idle` ends only after that
  // routine has returned. The request is already idle here, so the routine may send it again.
  run_completion_routine(r, r->irp->IoStatus.Status, r->irp->IoStatus.Information);
  {
    std::lock_guard<std::mutex> l(t->mu);
    // If the routine sent the request again, the count went from 1 to 2 and drops to 1 here, so
    // `idle` stays clear. Setting the event under the lock keeps it in step with the count, which
    // take_for_send changes under the same lock.
    if (--t->in_flight == 0) KeSetEvent(&t->idle, IO_NO_INCREMENT, FALSE);
  }
  release(r);  // the reference the send took
}

// Runs when the lower driver completes a sent IRP; prepare passed the request as the context. Both
// paths return STATUS_MORE_PROCESSING_REQUIRED because the IRP belongs to the request, which
// reuses or frees it, so the I/O manager must not go on with it.
NTSTATUS on_sent_complete(PDEVICE_OBJECT device_object, PIRP irp, PVOID context) {
  (void)device_object;
  (void)irp;
  Request* r = static_cast<Request*>(context);
  IoTarget* t = r->target;
  {
    std::lock_guard<std::mutex> l(t->mu);
    // Once off the list, the request can no longer be picked by cancel_sent_and_wait. It still
    // counts in `in_flight` until its routine has returned.
    for (size_t i = 0; i < t->sent.size(); i++) {
      if (t->sent[i] == r) {
        t->sent.erase(t->sent.begin() + long(i));
        break;
      }
    }
    r->send_state = SendState::kIdle;
    // A cancel is on its way to this IRP: the driver gets the request back (and may reuse its
    // IRP) only once that cancel is done, from the cancelling thread.
    if (r->cancel_holds > 0) {
      // The count and the send's reference both stay in place while this is deferred, so the
      // request stays alive and a stop keeps waiting until cancel_held_send finishes the work.
      r->completion_deferred = true;
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  }
  finish_sent(t, r);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A cancel of a sent request: the hold (taken under the target's lock while the request is
// sent) keeps the IRP this send's until IoCancelIrp has returned.
BOOLEAN cancel_held_send(IoTarget* t, Request* r) {
  // Called without the target's lock: the cancel can complete the IRP on this very thread, and
  // on_sent_complete then takes that lock.
  BOOLEAN cancelled = IoCancelIrp(r->irp);
  bool finish;
  {
    std::lock_guard<std::mutex> l(t->mu);
    // The last hold to go finishes a deferred completion. With two cancels under way the holds go
    // 2, 1, 0: the first canceller leaves the request alone and the second finishes it. If the IRP
    // has not come back by then, on_sent_complete finds no holds and finishes it itself. Unless
    // `finish` is set, the request must not be touched after the lock is dropped, since it may be
    // gone.
    finish = --r->cancel_holds == 0 && r->completion_deferred;
    if (finish) r->completion_deferred = false;
  }
  if (finish) {
    // As if from the lower driver's completion: the routine runs at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    finish_sent(t, r);
    KeLowerIrql(old);
  }
  // This is IoCancelIrp's answer, whether a cancel routine was called. It does not tell how the
  // request ended; the status given to the completion routine does.
  return cancelled;
}

// Marks a request sent (target lock held); the caller submits it once the lock is dropped.
void take_for_send(IoTarget* t, Request* r) {
  // The state, list and count change together, before the IRP goes down, so a completion that
  // arrives during submit finds all three in place.
  r->send_state = SendState::kSent;
  t->sent.push_back(r);
  // The event is cleared only on the step from 0 to 1; it is a notification event and would
  // otherwise stay signalled and let a stop through with a request in flight.
  if (t->in_flight++ == 0) KeClearEvent(&t->idle);
}

PIO_STACK_LOCATION current(Request* r) { return IoGetCurrentIrpStackLocation(r->irp); }

// The limit a successful completion's information count must keep to.
ULONG_PTR information_limit(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
  case IRP_MJ_READ:
    return s->Parameters.Read.Length;
  case IRP_MJ_WRITE:
    return s->Parameters.Write.Length;
  case IRP_MJ_DEVICE_CONTROL:
    return s->Parameters.DeviceIoControl.OutputBufferLength;
  default:
    // The largest value means no limit, since no count can exceed it. Internal device control
    // requests land here too.
    return ~ULONG_PTR(0);
  }
}

PMDL mdl_over(Request* r, PVOID buffer, ULONG length) {
  // A request keeps at most one MDL of its own making: a repeated call replaces it, and the
  // destructor frees the last one.
  if (r->made_mdl != nullptr) {
    IoFreeMdl(r->made_mdl);
    r->made_mdl = nullptr;
  }
  // No IRP is passed, so the new MDL is not linked to the request's IRP and its MdlAddress stays
  // as it was.
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  if (mdl != nullptr) {
    // The callers pass the IRP's system buffer, which is nonpaged, so the page list can be filled
    // in without locking pages, and nothing needs unlocking before the MDL is freed.
    MmBuildMdlForNonPagedPool(mdl);
    r->made_mdl = mdl;
  }
  return mdl;
}

// The common gate of the buffer and MDL calls: yields null for a bad handle, a request the driver
// made, or one already completed, whose IRP is no longer the driver's to read. The callers turn
// null into STATUS_INVALID_PARAMETER.
Request* delivered(WDFREQUEST handle_value, const char* api) {
  Request* r = get<Request>(handle_value, api, Kind::kRequest);
  if (r != nullptr && r->origin != RequestOrigin::kDelivered) {
    fault("%s: a request the driver made has no caller buffers", api);
    return nullptr;
  }
  if (r != nullptr && completed_already(r, api)) return nullptr;
  return r;
}

PVOID mdl_address(PIRP irp) {
  // Null comes back both for an IRP without an MDL and when the pages cannot be mapped; hand_back
  // reports either as STATUS_BUFFER_TOO_SMALL.
  return irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
}

// The data of a read or write, where the device's I/O type puts it; false for neither I/O.
bool data_buffer(Request* r, PVOID* buffer) {
  if (r->device->io_type == WdfDeviceIoDirect) {
    *buffer = mdl_address(r->irp);
  } else if (r->device->io_type == WdfDeviceIoBuffered) {
    *buffer = r->irp->AssociatedIrp.SystemBuffer;
  } else {
    return false;
  }
  // True says only that the I/O type has a place for the data; the buffer itself may still be
  // null, which hand_back checks.
  return true;
}

// Hands a caller buffer back when it holds at least `minimum` bytes (and any at all).
NTSTATUS hand_back(PVOID buffer, size_t length, size_t minimum, PVOID* out, size_t* out_length) {
  // An empty buffer is refused even with a minimum of 0. With a minimum of 8, a length of 4 is
  // refused, while a length of 16 is accepted and reported as 16, not 8.
  if (buffer == nullptr || length == 0 || length < minimum) return STATUS_BUFFER_TOO_SMALL;
  *out = buffer;
  if (out_length != nullptr) *out_length = length;
  return STATUS_SUCCESS;
}

}  // namespace

// The event starts signalled because nothing is in flight: a stop of a target that was never used
// returns at once.
IoTarget::IoTarget(Kind k) : Object(k) { KeInitializeEvent(&idle, NotificationEvent, TRUE); }

// Cancels what is in the sent list now, then waits for everything in flight, including requests
// whose routine is still running. It must not be called from a completion routine of this target:
// that request is still counted, so the wait could not end. The wait has no timeout and blocks, so
// it needs an IRQL below DISPATCH_LEVEL.
void IoTarget::cancel_sent_and_wait() {
  std::vector<Request*> to_cancel;
  {
    std::lock_guard<std::mutex> l(mu);
    for (Request* r : sent) {
      // The hold makes a completion that arrives from now on defer itself, so the request and its
      // IRP are still there when the loop below reaches them without the lock.
      r->cancel_holds++;
      to_cancel.push_back(r);
    }
  }
  for (Request* r : to_cancel) cancel_held_send(this, r);
  KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
}

void IoTarget::stop(WDF_IO_TARGET_SENT_IO_ACTION action) {
  {
    std::lock_guard<std::mutex> l(mu);
    // Stopping a stopped target is allowed and applies the action again; in any other state, such
    // as after removal, the call does nothing.
    if (state != WdfIoTargetStarted && state != WdfIoTargetStopped) return;
    // The state changes before the sent requests are cancelled, so a normal send from now on is
    // held and does not slip past the snapshot. Requests already held stay held until a start or
    // the removal.
    state = WdfIoTargetStopped;
  }
  // With any action other than the two tested here, the call returns while the sent requests are
  // still in flight.
  if (action == WdfIoTargetCancelSentIo) {
    cancel_sent_and_wait();
  } else if (action == WdfIoTargetWaitForSentIoToComplete) {
    KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
  }
}

NTSTATUS IoTarget::start() {
  std::deque<Request*> go;
  {
    std::lock_guard<std::mutex> l(mu);
    if (state != WdfIoTargetStarted && state != WdfIoTargetStopped) return STATUS_INVALID_DEVICE_STATE;
    state = WdfIoTargetStarted;
    go.swap(held);
    // All are marked sent in the same locked step that empties the held list, so a cancel finds
    // each request either held or sent, and a stop that follows counts them all.
    for (Request* r : go) take_for_send(this, r);
  }
  // Submitted in the order they were held, and outside the lock, because an IRP may complete
  // inside the call. They were prepared when first sent; preparing them again here could wipe out
  // a cancel that has arrived since.
  for (Request* r : go) submit(r);  // the hold's reference becomes the send's
  return STATUS_SUCCESS;
}

void IoTarget::close_for_removal() {
  std::deque<Request*> dropped;
  {
    std::lock_guard<std::mutex> l(mu);
    // From here on WdfRequestSend refuses the target, even with the ignore-state option, and stop
    // and start leave the state alone.
    state = WdfIoTargetDeleted;
    dropped.swap(held);
    // Made idle under the lock, so that a simultaneous WdfRequestCancelSentRequest no longer sees
    // them as held and does not run the routine a second time.
    for (Request* r : dropped) r->send_state = SendState::kIdle;
  }
  // Held requests never went to the lower driver and are not in `in_flight`, so no IRP completion
  // will come for them: their routine is called from here, and the hold's reference dropped.
  for (Request* r : dropped) {
    run_completion_routine(r, STATUS_CANCELLED, 0);
    release(r);
  }
  cancel_sent_and_wait();
}

void prepare(Request* r) {
  PIRP irp = r->irp;
  // Resets the IRP from its previous use, including the Cancel flag and the stack locations, so it
  // has to come before the next location is filled in.
  IoReuseIrp(irp, STATUS_SUCCESS);
  // The lower driver reads the next location, which IoCallDriver makes current; this code fills it
  // in and leaves the current one alone.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = 0;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = r->urb;
  // The three TRUE values ask for the routine on success, error and cancel, so the send comes back
  // through on_sent_complete however it ends. Without one of them the count and the reference
  // would be left over in that case.
  IoSetCompletionRoutine(irp, on_sent_complete, r, TRUE, TRUE, TRUE);
}

// Must be called without the target's lock, because the lower driver may complete the IRP before
// IoCallDriver returns. Callers do not touch the request afterwards, as its last reference may
// have gone.
void submit(Request* r) { IoCallDriver(r->target.load()->device->lower, r->irp); }

// Records the outcome in the request before calling the driver, so WdfRequestGetStatus and
// WdfRequestGetInformation already give it inside the routine and go on giving it afterwards. With
// no routine set, recording is all that happens. Held requests that are cancelled come through
// here as well, with STATUS_CANCELLED and 0 bytes.
void run_completion_routine(Request* r, NTSTATUS status, ULONG_PTR information) {
  r->status = status;
  WDF_REQUEST_COMPLETION_PARAMS& p = r->params;
  RtlZeroMemory(&p, sizeof p);
  p.Size = sizeof p;
  p.IoStatus.Status = status;
  p.IoStatus.Information = information;
  // The USB part lives in the request too, because the parameters point to it and must stay valid
  // while the routine uses them.
  if (r->formatted) {
    RtlZeroMemory(&r->usb_params, sizeof r->usb_params);
    r->usb_params.UsbdStatus = r->urb != nullptr ? r->urb->UrbHeader.Status : USBD_STATUS_SUCCESS;
    r->usb_params.Type = WdfUsbRequestTypePipeUrb;
    r->usb_params.Parameters.PipeUrb.Buffer = handle<WDFMEMORY>(r->urb_memory);
    p.Type = WdfRequestTypeUsb;
    p.Parameters.Usb.Completion = &r->usb_params;
  } else {
    p.Type = WdfRequestTypeNoFormat;
  }
  if (r->completion != nullptr) {
    r->completion(handle<WDFREQUEST>(r), handle<WDFIOTARGET>(r->target), &p, r->completion_context);
  }
}

NTSTATUS make_delivered(Device* d, PIRP irp, Request** out) {
  WDF_OBJECT_ATTRIBUTES attributes;
  if (d->has_request_attributes) {
    attributes = d->request_attributes;
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  }
  // Any parent in the device's stored attributes is dropped; the device is given to create
  // directly.
  attributes.ParentObject = nullptr;
  Request* r = nullptr;
  NTSTATUS status = create(&attributes, d, &r);
  // On failure the IRP has not been touched and `out` is not set, so completing the IRP remains
  // the caller's job.
  if (!NT_SUCCESS(status)) return status;
  r->origin = RequestOrigin::kDelivered;
  r->device = d;
  r->irp = irp;
  *out = r;
  return STATUS_SUCCESS;
}

void complete_delivered(Request* r, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  // The atomic exchange picks one winner when two threads complete the same request; the loser
  // reports a fault and changes nothing.
  if (r->completed.exchange(true)) {
    fault("WdfRequestComplete: request completed twice");
    return;
  }
  PIRP irp = r->irp;
  // For a read of 512 bytes completed with success and 600, this faults and reports 512. A failing
  // status is not checked, and its information goes out unchanged.
  if (NT_SUCCESS(status) && information > information_limit(irp)) {
    fault("WdfRequestComplete: information %zu exceeds the caller's buffer of %zu bytes", size_t(information),
          size_t(information_limit(irp)));
    information = information_limit(irp);
  }
  // For a create request the file object's fate follows the status: on success it is entered under
  // its WDM file object, where WdfRequestGetFileObject looks it up; on failure it is deleted. This
  // is done before the IRP completes, since the opener may send requests on the file as soon as it
  // does.
  if (r->create_file != nullptr) {
    FileObject* fo = r->create_file;
    if (NT_SUCCESS(status)) {
      std::lock_guard<std::mutex> l(r->device->mu);
      r->device->files[fo->wdm] = fo;
    } else {
      delete_object(fo);
    }
  }
  // The queue and the IRP are kept in locals because the request may be deleted before either is
  // last used.
  Queue* q = r->queue;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // completing moves an owned request to the queue's finishing set. It returns true while the
  // queue is inside a stop or resume callback for the request; the deletion is then left to the
  // end of that callback.
  if (q == nullptr || !q->completing(r)) delete_object(r);
  // The IRP is no longer ours after this call. The queue hears of it only afterwards, so a stop or
  // purge does not end its wait while the IRP is still being completed.
  IoCompleteRequest(irp, boost);
  if (q != nullptr) q->completed(r);  // only the key: the object may be gone
}

bool completed_already(Request* r, const char* api) {
  // A request the driver made never counts as completed here, since only delivered ones go through
  // complete_delivered.
  if (r->origin != RequestOrigin::kDelivered || !r->completed.load()) return false;
  fault("%s: the request has been completed", api);
  return true;
}

void Request::on_delete() {}

Request::~Request() {
  if (made_mdl != nullptr) IoFreeMdl(made_mdl);
  // Only an IRP allocated by WdfRequestCreate is freed; a delivered one belongs to its sender. The
  // IRP is null when that allocation failed.
  if (origin == RequestOrigin::kCreated && irp != nullptr) IoFreeIrp(irp);
}

IoTarget* target_of(const void* handle_value, const char* api) {
  Object* o = lookup(handle_value, api);
  if (o == nullptr) return nullptr;
  // The kind is checked first because the cast below does no check of its own: on any other kind
  // of object it would give a bad pointer.
  if (o->kind != Kind::kUsbDevice && o->kind != Kind::kUsbPipe) {
    fault("%s: a %s is not an I/O target", api, kind_name(o->kind));
    return nullptr;
  }
  return static_cast<IoTarget*>(o);
}

}  // namespace fx

// -----------------------------------------------------------------------------------------------
// Completion

namespace fx {
namespace {

// The three completion calls share this. Completion is for the requests the framework delivers;
// a request the driver made is deleted or reused by the driver, never completed, and the real
// framework's verifier stops the machine for it. Here it is a fault that changes nothing: the
// request stays the driver's, and no completion routine runs.
void complete(WDFREQUEST handle_value, NTSTATUS status, const ULONG_PTR* information, CCHAR boost, const char* api) {
  Request* r = get<Request>(handle_value, api, Kind::kRequest);
  if (r == nullptr) return;
  if (r->origin != RequestOrigin::kDelivered) {
    fault("%s: a request the driver made is never completed; it deletes or reuses it", api);
    return;
  }
  // A null pointer means the caller gave no count, so the one stored by WdfRequestSetInformation
  // is used.
  complete_delivered(r, status, information != nullptr ? *information : r->information, boost);
}

}  // namespace
}  // namespace fx

extern "C" VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
  // The address of the parameter is passed, so an explicit 0 is reported as 0 and does not fall
  // back to the stored count.
  fx::complete(Request, Status, &Information, IO_NO_INCREMENT, "WdfRequestCompleteWithInformation");
}

extern "C" VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
  fx::complete(Request, Status, nullptr, IO_NO_INCREMENT, "WdfRequestComplete");
}

extern "C" VOID WdfRequestCompleteWithPriorityBoost(WDFREQUEST Request, NTSTATUS Status, CCHAR PriorityBoost) {
  fx::complete(Request, Status, nullptr, PriorityBoost, "WdfRequestCompleteWithPriorityBoost");
}

extern "C" VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestSetInformation", fx::Kind::kRequest);
  if (r != nullptr) r->information = Information;
}

extern "C" ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestGetInformation", fx::Kind::kRequest);
  if (r == nullptr) return 0;
  // For a request the driver made this is the count from its last completion, not a value set
  // through WdfRequestSetInformation.
  if (r->origin == fx::RequestOrigin::kCreated) return r->params.IoStatus.Information;
  return r->information;
}

extern "C" WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestGetIoQueue", fx::Kind::kRequest);
  return r != nullptr ? fx::handle<WDFQUEUE>(r->queue) : nullptr;
}

extern "C" PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestWdmGetIrp", fx::Kind::kRequest);
  return r != nullptr && !fx::completed_already(r, "WdfRequestWdmGetIrp") ? r->irp : nullptr;
}

extern "C" WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestGetFileObject", fx::Kind::kRequest);
  if (r == nullptr || r->origin != fx::RequestOrigin::kDelivered) return nullptr;
  if (fx::completed_already(r, "WdfRequestGetFileObject")) return nullptr;
  // While a create is pending its file object is not in the device's table yet, so it comes from
  // the request itself.
  if (r->create_file != nullptr) return fx::handle<WDFFILEOBJECT>(r->create_file);
  PFILE_OBJECT wdm = fx::current(r)->FileObject;
  if (wdm == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(r->device->mu);
  auto it = r->device->files.find(wdm);
  return it != r->device->files.end() ? fx::handle<WDFFILEOBJECT>(it->second) : nullptr;
}

// -----------------------------------------------------------------------------------------------
// Caller buffers

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                                  size_t* Length) {
  // Both outputs are cleared before any check, so a caller that ignores the status sees null and 0
  // and not stale values.
  if (Buffer != nullptr) *Buffer = nullptr;
  if (Length != nullptr) *Length = 0;
  fx::Request* r = fx::delivered(Request, "WdfRequestRetrieveInputBuffer");
  if (r == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION s = fx::current(r);
  PVOID buffer = nullptr;
  size_t length = 0;
  switch (s->MajorFunction) {
  case IRP_MJ_WRITE:
    length = s->Parameters.Write.Length;
    if (!fx::data_buffer(r, &buffer)) return STATUS_INVALID_DEVICE_REQUEST;
    break;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    // With METHOD_NEITHER the I/O manager makes no system buffer. For the other three methods, the
    // direct ones included, the input is in the system buffer.
    if (METHOD_FROM_CTL_CODE(s->Parameters.DeviceIoControl.IoControlCode) == METHOD_NEITHER) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    length = s->Parameters.DeviceIoControl.InputBufferLength;
    buffer = r->irp->AssociatedIrp.SystemBuffer;
    break;
  default:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return fx::hand_back(buffer, length, MinimumRequiredLength, Buffer, Length);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                                   size_t* Length) {
  if (Buffer != nullptr) *Buffer = nullptr;
  if (Length != nullptr) *Length = 0;
  fx::Request* r = fx::delivered(Request, "WdfRequestRetrieveOutputBuffer");
  if (r == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION s = fx::current(r);
  PVOID buffer = nullptr;
  size_t length = 0;
  switch (s->MajorFunction) {
  case IRP_MJ_READ:
    length = s->Parameters.Read.Length;
    if (!fx::data_buffer(r, &buffer)) return STATUS_INVALID_DEVICE_REQUEST;
    break;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
    ULONG method = METHOD_FROM_CTL_CODE(s->Parameters.DeviceIoControl.IoControlCode);
    length = s->Parameters.DeviceIoControl.OutputBufferLength;
    // Buffered output uses the same system buffer as the input, so a driver must read its input
    // before it writes output there.
    if (method == METHOD_BUFFERED) {
      buffer = r->irp->AssociatedIrp.SystemBuffer;
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
      buffer = fx::mdl_address(r->irp);
    } else {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    break;
  }
  default:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return fx::hand_back(buffer, length, MinimumRequiredSize, Buffer, Length);
}

extern "C" NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl) {
  if (Mdl != nullptr) *Mdl = nullptr;
  fx::Request* r = fx::delivered(Request, "WdfRequestRetrieveInputWdmMdl");
  if (r == nullptr || Mdl == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION s = fx::current(r);
  switch (s->MajorFunction) {
  case IRP_MJ_WRITE:
    // Direct I/O hands out the IRP's own MDL, which stays the IRP's; buffered I/O has none, so one
    // is built over the system buffer and kept by the request.
    if (r->device->io_type == WdfDeviceIoDirect) {
      *Mdl = r->irp->MdlAddress;
    } else if (r->device->io_type == WdfDeviceIoBuffered && r->irp->AssociatedIrp.SystemBuffer != nullptr &&
               s->Parameters.Write.Length != 0) {
      *Mdl = fx::mdl_over(r, r->irp->AssociatedIrp.SystemBuffer, s->Parameters.Write.Length);
      if (*Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    } else if (r->device->io_type == WdfDeviceIoNeither) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    break;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    if (METHOD_FROM_CTL_CODE(s->Parameters.DeviceIoControl.IoControlCode) == METHOD_NEITHER) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->irp->AssociatedIrp.SystemBuffer != nullptr && s->Parameters.DeviceIoControl.InputBufferLength != 0) {
      *Mdl = fx::mdl_over(r, r->irp->AssociatedIrp.SystemBuffer, s->Parameters.DeviceIoControl.InputBufferLength);
      if (*Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    break;
  default:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Still null here means there was no data to describe, such as a zero-length write, which is
  // kept apart from a failed allocation.
  return *Mdl != nullptr ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

extern "C" NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl) {
  if (Mdl != nullptr) *Mdl = nullptr;
  fx::Request* r = fx::delivered(Request, "WdfRequestRetrieveOutputWdmMdl");
  if (r == nullptr || Mdl == nullptr) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION s = fx::current(r);
  switch (s->MajorFunction) {
  case IRP_MJ_READ:
    if (r->device->io_type == WdfDeviceIoDirect) {
      *Mdl = r->irp->MdlAddress;
    } else if (r->device->io_type == WdfDeviceIoBuffered && r->irp->AssociatedIrp.SystemBuffer != nullptr &&
               s->Parameters.Read.Length != 0) {
      *Mdl = fx::mdl_over(r, r->irp->AssociatedIrp.SystemBuffer, s->Parameters.Read.Length);
      if (*Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    } else if (r->device->io_type == WdfDeviceIoNeither) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    break;
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
    ULONG method = METHOD_FROM_CTL_CODE(s->Parameters.DeviceIoControl.IoControlCode);
    // Buffered output gets an MDL built over the system buffer, while for both direct methods the
    // IRP's MDL already describes the output buffer.
    if (method == METHOD_NEITHER) return STATUS_INVALID_DEVICE_REQUEST;
    if (method == METHOD_BUFFERED) {
      if (r->irp->AssociatedIrp.SystemBuffer != nullptr && s->Parameters.DeviceIoControl.OutputBufferLength != 0) {
        *Mdl = fx::mdl_over(r, r->irp->AssociatedIrp.SystemBuffer, s->Parameters.DeviceIoControl.OutputBufferLength);
        if (*Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      }
    } else {
      *Mdl = r->irp->MdlAddress;
    }
    break;
  }
  default:
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return *Mdl != nullptr ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

// -----------------------------------------------------------------------------------------------
// Requests a driver makes and sends

extern "C" NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                     WDFREQUEST* Request) {
  if (Request == nullptr) return STATUS_INVALID_PARAMETER;
  *Request = nullptr;
  fx::IoTarget* t = nullptr;
  if (IoTarget != nullptr) {
    t = fx::target_of(IoTarget, "WdfRequestCreate");
    if (t == nullptr) return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kRequestCreate);
  if (!NT_SUCCESS(status)) return status;
  fx::Request* r = nullptr;
  status = fx::create(RequestAttributes, fx::the_driver(), &r);
  if (!NT_SUCCESS(status)) return status;
  r->origin = fx::RequestOrigin::kCreated;
  r->target = t;
  r->device = t != nullptr ? t->device : nullptr;
  // The IRP needs a stack location for each driver below. Without a target it gets one; if the
  // target used later has a lower device with a stack size of 3, WdfRequestSend refuses the
  // request with STATUS_REQUEST_NOT_ACCEPTED.
  CCHAR stack_size = t != nullptr && t->device != nullptr ? t->device->lower->StackSize : CCHAR(1);
  r->irp = IoAllocateIrp(stack_size, FALSE);
  if (r->irp == nullptr) {
    fx::delete_object(r);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *Request = fx::handle<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

extern "C" VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                               WDFCONTEXT CompletionContext) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestSetCompletionRoutine", fx::Kind::kRequest);
  if (r == nullptr) return;
  // Sending does not clear these, so a request that is sent again calls the same routine until
  // another is set.
  r->completion = CompletionRoutine;
  r->completion_context = CompletionContext;
}

// TRUE means the target took the request, now or held for a start, and the completion routine
// reports the end. FALSE means the routine will not run for this call; the reason is left in the
// request's status, except when the handle is bad or the request is already sent.
extern "C" BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestSend", fx::Kind::kRequest);
  fx::IoTarget* t = fx::target_of(Target, "WdfRequestSend");
  if (r == nullptr) return FALSE;
  if (t == nullptr) {
    r->status = STATUS_INVALID_PARAMETER;
    return FALSE;
  }
  if (r->origin == fx::RequestOrigin::kDelivered) {
    fx::fault("WdfRequestSend: forwarding a delivered request is not part of this framework layer");
    r->status = STATUS_NOT_SUPPORTED;
    return FALSE;
  }
  ULONG flags = 0;
  if (Options != nullptr) {
    if (Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
      r->status = STATUS_INVALID_PARAMETER;
      return FALSE;
    }
    flags = Options->Flags;
  }
  if ((flags & ~ULONG(WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE)) != 0) {
    fx::fault("WdfRequestSend: send options 0x%x are not part of this framework layer", flags);
    r->status = STATUS_NOT_SUPPORTED;
    return FALSE;
  }
  if (!r->formatted) {
    r->status = STATUS_INVALID_DEVICE_REQUEST;
    return FALSE;
  }
  NTSTATUS scripted = fx::scripted(sim::kmdf::Call::kRequestSend);
  if (!NT_SUCCESS(scripted)) {
    r->status = scripted;
    return FALSE;
  }
  if (t->device == nullptr || r->irp->StackCount < t->device->lower->StackSize) {
    r->status = STATUS_REQUEST_NOT_ACCEPTED;
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> l(t->mu);
    // The status is left alone here because it belongs to the send still under way.
    if (r->send_state != fx::SendState::kIdle) {
      fx::fault("WdfRequestSend: the request is already sent");
      return FALSE;
    }
    // Made ready while no one else can reach the IRP: once it is in the sent list, a cancel may
    // set its Cancel flag before it goes down, and resetting the IRP then would lose that.
    fx::prepare(r);
    if (t->state != WdfIoTargetStarted && t->state != WdfIoTargetStopped) {
      r->status = STATUS_INVALID_DEVICE_STATE;
      return FALSE;
    }
    r->target = t;
    // Taken before the request can be seen in either list. It keeps the request alive if the
    // driver deletes it meanwhile, and is dropped after the completion routine has run.
    fx::reference(r);
    // A stopped target accepts the request without passing it down; start submits it later. The
    // ignore-state option sends it down at once.
    if (t->state == WdfIoTargetStopped && (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) == 0) {
      r->send_state = fx::SendState::kHeld;
      t->held.push_back(r);
      return TRUE;
    }
    fx::take_for_send(t, r);
  }
  fx::submit(r);
  return TRUE;
}

extern "C" NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestGetStatus", fx::Kind::kRequest);
  if (r == nullptr) return STATUS_INVALID_PARAMETER;
  if (fx::completed_already(r, "WdfRequestGetStatus")) return STATUS_INVALID_DEVICE_STATE;
  // A delivered request reports what its IRP holds; a driver-made one reports its last completion
  // or the reason its last send was refused.
  if (r->origin == fx::RequestOrigin::kDelivered) return r->irp->IoStatus.Status;
  return r->status;
}

extern "C" BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
  fx::Request* r = fx::get<fx::Request>(Request, "WdfRequestCancelSentRequest", fx::Kind::kRequest);
  if (r == nullptr || r->origin != fx::RequestOrigin::kCreated) return FALSE;
  fx::IoTarget* t = r->target.load();
  if (t == nullptr) return FALSE;
  std::unique_lock<std::mutex> l(t->mu);
  // Sent meanwhile to another target: its state is under that one's lock.
  while (r->target.load() != t) {
    // The old lock is dropped before the new one is taken, so two target locks are never held
    // together. The loop ends when the locked target is still the request's target.
    l.unlock();
    t = r->target.load();
    l = std::unique_lock<std::mutex>(t->mu);
  }
  if (r->send_state == fx::SendState::kSent) {
    // Taken while the lock still proves the request is sent; after the unlock a completion would
    // otherwise finish it and could free the IRP before the cancel reaches it.
    r->cancel_holds++;
    l.unlock();
    return fx::cancel_held_send(t, r);
  }
  if (r->send_state == fx::SendState::kHeld) {
    for (size_t i = 0; i < t->held.size(); i++) {
      if (t->held[i] == r) {
        t->held.erase(t->held.begin() + long(i));
        break;
      }
    }
    // Idle and off the list before the lock is dropped, so neither a start nor a removal can take
    // it as well, and the routine below may send it again.
    r->send_state = fx::SendState::kIdle;
    l.unlock();
    // No IRP is in flight for a held request, so its routine runs right here, on the caller's
    // thread, before this call returns.
    fx::run_completion_routine(r, STATUS_CANCELLED, 0);
    fx::release(r);  // the hold's reference
    return TRUE;
  }
  // The request is idle: not sent yet, or already back from the target, so there is nothing to
  // cancel.
  return FALSE;
}

// -----------------------------------------------------------------------------------------------
// I/O targets

extern "C" VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
  fx::IoTarget* t = fx::target_of(IoTarget, "WdfIoTargetStop");
  if (t != nullptr) t->stop(Action);
}

extern "C" NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
  fx::IoTarget* t = fx::target_of(IoTarget, "WdfIoTargetStart");
  return t != nullptr ? t->start() : STATUS_INVALID_PARAMETER;
}

extern "C" WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget) {
  fx::IoTarget* t = fx::target_of(IoTarget, "WdfIoTargetGetState");
  // A handle that is no I/O target gives the undefined state, which a caller can tell from the
  // states a real target reports.
  if (t == nullptr) return WdfIoTargetStateUndefined;
  std::lock_guard<std::mutex> l(t->mu);
  return t->state;
}
