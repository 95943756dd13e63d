// Tone rows of the export table, and a busy cadence and a single burst synthesised, fed in
// 160-sample calls through the standard-call exports and classified.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dllcheck.h"
#include "sigvox.h"
#include "synth.h"

namespace {

const dll_export tone_exports[] = {
    {"tone_open", 13},          {"tone_channel_open", 14}, {"tone_rcv", 15},
    {"tone_channel_close", 16}, {"tone_close", 17},        {"tone_info_set", 18},
};

constexpr int32_t block = 160;

struct tone_api {
  decltype(&tone_open) open;
  decltype(&tone_channel_open) channel_open;
  decltype(&tone_rcv) rcv;
  decltype(&tone_channel_close) channel_close;
  decltype(&tone_close) close;
  decltype(&tone_info_set) info_set;
};

// The results of each call, as "call:result" for the nonzero ones.
std::string classify(const tone_api &api, int32_t handle, const std::vector<int16_t> &pcm) {
  std::string out;
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    const int32_t r = api.rcv(handle, pcm.data() + at, block);
    if (r != 0) out += std::to_string(at / block) + ":" + std::to_string(r) + " ";
  }
  return out;
}

bool expect(const char *what, const std::string &got, const char *want) {
  if (got == want) return true;
  std::printf("tone: %s gave \"%s\", expected \"%s\"\n", what, got.c_str(), want);
  return false;
}

bool tone_round_trip(HMODULE dll) {
  const tone_api api = {
      dll_function<decltype(&tone_open)>(dll, "tone_open"),
      dll_function<decltype(&tone_channel_open)>(dll, "tone_channel_open"),
      dll_function<decltype(&tone_rcv)>(dll, "tone_rcv"),
      dll_function<decltype(&tone_channel_close)>(dll, "tone_channel_close"),
      dll_function<decltype(&tone_close)>(dll, "tone_close"),
      dll_function<decltype(&tone_info_set)>(dll, "tone_info_set"),
  };

  int32_t handle = -1;
  if (api.open(nullptr) != 1 || api.channel_open(nullptr, &handle) != 1 || handle != SIGVOX_TONE_BASE) {
    std::printf("tone: open failed (handle %d)\n", handle);
    return false;
  }
  const int16_t quiet[block] = {};
  const tone_params defaults = {3000, 750, 220, 2, 2500, 800, 2, 200, 75};
  if (api.rcv(SIGVOX_TONE_BASE - 1, quiet, block) != -1 ||
      api.rcv(SIGVOX_TONE_BASE + SIGVOX_CHANNELS, quiet, block) != -1 || api.rcv(handle + 1, quiet, block) != -2 ||
      api.info_set(handle + 1, &defaults) != -2) {
    std::printf("tone: handle checks failed\n");
    return false;
  }

  // Busy tone, 450 Hz 500 ms on and off after 3 s of quiet: the cycle from the third burst on.
  synth::track busy;
  busy.silence(3000);
  for (int i = 0; i < 4; ++i) busy.tone(450, 1000, 500).silence(500);
  bool ok = expect("busy cadence", classify(api, handle, busy.pcm()), "250:2 275:2 325:2 ");

  // Parameters set on the slot survive a close and reopen: with single_max at 300 ms a 260 ms
  // burst is a single burst. Release 2.6.0.0 gives the reopened channel the defaults again, so
  // there the burst is too long for one.
  tone_params wide = defaults;
  wide.single_max = 300;
  int32_t again = -1;
  if (api.info_set(handle, &wide) != 1 || api.channel_close(handle) != 1 || api.channel_open(nullptr, &again) != 1 ||
      again != handle) {
    std::printf("tone: parameter set or reopen failed\n");
    ok = false;
  }
  synth::track burst;
  burst.silence(500).tone(400, 1000, 260).silence(500);
#ifdef SIGVOX_RELEASE_2600
  ok = expect("260 ms burst", classify(api, again, burst.pcm()), "") && ok;
#else
  ok = expect("260 ms burst", classify(api, again, burst.pcm()), "38:5 ") && ok;
#endif

  // A long tone: once, at 3000 ms.
  synth::track held;
  held.silence(100).tone(400, 1000, 3500);
  ok = expect("long tone", classify(api, again, held.pcm()), "154:1 ") && ok;

  const bool closed = api.channel_close(again) == 1;
  api.close(nullptr);
  if (api.channel_open(nullptr, &again) != -1) {
    std::printf("tone: channel open after tone_close was not refused\n");
    ok = false;
  }
  return ok && closed;
}

const dll_family tone_family_check = {"tone", tone_exports, sizeof tone_exports / sizeof tone_exports[0],
                                      tone_round_trip};
[[maybe_unused]] const int registered = dllcheck_register(&tone_family_check);

}  // namespace
