// zqrec: the road of one recorded call. A simulated PC with either edition of the box driver
// (ZqUsb, KMDF, or ZQ_USB_R, WDM) and a virtual voice box whose two telephone lines carry
// recordings; the application finds the box by its interface class, starts recording, polls
// reads, splits the bytes by line, converts them from A-law to 16-bit linear, lets sigvox listen
// to each line, prints what it hears, writes each line's recording to a WAV file and stops.
// Optionally it also plays a WAV file onto one line and checks that the box received exactly
// those samples.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbR.h"
#include "audio_file.h"
#include "box/g711.h"
#include "box/voice_box.h"
#include "box/wire.h"
#include "box_app.h"
#include "call_sample.h"
#include "line_listener.h"
#include "sim/kernel.h"
#include "sim/machine.h"

extern "C" DRIVER_INITIALIZE DriverEntry; // ZqUsb; ZQ_USB_R's KDriverEntry is in ZqUsbR.h

namespace {

const char *program = "zqrec";

constexpr int lines = box::kLines;
constexpr uint64_t frames_per_poll = 10;     // 10 ms of line audio between reads
constexpr DWORD read_size = 4096;            // bytes asked for per read
constexpr DWORD play_chunk = 1600;           // play samples per write (200 ms)
constexpr uint64_t drain_frames = 100;       // after the sources end: transfers in flight and more
constexpr uint64_t play_slack_frames = 5000; // after the last write: the FIFO drains (32000 B = 4 s)

struct options {
  driver_edition driver = driver_edition::kmdf; // the driver the simulated PC loads
  std::string source[lines];   // WAV file per line, or empty for the synthesised call
  std::string out_dir = ".";
  std::string play_file;
  int play_line = 0;
  double seconds = 0;          // 0: until the recordings end
  bool realtime = false;
  bool trace = false;
  bool quiet = false;
  int progress = -1;           // -1: on long runs
};

void usage(FILE *out) {
  std::fprintf(out,
               "usage: %s [options]\n"
               "Records both lines of a virtual voice box through the box driver on a simulated\n"
               "PC and prints what sigvox hears on each: DTMF digits, call-progress tones and\n"
               "caller-ID messages, with the line and the time. Each line's recording is written\n"
               "to OUT/line0.wav and OUT/line1.wav (8000 Hz, 16-bit).\n"
               "\n"
               "  --driver kmdf|wdm the driver edition the PC loads: ZqUsb (kmdf, the default)\n"
               "                    or ZQ_USB_R (wdm)\n"
               "  --line0 FILE      what line 0 carries: an 8000 Hz mono WAV file (16-bit PCM,\n"
               "  --line1 FILE      A-law or u-law); default: a synthesised incoming call\n"
               "  --out DIR         where the recordings go (default: the current directory)\n"
               "  --seconds S       stop after S seconds (default: when both lines have ended)\n"
               "  --play FILE       also play this WAV file onto a line and check that the box\n"
               "                    received exactly its samples\n"
               "  --play-line N     the line to play onto, 0 or 1 (default 0)\n"
               "  --realtime        run the machine's frame clock in real time (default: as\n"
               "                    fast as it goes, frame by frame)\n"
               "  --progress        show progress (default: on runs longer than 30 s)\n"
               "  --no-progress     never show progress\n"
               "  --trace           copy the driver's debugger output to stderr\n"
               "  -q, --quiet       print only the summary\n"
               "  -h, --help        this text\n"
               "Exit status: 0 done, 1 the road failed (no box, a refused request, a play check\n"
               "that did not hold), 2 a bad option or file.\n",
               program);
}

int fail_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", program);
  return 2;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

bool parse_seconds(const char *v, double *out) {
  char *end = nullptr;
  errno = 0;
  const double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || errno != 0 || !(s > 0) || s > 86400) return false;
  *out = s;
  return true;
}

// 0: parsed; 1: help printed; 2: error printed.
int parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char **v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 1;
    } else if (a == "--driver") {
      if (!value(&v)) return fail_usage("--driver needs kmdf or wdm");
      if (std::strcmp(v, "kmdf") == 0) o->driver = driver_edition::kmdf;
      else if (std::strcmp(v, "wdm") == 0) o->driver = driver_edition::wdm;
      else return fail_usage(std::string("--driver: '") + v + "' is not kmdf or wdm");
    } else if (a == "--line0" || a == "--line1") {
      if (!value(&v)) return fail_usage(a + " needs a WAV file");
      o->source[a == "--line0" ? 0 : 1] = v;
    } else if (a == "--out") {
      if (!value(&v)) return fail_usage("--out needs a directory");
      o->out_dir = v;
    } else if (a == "--seconds") {
      if (!value(&v)) return fail_usage("--seconds needs a value");
      if (!parse_seconds(v, &o->seconds)) return fail_usage(std::string("--seconds: '") + v + "' is not a number of seconds above 0");
    } else if (a == "--play") {
      if (!value(&v)) return fail_usage("--play needs a WAV file");
      o->play_file = v;
    } else if (a == "--play-line") {
      if (!value(&v)) return fail_usage("--play-line needs 0 or 1");
      if (std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0) return fail_usage(std::string("--play-line: '") + v + "' is not 0 or 1");
      o->play_line = v[0] - '0';
    } else if (a == "--realtime") {
      o->realtime = true;
    } else if (a == "--progress") {
      o->progress = 1;
    } else if (a == "--no-progress") {
      o->progress = 0;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else {
      return fail_usage("unknown argument '" + a + "'");
    }
  }
  return 0;
}

// The bytes that reached a play sink must be: silence while the FIFO was still empty, the
// played samples exactly, then silence again.
// With `cut`, the run ended early: the line must have carried a leading part of the samples.
bool played_as_written(const std::vector<uint8_t> &played, const std::vector<uint8_t> &data, bool cut, size_t *lead,
                       size_t *carried, std::string *why) {
  size_t silence = 0;
  while (silence < played.size() && played[silence] == box::kAlawSilence) ++silence;
  size_t data_silence = 0;
  while (data_silence < data.size() && data[data_silence] == box::kAlawSilence) ++data_silence;
  if (data_silence == data.size()) {
    *why = "the file is all silence";
    return false;
  }
  if (silence < data_silence && cut && silence == played.size()) {
    *lead = 0;
    *carried = 0;  // the run ended within the file's own leading silence
    return true;
  }
  if (silence < data_silence) {
    *why = "the line's first sound came too early";
    return false;
  }
  *lead = silence - data_silence;
  *carried = played.size() - *lead < data.size() ? played.size() - *lead : data.size();
  if (!cut && *carried < data.size()) {
    *why = "the box received " + std::to_string(*carried) + " of " + std::to_string(data.size()) + " samples";
    return false;
  }
  for (size_t i = 0; i < *carried; ++i) {
    if (played[*lead + i] != data[i]) {
      *why = "sample " + std::to_string(i) + " differs";
      return false;
    }
  }
  for (size_t i = *lead + *carried; i < played.size(); ++i) {
    if (played[i] != box::kAlawSilence) {
      *why = "the line carried more than the file after its end";
      return false;
    }
  }
  return true;
}

// A request that may wait on the bus (the WDM edition's stop waits up to 200 ms for the stream's
// last transfer): on the stepped clock this thread steps the frames itself, so the request goes
// to a thread of its own, and frames run only while it waits with a time-out, as the bus runs on
// under a waiting request on a real PC. A request that waits for nothing steps no frame.
bool while_clock_runs(sim::Machine &machine, bool realtime, const std::function<bool()> &request) {
  if (realtime) return request();
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = request();
    done = true;
  });
  while (!done) {
    if (machine.timed_waits() > 0) machine.step(1);
    else std::this_thread::yield();
  }
  t.join();
  return ok;
}

struct line_state {
  std::unique_ptr<line_listener> listener;
  wav_writer wav;
  std::vector<int16_t> pending; // this read's samples of the line
  std::vector<uint8_t> played;  // what the box's sink received
};

} // namespace

int main(int argc, char **argv) {
  options o;
  const int parsed = parse(argc, argv, &o);
  if (parsed == 1) return 0;
  if (parsed != 0) return parsed;

  // Recordings the lines carry and the file to play.
  std::vector<int16_t> source[lines];
  std::string source_name[lines];
  std::string error;
  for (int l = 0; l < lines; ++l) {
    if (o.source[l].empty()) {
      source[l] = synthesise_call(demo_call(l));
      source_name[l] = "a synthesised incoming call";
    } else {
      if (!read_line_recording(o.source[l], &source[l], &error)) return fail_usage(error);
      source_name[l] = o.source[l];
    }
  }
  std::vector<uint8_t> play;
  if (!o.play_file.empty()) {
    std::vector<int16_t> pcm;
    if (!read_line_recording(o.play_file, &pcm, &error)) return fail_usage(error);
    play.resize(pcm.size());
    box::alaw_encode(pcm.data(), play.data(), pcm.size());
    bool audible = false;
    for (uint8_t b : play) audible = audible || b != box::kAlawSilence;
    if (!audible) return fail_usage(o.play_file + ": silent throughout, so there is nothing to check on the line");
  }
  size_t longest = 0;
  for (int l = 0; l < lines; ++l) longest = source[l].size() > longest ? source[l].size() : longest;
  const uint64_t limit = o.seconds > 0 ? static_cast<uint64_t>(o.seconds * 8000) : UINT64_MAX;
  const double expected_s = (limit != UINT64_MAX ? static_cast<double>(limit) : static_cast<double>(longest)) / 8000;
  const bool progress = o.progress == 1 || (o.progress == -1 && !o.quiet && expected_s > 30);

  line_state line[lines];
  for (int l = 0; l < lines; ++l) {
    const std::string path = o.out_dir + "/line" + std::to_string(l) + ".wav";
    if (!line[l].wav.open(path, &error)) return fail_usage(error);
  }

  // The PC, its driver, the box on port 0. The box outlives the machine, which unplugs it when
  // it shuts down.
  sim::set_trace_echo(o.trace);
  box::VoiceBox vbox;
  sim::MachineOptions mo;
  mo.clock = sim::ClockMode::kStepped;
  sim::Machine machine(mo);
  if (o.driver == driver_edition::wdm) {
    machine.install_driver(L"ZQ_USB_R", KDriverEntry);
  } else {
    machine.install_driver(L"ZqUsb", DriverEntry);
  }
  for (int l = 0; l < lines; ++l) vbox.set_linear(l, source[l]);
  const NTSTATUS plugged = machine.plug(0, &vbox);
  if (!NT_SUCCESS(plugged)) {
    char t[96];
    std::snprintf(t, sizeof t, "the box did not start (status 0x%08X)", static_cast<unsigned>(plugged));
    return fail(t);
  }
  if (o.realtime) machine.set_clock_mode(sim::ClockMode::kRealTime);

  box_app app;
  if (!app.open_first(&error)) return fail(error);
  // The version byte tells the editions apart: the application goes by it, not by what it loaded.
  uint8_t version = 0;
  if (!app.version(&version, &error)) return fail(error);
  if (app.edition() != o.driver) {
    char t[160];
    std::snprintf(t, sizeof t, "the driver answered version 0x%02X (%s), but %s was loaded", version,
                  edition_name(app.edition()), edition_name(o.driver));
    return fail(t);
  }

  if (!o.quiet) {
    std::printf("zqrec: %s (version 0x%02X), on a simulated PC, clock %s\n", edition_name(app.edition()), version,
                o.realtime ? "in real time" : "stepped as fast as it goes");
    std::printf("  box    %s\n", app.path().c_str());
    for (int l = 0; l < lines; ++l)
      std::printf("  line %d carries %s (%.2f s)\n", l, source_name[l].c_str(), source[l].size() / 8000.0);
    if (!play.empty())
      std::printf("  play   %s onto line %d (%.2f s)\n", o.play_file.c_str(), o.play_line, play.size() / 8000.0);
    std::printf("   seconds  line  family    event\n");
  }
  for (int l = 0; l < lines; ++l) {
    line[l].listener = std::make_unique<line_listener>(l, [&o](const line_event &e) {
      if (!o.quiet) std::printf("%10.3f  %4d  %-8s  %s\n", e.sample / 8000.0, e.line, e.family, e.text.c_str());
    });
    if (!line[l].listener->open(&error)) return fail(error);
  }

  if (!app.control(ZQ_USB_R_IOCTL_START_RECORD, "START_RECORD", &error)) return fail(error);
  if (!play.empty() && !app.control(ZQ_USB_R_IOCTL_START_PLAY, "START_PLAY", &error)) return fail(error);

  uint8_t bytes[read_size];
  uint64_t stream_bytes = 0; // record bytes read; even ones are line 0's
  uint64_t reads = 0;
  size_t played_out = 0;     // play samples the driver has taken
  uint64_t frames_after_sources = 0;
  uint64_t frames_after_play = 0;
  size_t play_lead = 0;          // leading silence the play line carried before the file
  bool play_lead_known = false;
  size_t play_silence = 0;       // the file's own leading silence
  bool play_finished = play.empty();
  while (play_silence < play.size() && play[play_silence] == box::kAlawSilence) ++play_silence;
  double next_progress = 10;
  bool recorded_all = false;
  while (!recorded_all) {
    // Play: keep the channel's FIFO topped up.
    while (played_out < play.size()) {
      const DWORD n = static_cast<DWORD>(play.size() - played_out < play_chunk ? play.size() - played_out : play_chunk);
      bool refused = false;
      if (!app.write_channel(static_cast<uint8_t>(o.play_line), play.data() + played_out, n, &refused, &error)) {
        if (refused) break;
        return fail(error);
      }
      played_out += n;
    }

    if (o.realtime) {
      Sleep(static_cast<DWORD>(frames_per_poll));
    } else {
      machine.step(frames_per_poll);
    }

    // Record: everything the FIFO holds, split by line.
    for (;;) {
      DWORD got = 0;
      if (!app.read(bytes, read_size, &got, &error)) return fail(error + " while recording: has the box gone?");
      ++reads;
      if (got == 0) break;
      for (int l = 0; l < lines; ++l) line[l].pending.clear();
      for (DWORD i = 0; i < got; ++i, ++stream_bytes) {
        line_state &s = line[stream_bytes & 1];
        if (s.listener->samples() + s.pending.size() < limit) s.pending.push_back(box::alaw_decode(bytes[i]));
      }
      for (int l = 0; l < lines; ++l) {
        if (line[l].pending.empty()) continue;
        if (!line[l].wav.write(line[l].pending.data(), line[l].pending.size()))
          return fail("writing " + line[l].wav.path() + " failed");
        line[l].listener->feed(line[l].pending.data(), line[l].pending.size());
      }
      if (got < read_size) break;
    }
    for (int l = 0; l < lines; ++l) {
      uint8_t sink[4096];
      size_t n;
      while ((n = vbox.take_played(l, sink, sizeof sink)) > 0) line[l].played.insert(line[l].played.end(), sink, sink + n);
    }
    // The trace sink keeps every line the driver prints; this run does not read them back.
    if (!o.trace) sim::clear_traces();

    const double at = line[0].listener->samples() / 8000.0;
    if (progress && at >= next_progress) {
      std::fprintf(stderr, "%s: %.0f s of %.0f s recorded\n", program, at, expected_s);
      next_progress += 10;
    }

    bool sources_done = true;
    for (int l = 0; l < lines; ++l) sources_done = sources_done && vbox.source_remaining(l) == 0;
    if (sources_done) frames_after_sources += frames_per_poll;
    // Play: done once the line has carried the leading silence and every sample after it.
    std::vector<uint8_t> &heard = line[o.play_line].played;
    while (!play.empty() && !play_lead_known && play_lead < heard.size()) {
      if (heard[play_lead] != box::kAlawSilence) play_lead_known = true;
      else ++play_lead;
    }
    if (played_out == play.size() && !play.empty()) frames_after_play += frames_per_poll;
    play_finished = play.empty() ||
                    (play_lead_known && play_lead >= play_silence &&
                     heard.size() >= play_lead - play_silence + play.size() + box::kIsoPacketBytes);
    const bool play_done = play_finished || frames_after_play >= play_slack_frames;
    bool limit_reached = true;
    for (int l = 0; l < lines; ++l) limit_reached = limit_reached && line[l].listener->samples() >= limit;
    recorded_all = limit_reached || (sources_done && frames_after_sources >= drain_frames && play_done);
  }

  auto stop = [&](DWORD code, const char *name) {
    return while_clock_runs(machine, o.realtime, [&] { return app.control(code, name, &error); });
  };
  if (!stop(ZQ_USB_R_IOCTL_STOP_RECORD, "STOP_RECORD")) return fail(error);
  if (!play.empty() && !stop(ZQ_USB_R_IOCTL_STOP_PLAY, "STOP_PLAY")) return fail(error);

  int status = 0;
  for (int l = 0; l < lines; ++l) {
    line[l].listener->finish();
    if (!line[l].wav.close(&error)) return fail(error);
  }
  for (int l = 0; l < lines; ++l) {
    const line_listener &li = *line[l].listener;
    std::printf("line %d: %.2f s recorded to %s; digits \"%s\"; %d tone result%s; %d caller-ID message%s\n", l,
                li.samples() / 8000.0, line[l].wav.path().c_str(), li.digits().c_str(), li.tone_results(),
                li.tone_results() == 1 ? "" : "s", li.callerid_messages(), li.callerid_messages() == 1 ? "" : "s");
  }
  std::printf("driver: %" PRIu64 " record bytes in %" PRIu64 " reads\n", stream_bytes, reads);

  if (!play.empty()) {
    size_t lead = 0;
    size_t carried = 0;
    std::string why;
    const bool cut = !play_finished;
    const std::vector<uint8_t> &got = line[o.play_line].played;
    const std::vector<uint8_t> &other = line[1 - o.play_line].played;
    bool other_quiet = true;
    for (uint8_t b : other) other_quiet = other_quiet && b == box::kAlawSilence;
    if (played_as_written(got, play, cut, &lead, &carried, &why) && other_quiet) {
      if (cut) {
        std::printf("play: the box received the first %zu of the %zu samples on line %d exactly (the run ended first), "
                    "after %.3f s of silence; line %d stayed silent\n",
                    carried, play.size(), o.play_line, lead / 8000.0, 1 - o.play_line);
      } else {
        std::printf("play: the box received the %zu samples on line %d exactly, after %.3f s of silence; line %d stayed silent\n",
                    play.size(), o.play_line, lead / 8000.0, 1 - o.play_line);
      }
    } else {
      std::printf("play: FAILED: %s\n", other_quiet ? why.c_str() : "the other line carried sound");
      status = 1;
    }
  }
  for (int l = 0; l < lines; ++l) line[l].listener.reset();
  app.close();
  return status;
}
