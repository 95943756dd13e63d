// Scripted faults: control-pipe misbehaviour, packet errors and short packets, endpoint stalls,
// and pulling the cable.
#include <stdexcept>

#include "box/voice_box.h"

namespace box {

void VoiceBox::add_control_fault(const ControlFault& fault) {
  if (fault.request < ControlFault::kAnyRequest || fault.request > 0xFF)
    throw std::invalid_argument("box: control fault for a request number that cannot exist");
  std::lock_guard<std::mutex> lock(control_mutex_);
  control_faults_.push_back(fault);
}

namespace {
uint64_t frame_end(uint64_t first, uint32_t count) {
  const uint64_t end = first + count;
  return end < first ? UINT64_MAX : end;
}

void check_endpoint(uint8_t endpoint, bool in_only) {
  const bool known = endpoint == kEndpointPlay || endpoint == kEndpointRecord || endpoint == kEndpointEvents;
  if (!known) throw std::invalid_argument("box: no such endpoint");
  if (in_only && endpoint != kEndpointRecord)
    throw std::invalid_argument("box: short packets are IN packets of the record stream");
}
}  // namespace

void VoiceBox::fail_packets(uint8_t endpoint, uint64_t first_frame, uint32_t count, uint32_t status) {
  check_endpoint(endpoint, false);
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  packet_rules_.push_back(
      {PacketRule::Kind::kFail, endpoint, true, first_frame, frame_end(first_frame, count), 0, status, 0});
}

void VoiceBox::fail_next_packets(uint8_t endpoint, uint32_t count, uint32_t status) {
  check_endpoint(endpoint, false);
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  packet_rules_.push_back({PacketRule::Kind::kFail, endpoint, false, 0, 0, count, status, 0});
}

void VoiceBox::short_packets(uint8_t endpoint, uint64_t first_frame, uint32_t count, uint32_t length) {
  check_endpoint(endpoint, true);
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  packet_rules_.push_back({PacketRule::Kind::kShort, endpoint, true, first_frame, frame_end(first_frame, count), 0,
                           sim::kUsbdSuccess, length});
}

void VoiceBox::short_next_packets(uint8_t endpoint, uint32_t count, uint32_t length) {
  check_endpoint(endpoint, true);
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  packet_rules_.push_back({PacketRule::Kind::kShort, endpoint, false, 0, 0, count, sim::kUsbdSuccess, length});
}

bool VoiceBox::take_rule(uint8_t endpoint, uint64_t frame, PacketRule::Kind kind, PacketRule* out) {
  bool found = false;
  for (auto it = packet_rules_.begin(); it != packet_rules_.end();) {
    if (it->by_frame && frame >= it->end) {
      it = packet_rules_.erase(it);
      continue;
    }
    if (!found && it->endpoint == endpoint && it->kind == kind && (!it->by_frame || frame >= it->first)) {
      found = true;
      *out = *it;
      if (!it->by_frame && --it->remaining == 0) {
        it = packet_rules_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return found;
}

void VoiceBox::stall_endpoint(uint8_t endpoint, uint64_t from_frame) {
  check_endpoint(endpoint, false);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  stall_from_[static_cast<size_t>(endpoint_slot(endpoint))] = from_frame;
}

bool VoiceBox::endpoint_stalled(uint8_t endpoint, uint64_t frame) const {
  const int slot = endpoint_slot(endpoint);
  if (slot < 0) return false;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return frame >= stall_from_[static_cast<size_t>(slot)];
}

void VoiceBox::unplug_at(uint64_t frame) { unplug_frame_.store(frame); }

void VoiceBox::unplug_now() {
  unplug_frame_.store(kNever);
  if (sim::UsbPortControl* port = port_.load()) port->request_unplug();
}

void VoiceBox::maybe_unplug(uint64_t frame) {
  uint64_t at = unplug_frame_.load();
  if (frame < at) return;
  sim::UsbPortControl* port = port_.load();
  if (port == nullptr) return;                                     // not plugged in: the pull waits for a port
  if (!unplug_frame_.compare_exchange_strong(at, kNever)) return;  // fired or moved meanwhile
  port->request_unplug();
}

void VoiceBox::clear_faults() {
  unplug_frame_.store(kNever);
  sim::UsbPortControl* port = port_.load();
  const uint64_t now = port ? port->current_frame() : 0;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    packet_rules_.clear();
    // A stall already in force is the endpoint's halt and stays until the host resets it.
    for (uint64_t& from : stall_from_) {
      if (from != kNever && from > now) from = kNever;
    }
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  control_faults_.clear();
}

}  // namespace box
