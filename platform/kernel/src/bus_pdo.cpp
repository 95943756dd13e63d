// The bus driver's physical device objects: one dispatch routine for every major function of
// the bus driver, the PnP and power requests a PDO answers itself, URB requests queued to the
// host-controller thread (cancellable while they wait there), and the USBDI bus interface.
#include "hc_internal.h"

#include <usbbusif.h>

namespace sim {

using core::fault;

namespace {
HostController* g_hc = nullptr;
// Guards the g_hc pointer only. hc_of_machine copies the pointer out under the lock, and callers
// then use the controller with the lock released.
std::mutex g_hc_mu;

// The bus interface's context is the port number + 1.
VOID BusReference(PVOID) {}
VOID BusDereference(PVOID) {}
VOID BusGetVersion(PVOID, PUSBD_VERSION_INFORMATION v, PULONG caps) {
  if (v) {
    v->USBDI_Version = 0x600;
    v->Supported_USB_Version = 0x200;
  }
  if (caps) *caps = 0;
}
NTSTATUS BusQueryTime(PVOID, PULONG frame);
// Isochronous output through the bus interface is refused without touching the URB; the interface
// is still offered so that its other calls can be used.
NTSTATUS BusSubmitIsoOut(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
NTSTATUS BusQueryInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }
BOOLEAN BusIsHighSpeed(PVOID context);
}  // namespace

HostController* hc_of_machine() {
  std::lock_guard<std::mutex> l(g_hc_mu);
  return g_hc;
}

void register_host_controller(HostController* hc) {
  std::lock_guard<std::mutex> l(g_hc_mu);
  g_hc = hc;
}

// Clears the pointer only if it still names this controller, so a late call for an old one cannot
// drop a newer registration.
void unregister_host_controller(HostController* hc) {
  std::lock_guard<std::mutex> l(g_hc_mu);
  if (g_hc == hc) g_hc = nullptr;
}

// -----------------------------------------------------------------------------------------------
// The physical device objects

static NTSTATUS PdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  HostController* hc = hc_of_machine();
  // With no controller registered the IRP is still completed here, otherwise its sender would wait
  // for ever.
  if (!hc) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  return hc->pdo_dispatch(DeviceObject, Irp);
}

static VOID PdoCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  (void)DeviceObject;
  // The id that pdo_dispatch stored is read while the cancel spin lock is still held. Once the
  // lock is released the IRP may be completed and freed, so only the id is used from there on.
  uint64_t id = uint64_t(reinterpret_cast<ULONG_PTR>(Irp->Tail.Overlay.DriverContext[0]));
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  if (HostController* hc = hc_of_machine()) hc->cancel(id);
}

namespace {
// The frame counter is cut to its low 32 bits, so frame 4294967297 is reported as 1.
NTSTATUS BusQueryTime(PVOID, PULONG frame) {
  HostController* hc = hc_of_machine();
  if (!hc || !frame) return STATUS_INVALID_PARAMETER;
  *frame = ULONG(hc->frame());
  return STATUS_SUCCESS;
}
// Undoes the + 1 applied when the interface was handed out: context 3 asks about port 2. Without a
// controller the answer is FALSE.
BOOLEAN BusIsHighSpeed(PVOID context) {
  HostController* hc = hc_of_machine();
  return hc && hc->high_speed(unsigned(reinterpret_cast<ULONG_PTR>(context) - 1)) ? TRUE : FALSE;
}
}  // namespace

void HostController::install_pdo_dispatch(PDRIVER_OBJECT bus_driver) {
  for (auto& f : bus_driver->MajorFunction) f = PdoDispatch;
}

void HostController::cancel(uint64_t id) {
  // Looks the transfer up by id rather than by pointer, because it may have finished before this
  // work runs; a missing id then means there is nothing to do. The transfer is taken out of its
  // pipe's queue, if it has a pipe, and out of the delayed list before finish, so neither keeps a
  // pointer to a finished transfer.
  post([this, id] {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already finished
    Transfer* t = it->second;
    if (t->pipe) {
      auto& q = t->pipe->queue;
      q.erase(std::remove(q.begin(), q.end(), t), q.end());
    }
    delayed_.erase(std::remove(delayed_.begin(), delayed_.end(), t), delayed_.end());
    finish(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  });
}

NTSTATUS HostController::pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  unsigned port = pdo->DeviceObjectExtension->port;
  Port& p = *ports_[port];
  PdoRequest rec;
  rec.major = sl->MajorFunction;
  rec.minor = sl->MinorFunction;
  if (sl->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL || sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    rec.io_control_code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (rec.io_control_code == IOCTL_INTERNAL_USB_SUBMIT_URB && sl->Parameters.Others.Argument1)
      rec.urb_function = static_cast<PURB>(sl->Parameters.Others.Argument1)->UrbHeader.Function;
  }
  {
    // Logged before the request is judged, so refused requests show up too. The log has its own
    // lock, released before any handling starts.
    std::lock_guard<std::mutex> l(log_mu_);
    p.pdo_log.push_back(rec);
  }
  // Starts from the status the IRP arrived with. Branches that do not set it, such as unknown PnP
  // minors and system control, complete the request with that value unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  switch (sl->MajorFunction) {
  case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB && code != IOCTL_INTERNAL_USB_RESET_PORT &&
        code != IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      status = STATUS_NOT_SUPPORTED;
      break;
    }
    // The sender's IRQL is captured here and handed to process, since the work runs later, outside
    // this call. A port reset above PASSIVE_LEVEL is reported as a fault but is still queued.
    KIRQL irql = KeGetCurrentIrql();
    if (code == IOCTL_INTERNAL_USB_RESET_PORT && irql != PASSIVE_LEVEL)
      fault("IOCTL_INTERNAL_USB_RESET_PORT sent at IRQL %d", irql);
    uint64_t id = ++next_id_;
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(ULONG_PTR(id));
    // Must come before the request is posted: after that it may complete at any moment, and
    // returning STATUS_PENDING requires the IRP to be marked.
    IoMarkIrpPending(irp);
    p.in_flight++;
    // Held across both the posting and the installing of the cancel routine, hence post_locked
    // instead of post.
    std::lock_guard<std::mutex> l(mu_);
    post_locked([this, port, irp, id, irql] { process(port, irp, id, irql); });
    IoSetCancelRoutine(irp, PdoCancel);
    // Covers a cancel that came before PdoCancel was installed, when IoCancelIrp had no routine to
    // call. Getting the routine back non-null proves that nobody has taken it, so the cancel is
    // posted here; null means PdoCancel has been claimed and does it. Either way it happens once.
    if (io_internal::irp_cancelled(irp) && IoSetCancelRoutine(irp, nullptr)) post_locked([this, id] { cancel(id); });
    return STATUS_PENDING;
  }
  case IRP_MJ_PNP:
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      // Outstanding transfers are failed before the removal IRP completes. Both removal requests
      // take this path, so an orderly removal without a preceding surprise removal also clears the
      // port.
      run_sync([this, port] {
        ports_[port]->pdo_removed = true;
        fail_port(*ports_[port], STATUS_DEVICE_REMOVED, USBD_STATUS_DEVICE_GONE);
      });
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_INTERFACE: {
      auto& q = sl->Parameters.QueryInterface;
      // Each condition must hold, or the incoming status is left alone. The size needed depends on
      // the version asked for: a version 0 caller may pass the shorter V0 structure.
      if (q.InterfaceType && IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID) && q.Interface &&
          q.Version <= USB_BUSIF_USBDI_VERSION_1 &&
          q.Size >= (q.Version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                            : sizeof(USB_BUS_INTERFACE_USBDI_V1))) {
        auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
        bi->Size = q.Size;
        bi->Version = q.Version;
        // Port 0 becomes context 1, so the context is never null.
        bi->BusContext = reinterpret_cast<PVOID>(ULONG_PTR(port + 1));
        bi->InterfaceReference = BusReference;
        bi->InterfaceDereference = BusDereference;
        bi->GetUSBDIVersion = BusGetVersion;
        bi->QueryBusTime = BusQueryTime;
        bi->SubmitIsoOutUrb = BusSubmitIsoOut;
        bi->QueryBusInformation = BusQueryInformation;
        // This member lies beyond the V0 structure, so writing it for a version 0 caller could
        // overrun the buffer.
        if (q.Version == USB_BUSIF_USBDI_VERSION_1) bi->IsDeviceHighSpeed = BusIsHighSpeed;
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES c = sl->Parameters.DeviceCapabilities.Capabilities;
      if (c) {
        c->Removable = 1;
        c->Address = port;
        c->UINumber = port + 1;
        c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Each sleeping state, hibernation and shutdown map to D3; only the working state keeps
        // the device in D0.
        for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; s++) c->DeviceState[s] = PowerDeviceD3;
        // No wake-up is advertised, in line with WAIT_WAKE being refused below.
        c->SystemWake = PowerSystemUnspecified;
        c->DeviceWake = PowerDeviceUnspecified;
      }
      status = STATUS_SUCCESS;
      break;
    }
    default:
      break;  // not the bus's: the status stays as it came
    }
    break;
  case IRP_MJ_POWER:
    // Has to be called before the power IRP is completed, whatever its minor function.
    PoStartNextPowerIrp(irp);
    if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) {
      // Only a device power change is recorded; system power changes and queries succeed without
      // altering anything.
      if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(pdo, DevicePowerState, sl->Parameters.Power.State);
      status = STATUS_SUCCESS;
    } else if (sl->MinorFunction == IRP_MN_WAIT_WAKE) {
      status = STATUS_NOT_SUPPORTED;
    }
    break;
  case IRP_MJ_CREATE:
  case IRP_MJ_CLOSE:
  case IRP_MJ_CLEANUP:
    status = STATUS_SUCCESS;
    break;
  case IRP_MJ_SYSTEM_CONTROL:
    break;
  default:
    status = STATUS_INVALID_DEVICE_REQUEST;
    break;
  }
  // Common exit for requests answered at once; queued ones have already returned. The local status
  // is returned because the IRP may be gone after IoCompleteRequest.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace sim
