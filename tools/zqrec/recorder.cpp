#include "recorder.h"

#include <cstdio>

#include "ZqUsbIoctl.h"
#include "box/g711.h"
#include "box/wire.h"
#include "sim/kernel.h"

namespace {

constexpr uint64_t frames_per_poll = 10;  // 10 ms of line audio between reads
constexpr DWORD read_size = 4096;         // bytes asked for per read
constexpr DWORD play_chunk = 1600;        // play samples per write (200 ms)
constexpr uint64_t drain_frames = 100;    // after the sources end: transfers in flight and more
// After the last write: the driver's FIFO drains (a frame is 1 ms), and a second more.
constexpr uint64_t play_slack_frames = uint64_t{ZQUSB_PLAY_FIFO_BYTES} * 1000 / line_rate + 1000;

// Writes what the play channel's FIFO has room for, a chunk at a time.
bool top_up_play(box_app &app, const recording &r, size_t *played_out, std::string *error) {
  while (*played_out < r.play.size()) {
    const size_t left = r.play.size() - *played_out;
    const DWORD n = static_cast<DWORD>(left < play_chunk ? left : play_chunk);
    bool refused = false;
    if (!app.write_channel(static_cast<uint8_t>(r.play_line), r.play.data() + *played_out, n, &refused, error))
      return refused;  // no room for now: the next poll tries again
    *played_out += n;
  }
  return true;
}

// Everything the record FIFO holds, split by line, into each line's file and listener.
bool read_recorded(box_app &app, line_state (&line)[lines], recording *r, std::string *error) {
  uint8_t bytes[read_size];
  for (;;) {
    DWORD got = 0;
    if (!app.read(bytes, read_size, &got, error)) {
      *error += " while recording: has the box gone?";
      return false;
    }
    ++r->reads;
    if (got == 0) return true;
    for (int l = 0; l < lines; ++l) line[l].pending.clear();
    for (DWORD i = 0; i < got; ++i, ++r->stream_bytes) {
      line_state &s = line[r->stream_bytes & 1];
      if (s.listener->samples() + s.pending.size() < r->limit) s.pending.push_back(box::alaw_decode(bytes[i]));
    }
    for (int l = 0; l < lines; ++l) {
      if (line[l].pending.empty()) continue;
      if (!line[l].wav.write(line[l].pending.data(), line[l].pending.size())) {
        *error = "writing " + line[l].wav.path() + " failed";
        return false;
      }
      line[l].listener->feed(line[l].pending.data(), line[l].pending.size());
    }
    if (got < read_size) return true;
  }
}

}  // namespace

bool record_lines(simulated_pc &pc, box_app &app, line_state (&line)[lines], recording *r, std::string *error) {
  const std::vector<uint8_t> &play = r->play;
  size_t played_out = 0;  // play samples the driver has taken
  uint64_t frames_after_sources = 0;
  uint64_t frames_after_play = 0;
  size_t play_lead = 0;  // leading silence the play line carried before the file
  bool play_lead_known = false;
  size_t play_silence = 0;  // the file's own leading silence
  while (play_silence < play.size() && play[play_silence] == box::kAlawSilence) ++play_silence;
  r->play_finished = play.empty();
  double next_progress = 10;
  for (;;) {
    if (!top_up_play(app, *r, &played_out, error)) return false;
    pc.wait_frames(frames_per_poll);
    if (!read_recorded(app, line, r, error)) return false;
    for (int l = 0; l < lines; ++l) {
      uint8_t sink[4096];
      size_t n;
      while ((n = pc.box().take_played(l, sink, sizeof sink)) > 0)
        line[l].played.insert(line[l].played.end(), sink, sink + n);
    }
    // The trace sink keeps every line the driver prints; this run does not read them back.
    if (!r->trace) sim::clear_traces();

    const double at = line_seconds(line[0].listener->samples());
    if (r->progress && at >= next_progress) {
      std::fprintf(stderr, "%s: %.0f s of %.0f s recorded\n", program, at, r->expected_s);
      next_progress += 10;
    }

    bool sources_done = true;
    for (int l = 0; l < lines; ++l) sources_done = sources_done && pc.box().source_remaining(l) == 0;
    if (sources_done) frames_after_sources += frames_per_poll;
    // Play: done once the line has carried the leading silence and every sample after it.
    const std::vector<uint8_t> &heard = line[r->play_line].played;
    while (!play.empty() && !play_lead_known && play_lead < heard.size()) {
      if (heard[play_lead] != box::kAlawSilence)
        play_lead_known = true;
      else
        ++play_lead;
    }
    if (played_out == play.size() && !play.empty()) frames_after_play += frames_per_poll;
    r->play_finished = play.empty() || (play_lead_known && play_lead >= play_silence &&
                                        heard.size() >= play_lead - play_silence + play.size() + box::kIsoPacketBytes);
    const bool play_done = r->play_finished || frames_after_play >= play_slack_frames;
    bool limit_reached = true;
    for (int l = 0; l < lines; ++l) limit_reached = limit_reached && line[l].listener->samples() >= r->limit;
    if (limit_reached || (sources_done && frames_after_sources >= drain_frames && play_done)) return true;
  }
}
