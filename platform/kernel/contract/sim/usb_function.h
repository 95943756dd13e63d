// The contract between the simulated USB host controller (platform/kernel) and a device model
// plugged into one of its ports (platform/box). Simulation only: driver code never sees it.
//
// The host controller owns the bus and the 1 ms frame clock. It answers the standard requests
// itself from the descriptors below (GET_DESCRIPTOR, SET_CONFIGURATION, ...), hands every other
// control transfer to control(), and in each frame moves at most one packet per isochronous
// endpoint through iso_in() / iso_out(). All calls into a UsbFunction come from the
// host-controller thread; a model that tests also touch from other threads locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The 8-byte setup packet of a control transfer, fields as on the wire.
struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: 1 = device to host; bits 6-5: type; bits 4-0: recipient
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;  // data-stage length
};

// USBD_STATUS values a model may answer with (same numbers as the real stack's).
enum : uint32_t {
  kUsbdSuccess = 0x00000000,
  kUsbdCrc = 0xC0000001,           // USBD_STATUS_CRC: a damaged packet
  kUsbdStallPid = 0xC0000004,      // USBD_STATUS_STALL_PID: the function stalled
  kUsbdDataUnderrun = 0xC0000009,  // short packet where the host wanted more
  kUsbdIsochRequestFailed = 0xC0000B00,
};

// How a control transfer ends.
struct ControlAnswer {
  uint32_t status = kUsbdSuccess;  // kUsbdSuccess, or an error such as kUsbdStallPid
  uint32_t length = 0;             // data-stage bytes moved (IN: bytes written to data)
  uint32_t delay_frames = 0;       // frames before the answer reaches the host (0 = this frame)
  bool never = false;              // never answered: the transfer stays pending until cancelled
};

// One isochronous packet's outcome.
struct PacketAnswer {
  uint32_t status = kUsbdSuccess;
  uint32_t length = 0;  // IN: bytes placed in the buffer (may be short); OUT: bytes taken
};

class UsbPortControl;

// What a device on a port is to the host controller.
class UsbFunction {
 public:
  virtual ~UsbFunction() = default;

  // Descriptors as raw little-endian bytes: the 18-byte device descriptor, and the whole
  // configuration (configuration, interface and endpoint descriptors, wTotalLength bytes).
  virtual std::vector<uint8_t> device_descriptor() const = 0;
  virtual std::vector<uint8_t> configuration_descriptor() const = 0;

  // SET_CONFIGURATION reached the function (0 = unconfigured).
  virtual void set_configuration(uint8_t value) = 0;

  // A non-standard control transfer (vendor or class). For an IN transfer the model writes at most
  // setup.wLength bytes into data; for OUT, data holds setup.wLength bytes from the host.
  virtual ControlAnswer control(const SetupPacket& setup, uint8_t* data) = 0;

  // One isochronous packet in frame `frame` on endpoint `endpoint` (0x82 IN, 0x01 OUT, ...).
  virtual PacketAnswer iso_in(uint8_t endpoint, uint64_t frame, uint8_t* buffer, uint32_t capacity) = 0;
  virtual PacketAnswer iso_out(uint8_t endpoint, uint64_t frame, const uint8_t* data, uint32_t length) = 0;

  // The port has been reset (IOCTL_INTERNAL_USB_RESET_PORT), or an endpoint's halt cleared.
  virtual void port_reset() = 0;
  virtual void pipe_reset(uint8_t endpoint) = 0;

  // Plugged into / pulled out of a port. The port outlives the attachment.
  virtual void attached(UsbPortControl* port) = 0;
  virtual void detached() = 0;
};

// What a plugged-in function may ask of its port (for scripted faults).
class UsbPortControl {
 public:
  virtual ~UsbPortControl() = default;
  virtual uint64_t current_frame() const = 0;
  // Pull the function out of the port, as a user unplugging the cable: the PnP manager sees a
  // surprise removal; transfers in flight complete with the statuses such a removal gives.
  // Safe to call from inside any UsbFunction callback (takes effect after it returns).
  virtual void request_unplug() = 0;
};

}  // namespace sim
