// zqrec: the road of one recorded call. A simulated PC with either edition of the box driver
// (ZqUsb, KMDF, or ZQ_USB_R, WDM) and a virtual voice box whose two telephone lines carry
// recordings; the application finds the box by its interface class, starts recording, polls
// reads, splits the bytes by line, converts them from A-law to 16-bit linear, lets sigvox listen
// to each line, prints what it hears, writes each line's recording to a WAV file and stops.
// Optionally it also plays a WAV file onto one line and checks that the box received exactly
// those samples.
//
// The rooms: options.cpp (the command line), simulated_pc.cpp (machine, box, clock),
// recorder.cpp (the loop of polls), play_check.cpp (what the play line carried), box_app.cpp
// (the application's side of the driver), line_listener.cpp (sigvox on one line).
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZqUsbIoctl.h"
#include "audio_file.h"
#include "box/g711.h"
#include "box/wire.h"
#include "box_app.h"
#include "call_sample.h"
#include "line_listener.h"
#include "options.h"
#include "play_check.h"
#include "recorder.h"
#include "simulated_pc.h"

namespace {

// What each line carries and what is played; 2 with the message printed when a file is bad.
int load_inputs(const options &o, std::vector<int16_t> (&source)[lines], std::string (&source_name)[lines],
                std::vector<uint8_t> *play) {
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
  if (o.play_file.empty()) return 0;
  std::vector<int16_t> pcm;
  if (!read_line_recording(o.play_file, &pcm, &error)) return fail_usage(error);
  play->resize(pcm.size());
  box::alaw_encode(pcm.data(), play->data(), pcm.size());
  bool audible = false;
  for (uint8_t b : *play) audible = audible || b != box::kAlawSilence;
  if (!audible) return fail_usage(o.play_file + ": silent throughout, so there is nothing to check on the line");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  const int parsed = parse(argc, argv, &o);
  if (parsed == 1) return 0;
  if (parsed != 0) return parsed;

  std::vector<int16_t> source[lines];
  std::string source_name[lines];
  recording r;
  if (const int bad = load_inputs(o, source, source_name, &r.play)) return bad;
  size_t longest = 0;
  for (int l = 0; l < lines; ++l) longest = source[l].size() > longest ? source[l].size() : longest;
  r.limit = o.seconds > 0 ? static_cast<uint64_t>(o.seconds * line_rate) : UINT64_MAX;
  r.expected_s = line_seconds(r.limit != UINT64_MAX ? r.limit : longest);
  r.progress = o.progress == 1 || (o.progress == -1 && !o.quiet && r.expected_s > 30);
  r.play_line = o.play_line;
  r.trace = o.trace;

  std::string error;
  line_state line[lines];
  for (int l = 0; l < lines; ++l) {
    const std::string path = o.out_dir + "/line" + std::to_string(l) + ".wav";
    if (!line[l].wav.open(path, &error)) return fail_usage(error);
  }

  simulated_pc pc(o.driver, o.trace);
  if (!pc.plug(source, o.realtime, &error)) return fail(error);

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
      std::printf("  line %d carries %s (%.2f s)\n", l, source_name[l].c_str(), line_seconds(source[l].size()));
    if (!r.play.empty())
      std::printf("  play   %s onto line %d (%.2f s)\n", o.play_file.c_str(), o.play_line, line_seconds(r.play.size()));
    std::printf("   seconds  line  family    event\n");
  }
  for (int l = 0; l < lines; ++l) {
    line[l].listener = std::make_unique<line_listener>(l, [&o](const line_event &e) {
      if (!o.quiet) std::printf("%10.3f  %4d  %-8s  %s\n", line_seconds(e.sample), e.line, e.family, e.text.c_str());
    });
    if (!line[l].listener->open(&error)) return fail(error);
  }

  if (!app.control(ZQ_USB_R_IOCTL_START_RECORD, "START_RECORD", &error)) return fail(error);
  if (!r.play.empty() && !app.control(ZQ_USB_R_IOCTL_START_PLAY, "START_PLAY", &error)) return fail(error);
  if (!record_lines(pc, app, line, &r, &error)) return fail(error);
  auto stop = [&](DWORD code, const char *name) {
    return pc.while_clock_runs([&] { return app.control(code, name, &error); });
  };
  if (!stop(ZQ_USB_R_IOCTL_STOP_RECORD, "STOP_RECORD")) return fail(error);
  if (!r.play.empty() && !stop(ZQ_USB_R_IOCTL_STOP_PLAY, "STOP_PLAY")) return fail(error);

  for (int l = 0; l < lines; ++l) {
    line[l].listener->finish();
    if (!line[l].wav.close(&error)) return fail(error);
  }
  for (int l = 0; l < lines; ++l) {
    const line_listener &li = *line[l].listener;
    std::printf("line %d: %.2f s recorded to %s; digits \"%s\"; %d tone result%s; %d caller-ID message%s\n", l,
                line_seconds(li.samples()), line[l].wav.path().c_str(), li.digits().c_str(), li.tone_results(),
                li.tone_results() == 1 ? "" : "s", li.callerid_messages(), li.callerid_messages() == 1 ? "" : "s");
  }
  std::printf("driver: %" PRIu64 " record bytes in %" PRIu64 " reads\n", r.stream_bytes, r.reads);

  int status = 0;
  if (!r.play.empty() &&
      !report_play(line[o.play_line].played, line[1 - o.play_line].played, r.play, o.play_line, !r.play_finished))
    status = 1;
  for (int l = 0; l < lines; ++l) line[l].listener.reset();
  app.close();
  return status;
}
