// Requests on the host-controller thread: the internal device-control codes of a PDO (port
// reset, port status, URB submission), and the URBs, each handed by one table to the handler
// of its function. The pipe requests, the frame number and bulk or interrupt transfers are
// handled here; the others in configuration.cpp, control_transfer.cpp and isoch_transfer.cpp.
#include "hc_internal.h"

namespace sim {

using core::fault;

// -----------------------------------------------------------------------------------------------
// Requests on the host-controller thread

void HostController::process(unsigned port, PIRP irp, uint64_t id, KIRQL submit_irql) {
  Port& p = *ports_[port];
  auto* t = new Transfer();
  t->id = id;
  t->irp = irp;
  t->port = port;
  active_[id] = t;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  if (io_internal::irp_cancelled(irp) && !io_internal::irp_has_cancel_routine(irp)) {
    // Cancelled before it got here; the cancel notice follows and finds it.
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    return;
  }
  if (!p.connected || p.pdo != sl->DeviceObject) {
    bool removed = p.pdo_removed || p.pdo != sl->DeviceObject;
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS && sl->Parameters.Others.Argument1) {
      *static_cast<PULONG>(sl->Parameters.Others.Argument1) = 0;
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    }
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    finish(t, removed ? STATUS_DEVICE_REMOVED : STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    return;
  }
  switch (code) {
  case IOCTL_INTERNAL_USB_RESET_PORT:
    reset_pipes(p);
    {
      std::lock_guard<std::mutex> l(log_mu_);
      p.resets++;
    }
    p.fn->port_reset();
    // The stack restores the configuration after the reset; the pipe handles stay valid.
    if (p.configuration) p.fn->set_configuration(p.configuration);
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return;
  case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    if (!sl->Parameters.Others.Argument1) {
      finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return;
    }
    *static_cast<PULONG>(sl->Parameters.Others.Argument1) = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return;
  default:
    break;
  }
  t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
  if (!t->urb || t->urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
    t->urb = nullptr;
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  USHORT fn = t->urb->UrbHeader.Function;
  if ((fn == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL || fn == URB_FUNCTION_SYNC_RESET_PIPE ||
       fn == URB_FUNCTION_SYNC_CLEAR_STALL || fn == URB_FUNCTION_SELECT_CONFIGURATION) &&
      submit_irql != PASSIVE_LEVEL)
    fault("URB function 0x%02x submitted at IRQL %d; it needs PASSIVE_LEVEL", fn, submit_irql);
  process_urb(p, t);
}

void HostController::process_urb(Port& p, Transfer* t) {
  using Handler = void (HostController::*)(Port&, Transfer*);
  static constexpr struct {
    USHORT function;
    Handler handler;
  } kHandlers[] = {
      {URB_FUNCTION_SELECT_CONFIGURATION, &HostController::select_configuration},
      {URB_FUNCTION_SELECT_INTERFACE, &HostController::select_interface},
      {URB_FUNCTION_ABORT_PIPE, &HostController::pipe_request},
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &HostController::pipe_request},
      {URB_FUNCTION_SYNC_RESET_PIPE, &HostController::pipe_request},
      {URB_FUNCTION_SYNC_CLEAR_STALL, &HostController::pipe_request},
      {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, &HostController::current_frame_number},
      {URB_FUNCTION_CONTROL_TRANSFER, &HostController::control_transfer},
      {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, &HostController::descriptor_request},
      {URB_FUNCTION_GET_STATUS_FROM_DEVICE, &HostController::get_status_request},
      {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, &HostController::get_status_request},
      {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, &HostController::get_status_request},
      {URB_FUNCTION_SET_FEATURE_TO_DEVICE, &HostController::feature_request},
      {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, &HostController::feature_request},
      {URB_FUNCTION_VENDOR_DEVICE, &HostController::vendor_or_class_request},
      {URB_FUNCTION_VENDOR_INTERFACE, &HostController::vendor_or_class_request},
      {URB_FUNCTION_VENDOR_ENDPOINT, &HostController::vendor_or_class_request},
      {URB_FUNCTION_VENDOR_OTHER, &HostController::vendor_or_class_request},
      {URB_FUNCTION_CLASS_DEVICE, &HostController::vendor_or_class_request},
      {URB_FUNCTION_CLASS_INTERFACE, &HostController::vendor_or_class_request},
      {URB_FUNCTION_CLASS_ENDPOINT, &HostController::vendor_or_class_request},
      {URB_FUNCTION_ISOCH_TRANSFER, &HostController::isoch_transfer},
      {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, &HostController::bulk_or_interrupt_transfer},
  };
  t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
  Handler handler = &HostController::unknown_urb_function;
  for (const auto& h : kHandlers) {
    if (h.function == t->urb->UrbHeader.Function) {
      handler = h.handler;
      break;
    }
  }
  (this->*handler)(p, t);
}

void HostController::unknown_urb_function(Port& p, Transfer* t) {
  (void)p;
  finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
}

// ABORT_PIPE cancels what is queued on the pipe; the reset and clear-stall requests clear its
// halt and start its isochronous schedule afresh.
void HostController::pipe_request(Port& p, Transfer* t) {
  PURB urb = t->urb;
  Pipe* pipe = find_pipe(p, urb->UrbPipeRequest.PipeHandle);
  if (!pipe) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    return;
  }
  if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
    while (!pipe->queue.empty()) {
      Transfer* x = pipe->queue.front();
      pipe->queue.pop_front();
      finish(x, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
  } else {
    pipe->halted = false;
    pipe->next_free_frame = 0;
    p.fn->pipe_reset(pipe->address);
  }
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void HostController::current_frame_number(Port& p, Transfer* t) {
  (void)p;
  t->urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(frame());
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void HostController::bulk_or_interrupt_transfer(Port& p, Transfer* t) {
  PURB urb = t->urb;
  Pipe* pipe = find_pipe(p, urb->UrbBulkOrInterruptTransfer.PipeHandle);
  if (!pipe || pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS || pipe->type == USB_ENDPOINT_TYPE_CONTROL) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    return;
  }
  // The function model has no bulk or interrupt data: the transfer waits until it is
  // aborted, cancelled or the device goes.
  t->kind = Transfer::kInterrupt;
  t->pipe = pipe;
  pipe->queue.push_back(t);
}

}  // namespace sim
