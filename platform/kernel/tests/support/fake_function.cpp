/*
 * Plays a USB device for the tests: it answers control requests and isochronous packets from
 * scripts and logs the traffic for later checks. Tests set the scripts first, the bus side then
 * calls in, and the getters hand back copies of what was recorded. One mutex guards this state in
 * all methods defined here, so a test can read the logs while traffic runs.
 */
#include "fake_function.h"

#include <algorithm>
#include <cstring>

namespace testkit {

FakeFunction::FakeFunction() {
  // Multi-byte fields are little-endian: 0x34, 0x12 is vendor 0x1234 and 0x78, 0x56 is product
  // 0x5678.
  device_ = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
  // The total length 39 is 9 + 9 + 3 * 7 and must follow any change to the descriptors below.
  config_ = {9, 2, 39,   0,    1,  1,    0, 0x80, 50,  // configuration 1, one interface
             9, 4, 0,    0,    3,  0xFF, 0, 0,    0,   // interface 0, three endpoints
             7, 5, 0x01, 0x01, 16, 0,    1,            // 0x01 isochronous OUT, 16 bytes
             7, 5, 0x82, 0x01, 16, 0,    1,            // 0x82 isochronous IN, 16 bytes
             7, 5, 0x83, 0x03, 8,  0,    1};           // 0x83 interrupt IN, 8 bytes
}

void FakeFunction::set_configuration(uint8_t value) {
  std::lock_guard<std::mutex> l(mu_);
  configuration_ = value;
}

// Replies are looked up by bRequest alone. Without a script, an IN request (bit 7 of
// bmRequestType) gets zero bytes and an OUT request is accepted in full. A scripted IN reply is
// cut to wLength: 10 bytes for a wLength of 4 give 4.
sim::ControlAnswer FakeFunction::control(const sim::SetupPacket& setup, uint8_t* data) {
  std::lock_guard<std::mutex> l(mu_);
  requests_.push_back(setup);
  auto it = replies_.find(setup.bRequest);
  if (it == replies_.end()) {
    sim::ControlAnswer a;
    a.length = (setup.bmRequestType & 0x80) ? 0 : setup.wLength;
    return a;
  }
  sim::ControlAnswer a = it->second.answer;
  if (setup.bmRequestType & 0x80) {
    size_t n = std::min<size_t>(it->second.data.size(), setup.wLength);
    if (n) memcpy(data, it->second.data.data(), n);
    a.length = uint32_t(n);
  }
  return a;
}

sim::PacketAnswer FakeFunction::iso_in(uint8_t endpoint, uint64_t frame, uint8_t* buffer, uint32_t capacity) {
  std::lock_guard<std::mutex> l(mu_);
  sim::PacketAnswer a;
  // Frame 0 means no unplug is scripted. mu_ is held here, so request_unplug must not call back
  // into this object on the same thread.
  if (unplug_frame_ && frame == unplug_frame_ && port_) port_->request_unplug();
  auto f = in_failures_.find(frame);
  // A failed packet is not recorded.
  if (f != in_failures_.end()) {
    a.status = f->second;
    return a;
  }
  uint32_t n = capacity < 16 ? capacity : 16;
  // Bytes count on across frames, modulo 256: frame 3 gives 48 to 63, frame 4 starts at 64, so a
  // lost packet shows as a jump.
  for (uint32_t i = 0; i < n; i++) buffer[i] = uint8_t(frame * 16 + i);
  a.length = n;
  packets_.push_back({endpoint, frame, std::vector<uint8_t>(buffer, buffer + n)});
  return a;
}

sim::PacketAnswer FakeFunction::iso_out(uint8_t endpoint, uint64_t frame, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> l(mu_);
  packets_.push_back({endpoint, frame, std::vector<uint8_t>(data, data + length)});
  sim::PacketAnswer a;
  a.length = length;
  return a;
}

void FakeFunction::port_reset() {
  std::lock_guard<std::mutex> l(mu_);
  port_resets_++;
}

void FakeFunction::pipe_reset(uint8_t endpoint) {
  std::lock_guard<std::mutex> l(mu_);
  pipe_resets_.push_back(endpoint);
}

void FakeFunction::attached(sim::UsbPortControl* port) {
  std::lock_guard<std::mutex> l(mu_);
  port_ = port;
}

void FakeFunction::detached() {
  std::lock_guard<std::mutex> l(mu_);
  port_ = nullptr;
}

void FakeFunction::reply(uint8_t request, const Reply& r) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[request] = r;
}

void FakeFunction::fail_in_frame(uint64_t frame, uint32_t usbd_status) {
  std::lock_guard<std::mutex> l(mu_);
  in_failures_[frame] = usbd_status;
}

void FakeFunction::unplug_in_frame(uint64_t frame) {
  std::lock_guard<std::mutex> l(mu_);
  unplug_frame_ = frame;
}

void FakeFunction::set_config_value(uint8_t value) {
  std::lock_guard<std::mutex> l(mu_);
  // Byte 5 of the configuration descriptor is bConfigurationValue.
  config_[5] = value;
}

void FakeFunction::set_remote_wake(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  // Byte 7 is bmAttributes: 0x80 must be set, and 0x20 adds remote wakeup.
  config_[7] = uint8_t(on ? 0xA0 : 0x80);
}

std::vector<FakeFunction::Packet> FakeFunction::packets() const {
  std::lock_guard<std::mutex> l(mu_);
  return packets_;
}
std::vector<sim::SetupPacket> FakeFunction::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}
uint8_t FakeFunction::configuration() const {
  std::lock_guard<std::mutex> l(mu_);
  return configuration_;
}
int FakeFunction::port_resets() const {
  std::lock_guard<std::mutex> l(mu_);
  return port_resets_;
}
std::vector<uint8_t> FakeFunction::pipe_resets() const {
  std::lock_guard<std::mutex> l(mu_);
  return pipe_resets_;
}
bool FakeFunction::is_attached() const {
  std::lock_guard<std::mutex> l(mu_);
  return port_ != nullptr;
}

}  // namespace testkit
