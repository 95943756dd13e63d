// Each sigvox detector fed a long stream (seconds of line audio) made of segments the input
// chooses: full-scale squares, DC, alternating extremes, noise, silence, keypad pairs,
// call-progress tones, FSK, sweeps and raw samples, in the block sizes an application uses and
// in others, with the detector's settings (DTMF validation type, tone timing record) from the
// input and the diagnostic log on. Results are checked against the interface as they come.
#include <sigvox.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "signals.h"
#include "sigvox_log.h"

namespace {

using zqfuzz::Input;

[[noreturn]] void broken(const char* what, long value) {
  std::fprintf(stderr, "sigvox contract broken: %s (%ld)\n", what, value);
  std::abort();
}

void feed_dtmf(Input& in, const std::vector<int16_t>& stream) {
  int32_t h = -1;
  if (dtmf_channel_open(nullptr, &h) != 1) broken("dtmf_channel_open", h);
  if (dtmf_sensitive(h, in.range(-1, 4)) != 1) broken("dtmf_sensitive", 0);
  const bool odd_blocks = in.byte() % 4 == 0;
  char digits[129];
  for (size_t at = 0; at < stream.size();) {
    size_t n = odd_blocks ? 1 + in.byte() % 300 : 102;
    if (n > stream.size() - at) n = stream.size() - at;
    std::unique_ptr<int16_t[]> block(new int16_t[n]);  // exactly the count given
    std::memcpy(block.get(), stream.data() + at, n * sizeof(int16_t));
    const int32_t waiting = dtmf_rcv(h, block.get(), int32_t(n));
    if (waiting < 0 || waiting > 128) broken("dtmf_rcv", waiting);
    if (waiting > 100 || in.byte() % 32 == 0) {
      const int32_t got = dtmf_get(h, digits, 128);
      if (got < 0 || got > waiting || digits[got] != '\0') broken("dtmf_get", got);
    }
    at += n;
  }
  if (dtmf_channel_close(h) != 1) broken("dtmf_channel_close", h);
}

void feed_tone(Input& in, const std::vector<int16_t>& stream) {
  int32_t h = -1;
  if (tone_channel_open(nullptr, &h) != 1) broken("tone_channel_open", h);
  if (in.flag()) {
    std::unique_ptr<tone_params> p(new tone_params);
    std::vector<uint8_t> b = in.bytes(sizeof(tone_params));
    b.resize(sizeof(tone_params), 0);
    std::memcpy(p.get(), b.data(), sizeof(tone_params));
    if (tone_info_set(h, p.get()) != 1) broken("tone_info_set", 0);
  }
  for (size_t at = 0; at < stream.size();) {
    size_t n = in.byte() % 8 == 0 ? 0 : 1 + in.u16() % 2000;
    if (n > stream.size() - at) n = stream.size() - at;
    std::unique_ptr<int16_t[]> block(new int16_t[n ? n : 1]);
    if (n) std::memcpy(block.get(), stream.data() + at, n * sizeof(int16_t));
    const int32_t r = tone_rcv(h, block.get(), int32_t(n));
    if (!(r == 0 || r == 1 || r == 2 || r == 4 || r == 5)) broken("tone_rcv", r);
    at += n;
    if (n == 0 && in.empty()) at = stream.size();
  }
  if (tone_channel_close(h) != 1) broken("tone_channel_close", h);
}

void feed_callerid(Input& in, const std::vector<int16_t>& stream) {
  std::unique_ptr<uint8_t[]> message(new uint8_t[256]);
  std::memset(message.get(), 0xA5, 256);
  int32_t h = -1;
  if (callerid_channel_open(nullptr, 0, message.get(), &h) != 1) broken("callerid_channel_open", h);
  const bool odd_blocks = in.byte() % 4 == 0;
  for (size_t at = 0; at < stream.size();) {
    size_t n = odd_blocks ? 1 + in.u16() % 1000 : 128;
    if (n > stream.size() - at) n = stream.size() - at;
    std::unique_ptr<int16_t[]> block(new int16_t[n]);
    std::memcpy(block.get(), stream.data() + at, n * sizeof(int16_t));
    const int32_t r = callerid_rcv(h, block.get(), int32_t(n));
    if (r != 0 && r != 1) broken("callerid_rcv", r);
    at += n;
  }
  if (callerid_channel_close(h) != 1) broken("callerid_channel_close", h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::absolute_paths(argc, argv);
  zqfuzz::switch_sigvox_log_on();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::trim_sigvox_log();
  Input in(data, size);
  const uint8_t which = in.byte() % 4;  // DTMF, tone, caller ID, or all three on one stream
  // Up to about 2 seconds, or (one input in four) up to about 8.
  const bool long_stream = in.byte() % 4 == 0;
  const size_t total = 800 + size_t(in.u16() % (long_stream ? 16384 : 4096)) * 4;
  const std::vector<int16_t> stream = zqfuzz::signal_stream(in, total, 1 + in.u16() % 6000);
  dtmf_open(nullptr);
  tone_open(nullptr);
  callerid_open(nullptr);
  if (which == 0 || which == 3) feed_dtmf(in, stream);
  if (which == 1 || which == 3) feed_tone(in, stream);
  if (which == 2 || which == 3) feed_callerid(in, stream);
  dtmf_close(nullptr);
  tone_close(nullptr);
  callerid_close(nullptr);
  return 0;
}
