// Test helpers that play the host controller: a port the box can ask to be unplugged, and
// vendor control transfers with their data stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "box/voice_box.h"

namespace box_test {

class FakePort : public sim::UsbPortControl {
 public:
  uint64_t current_frame() const override { return frame.load(); }
  void request_unplug() override { ++unplug_requests; }

  std::atomic<uint64_t> frame{0};
  std::atomic<int> unplug_requests{0};
};

struct Transfer {
  sim::ControlAnswer answer;
  std::vector<uint8_t> data;  // IN: the bytes the box answered
};

inline sim::SetupPacket setup(uint8_t type, uint8_t request, uint16_t value, uint16_t length) {
  return sim::SetupPacket{type, request, value, 0, length};
}

// A device-to-host vendor request (KMDF form 0xC0 unless told otherwise).
inline Transfer vendor_in(box::VoiceBox& box, uint8_t request, uint16_t value, uint16_t length, uint8_t type = 0xC0) {
  Transfer t;
  std::vector<uint8_t> buffer(length + 16u, 0xEE);  // guard bytes beyond wLength
  t.answer = box.control(setup(type, request, value, length), buffer.data());
  for (size_t i = length; i < buffer.size(); ++i) {
    if (buffer[i] != 0xEE) t.answer.status = 0xDEADBEEF;  // the box wrote past wLength
  }
  t.data.assign(buffer.begin(), buffer.begin() + t.answer.length);
  return t;
}

inline Transfer vendor_out(box::VoiceBox& box, uint8_t request, uint16_t value, std::vector<uint8_t> data = {},
                           uint8_t type = 0x40) {
  Transfer t;
  t.answer = box.control(setup(type, request, value, static_cast<uint16_t>(data.size())),
                         data.empty() ? nullptr : data.data());
  return t;
}

// One record packet in `frame`.
inline std::vector<uint8_t> record_packet(box::VoiceBox& box, uint64_t frame, sim::PacketAnswer* answer = nullptr) {
  std::vector<uint8_t> buffer(box::kIsoPacketBytes, 0xEE);
  const sim::PacketAnswer a = box.iso_in(box::kEndpointRecord, frame, buffer.data(), box::kIsoPacketBytes);
  if (answer) *answer = a;
  buffer.resize(a.length);
  return buffer;
}

}  // namespace box_test
