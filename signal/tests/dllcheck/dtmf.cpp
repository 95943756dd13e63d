// DTMF rows of the export table, and a digit synthesised, fed in blocks and read back.
#include <cstdio>
#include <cstring>
#include <vector>

#include "dllcheck.h"
#include "sigvox.h"
#include "synth.h"

namespace {

// Dials synthesised digits into the loaded DLL under two detector settings and compares what is
// heard with what was sent. dtmf_rcv returns the number of digits waiting, so run_digits calls
// dtmf_get only after a positive result and joins the pieces into one string. The static
// initialiser at the end registers the family before main runs.
const dll_export dtmf_exports[] = {
    {"dtmf_open", 6},           {"dtmf_channel_open", 7}, {"dtmf_rcv", 8},        {"dtmf_get", 9},
    {"dtmf_channel_close", 10}, {"dtmf_close", 11},       {"dtmf_sensitive", 12},
};

// Feeds the track in 102-sample blocks and collects what dtmf_get hands out.
bool run_digits(HMODULE dll, int32_t type, const char *digits, const char *expected) {
  auto open = dll_function<decltype(&dtmf_open)>(dll, "dtmf_open");
  auto channel_open = dll_function<decltype(&dtmf_channel_open)>(dll, "dtmf_channel_open");
  auto rcv = dll_function<decltype(&dtmf_rcv)>(dll, "dtmf_rcv");
  auto get = dll_function<decltype(&dtmf_get)>(dll, "dtmf_get");
  auto sensitive = dll_function<decltype(&dtmf_sensitive)>(dll, "dtmf_sensitive");
  auto channel_close = dll_function<decltype(&dtmf_channel_close)>(dll, "dtmf_channel_close");
  auto close = dll_function<decltype(&dtmf_close)>(dll, "dtmf_close");

  synth::track t;
  synth::dtmf_key key;
  // 80 ms is 640 samples at 8000 Hz, a little over six blocks of 102, so each key fills several
  // whole blocks.
  key.on_ms = 80;
  t.silence(100).dial(digits, key, 100);
  const std::vector<int16_t> pcm = t.pcm();

  int32_t handle = -1;
  if (open(nullptr) != 1 || channel_open(nullptr, &handle) != 1 || handle != SIGVOX_DTMF_BASE) {
    std::printf("dtmf: open failed (handle %d)\n", handle);
    return false;
  }
  // The type is set before the first block so that the whole track is judged under it.
  if (sensitive(handle, type) != 1 || rcv(handle + SIGVOX_CHANNELS, pcm.data(), 102) != -1) {
    std::printf("dtmf: sensitive or range check failed\n");
    return false;
  }
  char got[64] = {};
  size_t got_len = 0;
  for (size_t at = 0; at + 102 <= pcm.size(); at += 102) {
    if (rcv(handle, pcm.data() + at, 102) > 0) {
      char buffer[16];
      const int32_t n = get(handle, buffer, 15);
      // Strictly less keeps the last zero of got as the terminator for strcmp: with 62 held, one
      // more digit fits and two do not.
      if (n > 0 && got_len + n < sizeof got) {
        std::memcpy(got + got_len, buffer, n);
        got_len += n;
      }
    }
  }
  const bool closed = channel_close(handle) == 1;
  close(nullptr);
  if (!closed || std::strcmp(got, expected) != 0) {
    std::printf("dtmf: type %d heard \"%s\", expected \"%s\"\n", type, got, expected);
    return false;
  }
  return true;
}

// Type 1 selects burst validation and type 2 two-block validation; the second run is skipped if
// the first fails.
bool dtmf_round_trip(HMODULE dll) { return run_digits(dll, 1, "5", "5") && run_digits(dll, 2, "19#", "19#"); }

const dll_family dtmf_family_check = {"dtmf", dtmf_exports, sizeof dtmf_exports / sizeof dtmf_exports[0],
                                      dtmf_round_trip};
[[maybe_unused]] const int registered = dllcheck_register(&dtmf_family_check);

}  // namespace
