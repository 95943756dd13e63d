// The host controller's ports: a function attached and detached, the logs tests read, the pipes
// a configuration made, and how every transfer ends (finish), whatever ended it.
#include "hc_internal.h"

namespace sim {

HostController::HostController(Machine::Impl* owner) : owner_(owner) {}
// stop() joins the thread before the ports and queues it uses are destroyed.
HostController::~HostController() { stop(); }

// The TransferBufferLength of a control URB (the bytes its data stage moved), NULL for others.
static ULONG* control_length(PURB urb) {
  // Length is checked against the structure of each function before the field's address is given
  // out, so finish() does not write past the end of a URB that is too short for its function code.
  if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return nullptr;
  switch (urb->UrbHeader.Function) {
  case URB_FUNCTION_CONTROL_TRANSFER:
    return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_TRANSFER) ? &urb->UrbControlTransfer.TransferBufferLength
                                                                         : nullptr;
  case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)
               ? &urb->UrbControlDescriptorRequest.TransferBufferLength
               : nullptr;
  case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
  case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
  case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST)
               ? &urb->UrbControlGetStatusRequest.TransferBufferLength
               : nullptr;
  case URB_FUNCTION_VENDOR_DEVICE:
  case URB_FUNCTION_VENDOR_INTERFACE:
  case URB_FUNCTION_VENDOR_ENDPOINT:
  case URB_FUNCTION_VENDOR_OTHER:
  case URB_FUNCTION_CLASS_DEVICE:
  case URB_FUNCTION_CLASS_INTERFACE:
  case URB_FUNCTION_CLASS_ENDPOINT:
    return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)
               ? &urb->UrbControlVendorClassRequest.TransferBufferLength
               : nullptr;
  default:
    return nullptr;
  }
}

// Runs on the host-controller thread and deletes t. The caller must already have taken t out of
// its pipe's queue and out of delayed_, as only active_ is cleaned up here.
void HostController::finish(Transfer* t, NTSTATUS status, USBD_STATUS usbd) {
  if (t->urb) t->urb->UrbHeader.Status = usbd;
  // A control transfer that failed, was cancelled or lost its device moved nothing the caller
  // may count on: it never reports the length it asked for, whenever it ended.
  if (!NT_SUCCESS(status) && t->urb) {
    if (ULONG* length = control_length(t->urb)) *length = 0;
  }
  PIRP irp = t->irp;
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
    // The cancel routine has run or is running; it only reads the IRP under the cancel lock.
    KIRQL irql;
    // Taking and releasing the lock at once is a wait: a cancel routine that holds it has let go
    // by the time this returns, so the IRP is not completed while being read.
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
  }
  irp->IoStatus.Information = 0;
  if (t->id) active_.erase(t->id);
  // Keeps the count that has_time_work() uses; while it is above zero the fast clock keeps making
  // frames.
  if (t->kind == Transfer::kIso && t->pipe) iso_queued_--;
  ports_[t->port]->in_flight--;
  // Completion is put off until flush_completions(), so a driver's routine cannot re-enter while
  // the caller is still walking pipes or transfers. in_flight has already gone down by then and
  // can read 0 before the routine has run.
  completions_.push_back({irp, status});
  delete t;
}

// -----------------------------------------------------------------------------------------------
// Ports

void HostController::attach(unsigned port, UsbFunction* function, UsbSpeed speed, PDEVICE_OBJECT pdo) {
  // Connection state, pipes and descriptors are used on the host-controller thread without a lock,
  // so the change is made there; this call returns once it is done.
  run_sync([=] {
    Port& p = *ports_[port];
    p.fn = function;
    p.speed = speed;
    p.pdo = pdo;
    p.connected = true;
    p.pdo_removed = false;
    p.configuration = 0;
    p.pipes.clear();
    p.unplug_requested = false;
    p.device_descriptor = function->device_descriptor();
    p.configuration_descriptor = function->configuration_descriptor();
    {
      // These fields are also read from other threads, through instance_path(), high_speed() and
      // the log getters, hence the lock.
      std::lock_guard<std::mutex> l(log_mu_);
      p.pdo_log.clear();
      p.control_log.clear();
      p.resets = 0;
      p.high_speed = speed == UsbSpeed::kHigh;
      if (p.device_descriptor.size() >= 12) {
        // The ids are stored low byte first in the device descriptor: bytes 8 and 9 holding 34 12
        // give vendor 0x1234.
        p.vid = uint16_t(p.device_descriptor[8] | p.device_descriptor[9] << 8);
        p.pid = uint16_t(p.device_descriptor[10] | p.device_descriptor[11] << 8);
      }
    }
    // Called last, when the port is fully set up, and without log_mu_ held.
    function->attached(&p.control);
  });
}

void HostController::disconnect(Port& p) {
  if (!p.connected) return;
  // Transfers are failed before the pipes are cleared, because each may point to its pipe and sit
  // in that pipe's queue. With connected false, a second call returns at once, so detached() is
  // called once per attachment.
  fail_port(p, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  p.pipes.clear();
  p.connected = false;
  p.configuration = 0;
  UsbFunction* fn = p.fn;
  p.fn = nullptr;
  if (fn) fn->detached();
}

void HostController::detach(unsigned port) {
  run_sync([=] { disconnect(*ports_[port]); });
}

void HostController::forget_pdo(unsigned port) {
  run_sync([=] {
    Port& p = *ports_[port];
    // Whatever is still active on the port ends before its PDO pointer is dropped.
    fail_port(p, STATUS_DEVICE_REMOVED, USBD_STATUS_DEVICE_GONE);
    p.pdo = nullptr;
  });
}

std::wstring HostController::instance_path(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  wchar_t buf[96];
  swprintf(buf, 96, L"\\??\\USB#VID_%04X&PID_%04X#%u", ports_[port]->vid, ports_[port]->pid, port + 1);
  return buf;
}

std::vector<PdoRequest> HostController::pdo_requests(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  // A copy is returned, so the caller can read it while the thread goes on logging. A port out of
  // range gives an empty log.
  return port < ports_.size() ? ports_[port]->pdo_log : std::vector<PdoRequest>();
}
void HostController::clear_pdo_requests(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  if (port < ports_.size()) ports_[port]->pdo_log.clear();
}
std::vector<ControlRecord> HostController::control_log(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() ? ports_[port]->control_log : std::vector<ControlRecord>();
}
void HostController::clear_control_log(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  if (port < ports_.size()) ports_[port]->control_log.clear();
}
size_t HostController::transfers_in_flight(unsigned port) {
  // No lock is needed, as the counter is atomic.
  return port < ports_.size() ? ports_[port]->in_flight.load() : 0;
}
uint32_t HostController::port_resets(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() ? ports_[port]->resets : 0;
}

void HostController::fail_port(Port& p, NTSTATUS status, USBD_STATUS usbd) {
  // The transfers are collected first because finish() erases them from active_, which would upset
  // a loop over the map.
  std::vector<Transfer*> victims;
  for (auto& [id, t] : active_)
    if (ports_[t->port].get() == &p) victims.push_back(t);
  for (Transfer* t : victims) {
    if (t->pipe) {
      auto& q = t->pipe->queue;
      q.erase(std::remove(q.begin(), q.end(), t), q.end());
    }
    delayed_.erase(std::remove(delayed_.begin(), delayed_.end(), t), delayed_.end());
    if (t->kind == Transfer::kIso) {
      auto& x = t->urb->UrbIsochronousTransfer;
      // Packets before next have had their turn and keep their own status; the rest get the
      // failure. Of 8 packets with next at 3, packets 3 to 7 are marked.
      for (ULONG k = t->next; k < x.NumberOfPackets; k++) x.IsoPacket[k].Status = usbd;
    }
    finish(t, status, usbd);
  }
}

void HostController::clear_pipes(Port& p, NTSTATUS status, USBD_STATUS usbd) {
  for (auto& pipe : p.pipes) {
    while (!pipe->queue.empty()) {
      Transfer* t = pipe->queue.front();
      // Popped before finish() deletes it, so the queue holds no dangling pointer.
      pipe->queue.pop_front();
      finish(t, status, usbd);
    }
  }
  // Destroying the pipes ends their handles, since find_pipe() matches on a pipe's address;
  // reset_pipes() is the variant that keeps them.
  p.pipes.clear();
}

// A port reset: what was queued on the pipes is cancelled and their state starts afresh, but
// the pipes themselves (and so the handles the client holds) stay, as the stack restores the
// configuration after the reset.
void HostController::reset_pipes(Port& p) {
  for (auto& pipe : p.pipes) {
    while (!pipe->queue.empty()) {
      Transfer* t = pipe->queue.front();
      pipe->queue.pop_front();
      finish(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    pipe->halted = false;
    pipe->next_free_frame = 0;
  }
}

HostController::Pipe* HostController::find_pipe(Port& p, USBD_PIPE_HANDLE handle) {
  // The handle is only compared with the addresses of the port's pipes and not dereferenced, so a
  // stale or foreign value gives nullptr.
  for (auto& pipe : p.pipes)
    if (pipe.get() == handle) return pipe.get();
  return nullptr;
}

bool HostController::high_speed(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  // Reads the copy kept under log_mu_, not the port's speed, which attach() writes without that
  // lock.
  return port < ports_.size() && ports_[port]->high_speed;
}

}  // namespace sim
