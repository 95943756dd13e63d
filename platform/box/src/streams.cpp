// The two sample streams. Per frame nothing is allocated: sources are read in place, sinks and
// feeds are fixed rings made when the box is.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "box/g711.h"
#include "box/voice_box.h"

namespace box {

// --- the host's side ---

sim::PacketAnswer VoiceBox::iso_in(uint8_t endpoint, uint64_t frame, uint8_t* buffer, uint32_t capacity) {
  sim::PacketAnswer answer;
  {
    // The lock covers the stall check, the rules, the source and the counters as one step. It is
    // released before maybe_unplug, because detached() takes stream_mutex_ itself and this mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    const int slot = endpoint_slot(endpoint);
    // The slot test comes first because it guards the array index. The direction bit then turns
    // away the play endpoint, which has a slot of its own. A stalled packet leaves here before any
    // source is read, so no samples are used up.
    if (slot < 0 || (endpoint & 0x80) == 0 || frame >= stall_from_[static_cast<size_t>(slot)]) {
      answer.status = sim::kUsbdStallPid;
    } else if (endpoint == kEndpointRecord) {
      // Both lines are filled before any rule is looked at, so a failed or shortened packet still
      // moves every source on by a full packet, as the line itself would.
      uint8_t lines[kLines][kFramesPerPacket];
      fill_line(0, lines[0]);
      fill_line(1, lines[1]);
      uint8_t packet[kIsoPacketBytes];
      for (uint32_t i = 0; i < kFramesPerPacket; ++i) {
        packet[2 * i] = lines[0][i];
        packet[2 * i + 1] = lines[1][i];
      }
      ++in_packets_;
      PacketRule rule{};
      if (take_rule(endpoint, frame, PacketRule::Kind::kFail, &rule)) {
        answer.status = rule.status;  // the samples of this frame are lost
      } else {
        // The smallest of the packet size, the rule and the host's capacity wins. A rule length of
        // 6 sends three pairs, and a null buffer gives length 0 although the samples are already
        // consumed.
        uint32_t length = kIsoPacketBytes;
        if (take_rule(endpoint, frame, PacketRule::Kind::kShort, &rule)) length = std::min(length, rule.length);
        length = buffer ? std::min(length, capacity) : 0;
        if (length > 0) std::memcpy(buffer, packet, length);
        answer.length = length;
      }
    }
    // The interrupt endpoint has nothing to report: an empty packet.
  }
  maybe_unplug(frame);
  return answer;
}

sim::PacketAnswer VoiceBox::iso_out(uint8_t endpoint, uint64_t frame, const uint8_t* data, uint32_t length) {
  sim::PacketAnswer answer;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    const int slot = endpoint_slot(endpoint);
    if (slot < 0 || endpoint != kEndpointPlay || frame >= stall_from_[static_cast<size_t>(slot)]) {
      answer.status = sim::kUsbdStallPid;
    } else {
      ++out_packets_;
      PacketRule rule{};
      // A failed packet counts in out_packets_ but touches no sink: neither the totals nor the
      // callbacks see its bytes.
      if (take_rule(endpoint, frame, PacketRule::Kind::kFail, &rule)) {
        answer.status = rule.status;
      } else {
        // Pairs of line 0 and line 1; a trailing odd byte is line 0's. The endpoint takes at most
        // its packet size.
        const uint32_t taken = data ? std::min(length, kIsoPacketBytes) : 0;
        uint8_t lines[kLines][kFramesPerPacket];
        size_t counts[kLines] = {0, 0};
        for (uint32_t i = 0; i < taken; ++i) {
          const size_t line = i & 1u;
          lines[line][counts[line]++] = data[i];
        }
        for (size_t line = 0; line < kLines; ++line) {
          LineSink& sink = sinks_[line];
          const size_t n = counts[line];
          if (n == 0) continue;
          // The ring may keep fewer than n bytes. The total and the callback still cover all n,
          // and only the difference is counted as dropped. The callback runs under stream_mutex_,
          // so it must not call box methods that take that lock.
          const size_t kept = sink.ring.push(lines[line], n);
          sink.dropped += n - kept;
          sink.total += n;
          if (sink.callback) sink.callback(lines[line], n);
        }
        answer.length = taken;
      }
    }
  }
  maybe_unplug(frame);
  return answer;
}

// Fills one packet's worth of A-law bytes for one line. The caller must hold stream_mutex_, since
// source positions, feed rings and underrun counts all change here.
void VoiceBox::fill_line(int line, uint8_t* out) {
  LineSource& source = sources_[static_cast<size_t>(line)];
  size_t given = kFramesPerPacket;
  switch (source.kind) {
  case SourceKind::kSilence:
    std::memset(out, kAlawSilence, kFramesPerPacket);
    return;
  case SourceKind::kBuffer: {
    given = 0;
    const size_t size = source.bytes.size();
    // Copies in runs up to the end of the buffer and wraps when looping. A looping 3-byte buffer
    // fills 8 bytes as 3 + 3 + 2 and leaves position at 2. The size test keeps an empty looping
    // buffer from spinning forever.
    while (given < kFramesPerPacket && size > 0) {
      if (source.position == size) {
        if (!source.loop) break;
        source.position = 0;
      }
      const size_t n = std::min(kFramesPerPacket - given, size - source.position);
      std::memcpy(out + given, source.bytes.data() + source.position, n);
      given += n;
      source.position += n;
    }
    break;
  }
  case SourceKind::kAlawGenerator:
    // The generator is told the index of its first sample, so it can work out its output from the
    // position alone. given stays at a full packet, so generators never count as underrun.
    source.alaw_generator(source.next_sample, out, kFramesPerPacket);
    source.next_sample += kFramesPerPacket;
    break;
  case SourceKind::kLinearGenerator: {
    int16_t linear[kFramesPerPacket];
    source.linear_generator(source.next_sample, linear, kFramesPerPacket);
    alaw_encode(linear, out, kFramesPerPacket);
    source.next_sample += kFramesPerPacket;
    break;
  }
  case SourceKind::kFeed:
    given = feeds_[static_cast<size_t>(line)].pop(out, kFramesPerPacket);
    break;
  }
  // Whatever the source could not give becomes silence. If 3 of 8 bytes were there, 5 are filled
  // in and underrun grows by 5. A silent source has returned earlier and is not counted.
  if (given < kFramesPerPacket) {
    std::memset(out + given, kAlawSilence, kFramesPerPacket - given);
    source.underrun += kFramesPerPacket - given;
  }
}

// --- sources ---

void VoiceBox::install_source(int line, LineSource source) {
  check_line(line);
  const size_t l = static_cast<size_t>(line);
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // The underrun count belongs to the line, not to the source, so it is carried over to the new
    // one.
    source.underrun = sources_[l].underrun;
    std::swap(sources_[l], source);
    // Bytes still queued are thrown away when the line leaves feeding, otherwise a later feed()
    // would start with stale samples.
    if (sources_[l].kind != SourceKind::kFeed) feeds_[l].clear();
  }
  // The replaced source is freed here, outside the lock and off the host's thread.
}

void VoiceBox::set_silence(int line) { install_source(line, LineSource{}); }

void VoiceBox::set_alaw(int line, std::vector<uint8_t> bytes, bool loop) {
  LineSource source;
  source.kind = SourceKind::kBuffer;
  source.bytes = std::move(bytes);
  source.loop = loop;
  install_source(line, std::move(source));
}

void VoiceBox::set_linear(int line, const std::vector<int16_t>& samples, bool loop) {
  // The whole signal is encoded here once, before any lock is taken, so playing it costs no more
  // than playing an A-law buffer.
  std::vector<uint8_t> bytes(samples.size());
  alaw_encode(samples.data(), bytes.data(), samples.size());
  set_alaw(line, std::move(bytes), loop);
}

bool VoiceBox::load_alaw_file(int line, const std::string& path, bool loop) {
  // Checked before the file is opened, so a bad line throws even if the path is wrong too. When
  // opening or reading fails, the current source stays in place.
  check_line(line);
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  set_alaw(line, std::move(bytes), loop);
  return true;
}

void VoiceBox::set_generator(int line, AlawGenerator generator) {
  // An empty generator leaves the default source, the same one set_silence installs.
  LineSource source;
  if (generator) {
    source.kind = SourceKind::kAlawGenerator;
    source.alaw_generator = std::move(generator);
  }
  install_source(line, std::move(source));
}

void VoiceBox::set_linear_generator(int line, LinearGenerator generator) {
  LineSource source;
  if (generator) {
    source.kind = SourceKind::kLinearGenerator;
    source.linear_generator = std::move(generator);
  }
  install_source(line, std::move(source));
}

size_t VoiceBox::feed(int line, const uint8_t* data, size_t n) {
  check_line(line);
  const size_t l = static_cast<size_t>(line);
  LineSource replaced;  // declared before the lock so that it is freed after it
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // The first feed() on a line switches its source, and later calls only add to the ring. The
  // check and the push share one lock, so no other source can be installed in between.
  if (sources_[l].kind != SourceKind::kFeed) {
    LineSource source;
    source.kind = SourceKind::kFeed;
    source.underrun = sources_[l].underrun;
    replaced = std::exchange(sources_[l], std::move(source));
  }
  // Returns how many bytes the ring accepted, and the caller must offer the rest again. Null data
  // still switches the line to feeding.
  return data ? feeds_[l].push(data, n) : 0;
}

size_t VoiceBox::feed_room(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return feeds_[static_cast<size_t>(line)].room();
}

size_t VoiceBox::source_remaining(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  const LineSource& source = sources_[static_cast<size_t>(line)];
  switch (source.kind) {
  case SourceKind::kBuffer:
    // For a looping buffer this is the distance to the next wrap, not to an end.
    return source.bytes.size() - source.position;
  case SourceKind::kFeed:
    return feeds_[static_cast<size_t>(line)].size();
  default:
    return 0;
  }
}

uint64_t VoiceBox::underrun_bytes(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return sources_[static_cast<size_t>(line)].underrun;
}

// --- sinks ---

std::vector<uint8_t> VoiceBox::take_played(int line) {
  check_line(line);
  std::vector<uint8_t> out;
  std::lock_guard<std::mutex> lock(stream_mutex_);
  ByteRing& ring = sinks_[static_cast<size_t>(line)].ring;
  // Size and pop happen under the same lock, so the vector is exactly as long as what is taken
  // out.
  out.resize(ring.size());
  ring.pop(out.data(), out.size());
  return out;
}

size_t VoiceBox::take_played(int line, uint8_t* out, size_t cap) {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // A null out returns 0 and leaves the held bytes in the ring.
  return out ? sinks_[static_cast<size_t>(line)].ring.pop(out, cap) : 0;
}

size_t VoiceBox::played_held(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return sinks_[static_cast<size_t>(line)].ring.size();
}

uint64_t VoiceBox::played_total(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // Includes bytes the full ring dropped, so it can exceed what take_played ever returns.
  return sinks_[static_cast<size_t>(line)].total;
}

uint64_t VoiceBox::sink_dropped(int line) const {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return sinks_[static_cast<size_t>(line)].dropped;
}

void VoiceBox::set_sink_callback(int line, SinkCallback callback) {
  check_line(line);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // The old callback ends up in the parameter, which is destroyed after the lock guard, so its
  // captured state is freed outside the lock.
  std::swap(sinks_[static_cast<size_t>(line)].callback, callback);
}

uint64_t VoiceBox::in_packets() const {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  // Failed and short packets are counted here, stalled ones are not.
  return in_packets_;
}

uint64_t VoiceBox::out_packets() const {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return out_packets_;
}

}  // namespace box
