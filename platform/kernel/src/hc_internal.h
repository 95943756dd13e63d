// The host controller's own parts, shared by its files: ports, pipes and transfers as the
// host-controller thread keeps them, and the small helpers every URB handler uses.
#pragma once

#include <usbdlib.h>

#include <algorithm>

#include "host_controller.h"
#include "io_internal.h"

namespace sim {

// The machine's host controller, for the bus's C entry points (PDO dispatch, cancel routine,
// bus interface), which get no context of their own.
HostController* hc_of_machine();
void register_host_controller(HostController* hc);
void unregister_host_controller(HostController* hc);  // only if it is the registered one

// The NTSTATUS that goes with a USBD status when a transfer ends.
inline NTSTATUS nt_from_usbd(USBD_STATUS u) {
  if (USBD_SUCCESS(u)) return STATUS_SUCCESS;
  switch (u) {
  case USBD_STATUS_CANCELED:
    return STATUS_CANCELLED;
  case USBD_STATUS_DEVICE_GONE:
    return STATUS_DEVICE_NOT_CONNECTED;
  case USBD_STATUS_INVALID_PARAMETER:
  case USBD_STATUS_INVALID_PIPE_HANDLE:
  case USBD_STATUS_INVALID_URB_FUNCTION:
  case USBD_STATUS_BAD_START_FRAME:
  case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
  case USBD_STATUS_INTERFACE_NOT_FOUND:
    return STATUS_INVALID_PARAMETER;
  case USBD_STATUS_BUFFER_TOO_SMALL:
    return STATUS_BUFFER_TOO_SMALL;
  default:
    return STATUS_UNSUCCESSFUL;
  }
}

// A URB's data buffer: its virtual address, else the system address of its MDL.
inline PVOID buffer_of(PVOID buffer, PMDL mdl) {
  if (buffer) return buffer;
  return mdl ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
}

struct HostController::Pipe {
  uint8_t address = 0;
  uint8_t type = 0;  // USB_ENDPOINT_TYPE_*
  uint16_t max_packet = 0;
  uint8_t interval = 0;
  uint8_t interface = 0;
  bool halted = false;
  uint64_t next_free_frame = 0;  // iso: first frame after the last scheduled packet
  std::deque<Transfer*> queue;
};

struct HostController::Transfer {
  uint64_t id = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  unsigned port = 0;
  Pipe* pipe = nullptr;
  enum Kind { kControl, kIso, kInterrupt } kind = kControl;
  // control
  bool in = false;
  uint64_t due = 0;
  ControlAnswer answer;
  std::vector<uint8_t> data;
  PVOID buffer = nullptr;
  ULONG buffer_length = 0;
  ULONG* length_field = nullptr;  // TransferBufferLength of the URB
  // iso
  uint64_t start = 0;
  ULONG next = 0;
};

class PortControlImpl : public UsbPortControl {
 public:
  PortControlImpl(HostController* hc, std::atomic<bool>* flag) : hc_(hc), flag_(flag) {}
  uint64_t current_frame() const override { return hc_->frame(); }
  void request_unplug() override { flag_->store(true); }

 private:
  HostController* hc_;
  std::atomic<bool>* flag_;
};

struct HostController::Port {
  explicit Port(HostController* hc) : control(hc, &unplug_requested) {}
  UsbFunction* fn = nullptr;
  UsbSpeed speed = UsbSpeed::kFull;
  PDEVICE_OBJECT pdo = nullptr;
  bool connected = false;
  bool pdo_removed = false;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> configuration_descriptor;
  uint8_t configuration = 0;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::atomic<bool> unplug_requested{false};
  PortControlImpl control;
  // under log_mu_
  std::vector<PdoRequest> pdo_log;
  std::vector<ControlRecord> control_log;
  uint32_t resets = 0;
  uint16_t vid = 0, pid = 0;
  bool high_speed = false;
  std::atomic<size_t> in_flight{0};
};

}  // namespace sim
