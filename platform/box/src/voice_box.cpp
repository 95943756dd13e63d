// The box as a USB function: descriptors, configuration, resets, attachment, and the firmware
// state that tests read and fill.
#include "box/voice_box.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace box {

// Traits and board values are copied out of the config because setters change them later. The ids
// are read from config_ whenever a device descriptor is built. Each line gets its own feed and
// sink ring, with capacities fixed here.
VoiceBox::VoiceBox(const BoxConfig& config)
    : config_(config),
      traits_(config.traits),
      board_code_(config.board_code),
      board_type_(config.board_type),
      feeds_{ByteRing(config.feed_capacity), ByteRing(config.feed_capacity)},
      sinks_{LineSink(config.sink_capacity), LineSink(config.sink_capacity)} {
  eeprom_.fill(0xFF);  // erased
  // Room for 16 rules up front, so adding that many does not reallocate.
  packet_rules_.reserve(16);
}

VoiceBox::~VoiceBox() = default;

// Maps an endpoint address to its index in stall_from_. An unknown address gives -1, which callers
// must rule out before indexing.
int VoiceBox::endpoint_slot(uint8_t endpoint) {
  switch (endpoint) {
  case kEndpointPlay:
    return 0;
  case kEndpointRecord:
    return 1;
  case kEndpointEvents:
    return 2;
  default:
    return -1;
  }
}

// Callers run this before they convert the line to size_t, where a negative value would turn into
// a huge index.
void VoiceBox::check_line(int line) {
  if (line < 0 || line >= kLines) throw std::invalid_argument("box: no such line");
}

// --- descriptors and traits ---

std::vector<uint8_t> VoiceBox::device_descriptor() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // An override is returned byte for byte. An empty one means none is set, and the descriptor is
  // built from the ids instead.
  if (!device_override_.empty()) return device_override_;
  return build_device_descriptor(config_.ids);
}

std::vector<uint8_t> VoiceBox::configuration_descriptor() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!configuration_override_.empty()) return configuration_override_;
  // Built anew on each call, so a trait changed by a setter shows up in the next read.
  return build_configuration_descriptor(traits_);
}

void VoiceBox::set_self_powered(bool on) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  traits_.self_powered = on;
}

void VoiceBox::set_remote_wake(bool on) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  traits_.remote_wake = on;
}

void VoiceBox::set_high_speed(bool on) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  traits_.high_speed = on;
}

DeviceTraits VoiceBox::traits() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return traits_;
}

void VoiceBox::override_descriptors(std::vector<uint8_t> device, std::vector<uint8_t> configuration) {
  // Both overrides are replaced under one lock, so an empty vector for either one brings back its
  // built descriptor.
  std::lock_guard<std::mutex> lock(control_mutex_);
  device_override_ = std::move(device);
  configuration_override_ = std::move(configuration);
}

// --- bus events ---

void VoiceBox::set_configuration(uint8_t value) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  firmware_.configuration = value;
}

void VoiceBox::port_reset() {
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // This drops stalls in force and those set for a later frame alike, since each endpoint holds
    // a single starting frame. The stream lock is released before the control lock is taken, so
    // the two are never nested here.
    stall_from_.fill(kNever);
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  ++firmware_.port_resets;
}

void VoiceBox::pipe_reset(uint8_t endpoint) {
  const int slot = endpoint_slot(endpoint);
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // Only the named endpoint is released. An unknown one changes no stall, but the reset is still
    // counted below.
    if (slot >= 0) stall_from_[static_cast<size_t>(slot)] = kNever;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  ++firmware_.pipe_resets;
}

void VoiceBox::attached(sim::UsbPortControl* port) { port_.store(port); }

void VoiceBox::detached() {
  // Cleared first, so attached_to_port() already reports false while the rest of the session state
  // is being reset.
  port_.store(nullptr);
  // A scheduled pull means nothing once the cable is out; halts and the configuration die with
  // the bus session. Line state, reports, EEPROM and streams stay for the test to read.
  unplug_frame_.store(kNever);
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stall_from_.fill(kNever);
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  firmware_.configuration = 0;
}

bool VoiceBox::attached_to_port() const { return port_.load() != nullptr; }

// --- firmware state for tests ---

FirmwareState VoiceBox::state() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return firmware_;
}

void VoiceBox::set_hook(int line, Hook hook) {
  check_line(line);
  std::lock_guard<std::mutex> lock(control_mutex_);
  firmware_.hook[static_cast<size_t>(line)] = hook;
}

namespace {
template <size_t N>
void copy_report(std::array<uint8_t, N>& to, const std::vector<uint8_t>& from) {
  // The length is tested before anything is written, so a report that is too long throws and
  // leaves the previous one whole. A shorter one is padded: 3 bytes in an 8-byte buffer are
  // followed by 5 zeros, with nothing left of the old report.
  if (from.size() > N) throw std::invalid_argument("box: report longer than the firmware's buffer");
  to.fill(0);
  std::copy(from.begin(), from.end(), to.begin());
}
}  // namespace

void VoiceBox::set_dtmf_report(int line, const std::vector<uint8_t>& report) {
  check_line(line);
  std::lock_guard<std::mutex> lock(control_mutex_);
  copy_report(dtmf_reports_[static_cast<size_t>(line)], report);
}

void VoiceBox::set_fsk_report(int line, const std::vector<uint8_t>& report) {
  check_line(line);
  std::lock_guard<std::mutex> lock(control_mutex_);
  copy_report(fsk_reports_[static_cast<size_t>(line)], report);
}

void VoiceBox::set_status_word(uint32_t word) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  status_word_ = word;
}

void VoiceBox::set_hook_state_word(uint32_t word) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  hook_state_word_ = word;
}

void VoiceBox::set_board_code(uint8_t code) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Changes the live value only; config_ keeps the one the box was made with.
  board_code_ = code;
}

void VoiceBox::set_board_type(uint8_t type) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  board_type_ = type;
}

void VoiceBox::load_eeprom(size_t address, const std::vector<uint8_t>& bytes) {
  // The address is tested first so that the subtraction cannot wrap. Address 250 leaves room for 6
  // bytes, and address 256 accepts only an empty vector. A write that does not fit throws before
  // any byte is copied.
  if (address > kEepromBytes || bytes.size() > kEepromBytes - address)
    throw std::invalid_argument("box: EEPROM write past its 256 bytes");
  std::lock_guard<std::mutex> lock(control_mutex_);
  std::copy(bytes.begin(), bytes.end(), eeprom_.begin() + static_cast<std::ptrdiff_t>(address));
}

std::array<uint8_t, kEepromBytes> VoiceBox::eeprom() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return eeprom_;
}

void VoiceBox::set_eeprom_read_flag(uint8_t flag) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  eeprom_read_flag_ = flag;
}

std::vector<SetupRecord> VoiceBox::setup_log() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // The caller gets a copy and can walk it while further requests are being logged.
  return std::vector<SetupRecord>(setup_log_.begin(), setup_log_.end());
}

void VoiceBox::clear_setup_log() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  setup_log_.clear();
  // The drop count is reset with the log, so it refers to the records since the last clear.
  setup_log_dropped_ = 0;
}

uint64_t VoiceBox::setup_log_dropped() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return setup_log_dropped_;
}

}  // namespace box
