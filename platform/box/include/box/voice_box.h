// The virtual voice box: a two-line USB voice box as a device on the simulated bus.
//
// The host controller calls the sim::UsbFunction methods from its thread. Tests and tools, from
// any other thread, give each line a source of record audio, read what the host played to each
// line, fill the firmware's reports, read the log of control transfers and script faults.
//
// Record stream (endpoint 0x82): every IN packet is 16 bytes, 8 sample frames of one A-law byte
// per line (line 0, line 1, line 0, ...). A line's source advances only when a packet is sent,
// so tests see every source byte in order; a source that has nothing left gives 0xD5 (silence)
// and counts the bytes it could not give as an underrun.
// Play stream (endpoint 0x01): each OUT packet's pairs go to the two lines' sinks, a ring per
// line that keeps the oldest bytes until they are taken; what does not fit is counted as dropped.
//
// Callbacks (generators, sink callbacks) run on the host-controller thread with the box's stream
// lock held: they must not call back into the box.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "box/byte_ring.h"
#include "box/descriptors.h"
#include "box/wire.h"
#include "sim/usb_function.h"

namespace box {

struct BoxConfig {
  DeviceIds ids{kVendorId, kProductId, kDeviceRelease};
  DeviceTraits traits{};
  size_t feed_capacity = 16000;   // bytes per line a producer may queue ahead (2 s)
  size_t sink_capacity = 262144;  // bytes per line kept until taken (32.8 s)
  size_t setup_log_limit = 4096;  // control transfers kept; older ones are dropped and counted
  uint8_t board_code = 0x01;
  uint8_t board_type = 0x02;
};

enum class Hook : uint8_t { kOn, kOff };

// What the firmware holds, as one snapshot.
struct FirmwareState {
  std::array<Hook, kLines> hook{};                 // the box's hook relay per line
  std::array<bool, kLines> fsk_enabled{};          // caller-ID reception (19 on / 20 off)
  std::array<bool, kLines> dtmf_enabled{};         // DTMF reception (25 / 26)
  std::array<bool, kLines> tone_enabled{};         // tone detection (27 / 28)
  std::array<uint32_t, kLines> switch_requests{};  // SWITCH requests received per line (24)
  bool auto_reset = false;                         // 34 on / 35 off
  uint32_t usb_reset_requests = 0;                 // 36
  uint16_t legacy4_value = 0;                      // wValue of the last request 4
  uint32_t legacy4_requests = 0;
  uint8_t configuration = 0;  // last SET_CONFIGURATION value
  uint32_t port_resets = 0;
  uint32_t pipe_resets = 0;
};

// One control transfer as the box received it.
struct SetupRecord {
  sim::SetupPacket setup{};
  std::vector<uint8_t> data;  // OUT: the host's data stage; IN: the bytes answered
  uint32_t status = sim::kUsbdSuccess;
  bool answered = true;       // false: a scripted never-answered request
  uint32_t delay_frames = 0;  // frames the answer was held back
  uint64_t frame = 0;         // host frame when it arrived (0 while not attached)
};

// A scripted misbehaviour of the control pipe, applied to the next matching requests.
struct ControlFault {
  enum class Kind {
    kStall,   // answered with a stall; the firmware ignores the request
    kStatus,  // answered with `status`; the firmware ignores the request
    kDelay,   // the firmware acts now, the answer reaches the host `frames` frames later
    kNever,   // never answered (pending until the host cancels); the firmware ignores it
    kShort,   // IN: at most `length` bytes of the reply reach the host
  };
  static constexpr int kAnyRequest = -1;

  Kind kind = Kind::kStall;
  int request = kAnyRequest;  // bRequest to match, or kAnyRequest
  uint32_t status = sim::kUsbdStallPid;
  uint32_t frames = 0;
  uint32_t length = 0;
  uint32_t times = 1;  // requests it applies to; 0: every one until clear_faults()
};

class VoiceBox final : public sim::UsbFunction {
 public:
  // Generators fill n samples of a line, starting at the line's sample index `first` (which
  // counts from 0 when the generator is set).
  using AlawGenerator = std::function<void(uint64_t first, uint8_t* out, size_t n)>;
  using LinearGenerator = std::function<void(uint64_t first, int16_t* out, size_t n)>;
  // Receives each OUT packet's bytes for one line, as they are played.
  using SinkCallback = std::function<void(const uint8_t* data, size_t n)>;

  explicit VoiceBox(const BoxConfig& config = BoxConfig{});
  ~VoiceBox() override;
  VoiceBox(const VoiceBox&) = delete;
  VoiceBox& operator=(const VoiceBox&) = delete;

  // --- sim::UsbFunction (the host controller's thread) ---
  std::vector<uint8_t> device_descriptor() const override;
  std::vector<uint8_t> configuration_descriptor() const override;
  void set_configuration(uint8_t value) override;
  sim::ControlAnswer control(const sim::SetupPacket& setup, uint8_t* data) override;
  sim::PacketAnswer iso_in(uint8_t endpoint, uint64_t frame, uint8_t* buffer, uint32_t capacity) override;
  sim::PacketAnswer iso_out(uint8_t endpoint, uint64_t frame, const uint8_t* data, uint32_t length) override;
  void port_reset() override;
  void pipe_reset(uint8_t endpoint) override;
  void attached(sim::UsbPortControl* port) override;
  void detached() override;

  // --- traits and descriptors (read by the host when it enumerates the box: set them first) ---
  void set_self_powered(bool on);
  void set_remote_wake(bool on);
  void set_high_speed(bool on);
  DeviceTraits traits() const;
  // Replaces the descriptors the box reports (for drivers' tests of odd devices); empty vectors
  // restore the built-in ones. The firmware and streams are not affected.
  void override_descriptors(std::vector<uint8_t> device, std::vector<uint8_t> configuration);
  bool attached_to_port() const;

  // --- firmware ---
  FirmwareState state() const;
  void set_hook(int line, Hook hook);  // as if the host had sent ON/OFFHOOK
  // Reports answered by GET_DTMF (8 bytes) and GET_FSK (64 bytes); they stay until replaced.
  // Shorter data is padded with zeros, longer data is refused (std::invalid_argument).
  void set_dtmf_report(int line, const std::vector<uint8_t>& report);
  void set_fsk_report(int line, const std::vector<uint8_t>& report);
  void set_status_word(uint32_t word);      // READ_STATUS, sent little-endian
  void set_hook_state_word(uint32_t word);  // GET_SHK2SHK1, sent little-endian
  void set_board_code(uint8_t code);
  void set_board_type(uint8_t type);
  // EEPROM contents (erased: 0xFF); writes outside the 256 bytes are refused.
  void load_eeprom(size_t address, const std::vector<uint8_t>& bytes);
  std::array<uint8_t, kEepromBytes> eeprom() const;
  // Flag byte of reads inside the EEPROM (1 by default); reads outside it always answer 0.
  void set_eeprom_read_flag(uint8_t flag);

  std::vector<SetupRecord> setup_log() const;
  void clear_setup_log();
  uint64_t setup_log_dropped() const;

  // --- record sources, per line ---
  void set_silence(int line);
  void set_alaw(int line, std::vector<uint8_t> bytes, bool loop = false);
  void set_linear(int line, const std::vector<int16_t>& samples, bool loop = false);  // encoded here
  // A file of raw A-law bytes; false (source unchanged) when it cannot be read.
  bool load_alaw_file(int line, const std::string& path, bool loop = false);
  void set_generator(int line, AlawGenerator generator);
  void set_linear_generator(int line, LinearGenerator generator);
  // Streams bytes through the line's feed ring, switching the line to it; returns the bytes
  // accepted (the ring never overwrites: retry with the rest).
  size_t feed(int line, const uint8_t* data, size_t n);
  size_t feed_room(int line) const;
  size_t source_remaining(int line) const;  // buffer or feed bytes not yet sent
  uint64_t underrun_bytes(int line) const;  // silence sent because the source ran dry

  // --- play sinks, per line ---
  std::vector<uint8_t> take_played(int line);              // everything held, oldest first
  size_t take_played(int line, uint8_t* out, size_t cap);  // up to cap bytes
  size_t played_held(int line) const;
  uint64_t played_total(int line) const;  // bytes that reached the line, taken or not
  uint64_t sink_dropped(int line) const;  // bytes lost because the sink was full
  void set_sink_callback(int line, SinkCallback callback);

  // --- faults ---
  void add_control_fault(const ControlFault& fault);
  // Packets on `endpoint` in frames [first_frame, first_frame + count) fail with `status`
  // (an IN packet's samples are lost; an OUT packet reaches no sink).
  void fail_packets(uint8_t endpoint, uint64_t first_frame, uint32_t count, uint32_t status);
  void fail_next_packets(uint8_t endpoint, uint32_t count, uint32_t status);
  // IN packets in those frames carry only `length` bytes (the frame's other samples are lost).
  void short_packets(uint8_t endpoint, uint64_t first_frame, uint32_t count, uint32_t length);
  void short_next_packets(uint8_t endpoint, uint32_t count, uint32_t length);
  // The endpoint answers every packet with a stall from `from_frame` on, until the host resets
  // the pipe or the port.
  void stall_endpoint(uint8_t endpoint, uint64_t from_frame = 0);
  bool endpoint_stalled(uint8_t endpoint, uint64_t frame) const;
  // Pulls the cable at the first call from the host in or after `frame`.
  void unplug_at(uint64_t frame);
  // Pulls the cable now, from the calling thread (the port must take request_unplug from any
  // thread; a test on the machine may as well unplug the port itself).
  void unplug_now();
  // Forgets every scripted fault that has not happened yet (stalls in force stay until reset).
  void clear_faults();

  // --- counters ---
  uint64_t in_packets() const;   // record packets sent (their samples used up), failed ones too
  uint64_t out_packets() const;  // play packets received, failed ones too (stalled ones not)

 private:
  enum class SourceKind { kSilence, kBuffer, kAlawGenerator, kLinearGenerator, kFeed };

  struct LineSource {
    SourceKind kind = SourceKind::kSilence;
    std::vector<uint8_t> bytes;  // kBuffer
    size_t position = 0;
    bool loop = false;
    AlawGenerator alaw_generator;
    LinearGenerator linear_generator;
    uint64_t next_sample = 0;  // generators' sample index
    uint64_t underrun = 0;
  };

  struct LineSink {
    explicit LineSink(size_t capacity) : ring(capacity) {}
    ByteRing ring;
    uint64_t total = 0;
    uint64_t dropped = 0;
    SinkCallback callback;
  };

  struct PacketRule {
    enum class Kind { kFail, kShort };
    Kind kind;
    uint8_t endpoint;
    bool by_frame;  // frames [first, end) or else the next `remaining` packets
    uint64_t first;
    uint64_t end;
    uint32_t remaining;
    uint32_t status;
    uint32_t length;
  };

  static constexpr uint64_t kNever = UINT64_MAX;
  static int endpoint_slot(uint8_t endpoint);  // 0 play, 1 record, 2 events, -1 none
  static void check_line(int line);

  // Firmware (control mutex held).
  sim::ControlAnswer run_request(const sim::SetupPacket& setup, uint8_t* data);
  // Stream helpers (stream mutex held).
  void fill_line(int line, uint8_t* out);
  // Finds the first rule of `kind` for this packet, copies it out and uses it up; drops rules
  // whose frames have passed. No allocation: the rule list only shrinks here.
  bool take_rule(uint8_t endpoint, uint64_t frame, PacketRule::Kind kind, PacketRule* out);
  void install_source(int line, LineSource source);
  void maybe_unplug(uint64_t frame);

  const BoxConfig config_;

  // Control side: descriptors, firmware, log, control faults.
  mutable std::mutex control_mutex_;
  DeviceTraits traits_;
  std::vector<uint8_t> device_override_;
  std::vector<uint8_t> configuration_override_;
  FirmwareState firmware_;
  std::array<std::array<uint8_t, kDtmfReportBytes>, kLines> dtmf_reports_{};
  std::array<std::array<uint8_t, kFskReportBytes>, kLines> fsk_reports_{};
  uint32_t status_word_ = 0;
  uint32_t hook_state_word_ = 0;
  uint8_t board_code_;
  uint8_t board_type_;
  std::array<uint8_t, kEepromBytes> eeprom_;
  uint8_t eeprom_read_flag_ = kEepromReadOk;
  std::deque<SetupRecord> setup_log_;
  uint64_t setup_log_dropped_ = 0;
  std::vector<ControlFault> control_faults_;

  // Stream side: sources, sinks, packet faults, stalls.
  mutable std::mutex stream_mutex_;
  std::array<LineSource, kLines> sources_;
  std::array<ByteRing, kLines> feeds_;
  std::array<LineSink, kLines> sinks_;
  std::vector<PacketRule> packet_rules_;
  std::array<uint64_t, 3> stall_from_{kNever, kNever, kNever};
  uint64_t in_packets_ = 0;
  uint64_t out_packets_ = 0;

  // Port and unplug schedule, touched from both sides without either lock.
  std::atomic<sim::UsbPortControl*> port_{nullptr};
  std::atomic<uint64_t> unplug_frame_{kNever};
};

}  // namespace box
