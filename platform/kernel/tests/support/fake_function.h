// A small USB function for the layer's own tests: the box's endpoint layout (0x01 iso OUT,
// 0x82 iso IN, 0x83 interrupt IN), scripted control answers, recorded traffic and scripted faults.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/usb_function.h"

namespace testkit {

class FakeFunction : public sim::UsbFunction {
 public:
  FakeFunction();

  std::vector<uint8_t> device_descriptor() const override { return device_; }
  std::vector<uint8_t> configuration_descriptor() const override { return config_; }
  void set_configuration(uint8_t value) override;
  sim::ControlAnswer control(const sim::SetupPacket& setup, uint8_t* data) override;
  sim::PacketAnswer iso_in(uint8_t endpoint, uint64_t frame, uint8_t* buffer, uint32_t capacity) override;
  sim::PacketAnswer iso_out(uint8_t endpoint, uint64_t frame, const uint8_t* data, uint32_t length) override;
  void port_reset() override;
  void pipe_reset(uint8_t endpoint) override;
  void attached(sim::UsbPortControl* port) override;
  void detached() override;

  // Scripts (set before traffic, or under the test's own ordering).
  struct Reply {
    sim::ControlAnswer answer;
    std::vector<uint8_t> data;  // IN data
  };
  void reply(uint8_t request, const Reply& r);
  void fail_in_frame(uint64_t frame, uint32_t usbd_status);  // the IN packet of that frame fails
  void unplug_in_frame(uint64_t frame);                      // request_unplug from iso_in of that frame
  void set_config_value(uint8_t value);                      // bConfigurationValue of the descriptor
  void set_remote_wake(bool on);

  // Records
  struct Packet {
    uint8_t endpoint;
    uint64_t frame;
    std::vector<uint8_t> data;
  };
  std::vector<Packet> packets() const;
  std::vector<sim::SetupPacket> requests() const;
  uint8_t configuration() const;
  int port_resets() const;
  std::vector<uint8_t> pipe_resets() const;
  bool is_attached() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> config_;
  std::map<uint8_t, Reply> replies_;
  std::map<uint64_t, uint32_t> in_failures_;
  uint64_t unplug_frame_ = 0;
  std::vector<Packet> packets_;
  std::vector<sim::SetupPacket> requests_;
  uint8_t configuration_ = 0;
  int port_resets_ = 0;
  std::vector<uint8_t> pipe_resets_;
  sim::UsbPortControl* port_ = nullptr;
};

}  // namespace testkit
