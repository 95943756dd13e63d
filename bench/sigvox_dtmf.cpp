// dtmf_rcv per 102-sample block: samples per second, and how many channels one core keeps up
// with in real time (samples per second / 8000).
#include <benchmark/benchmark.h>

#include <vector>

#include "sigvox.h"
#include "synth.h"

namespace {

constexpr int block = 102;

std::vector<int16_t> recording(const char *what) {
  synth::track t;
  const std::string kind = what;
  if (kind == "silence") {
    t.silence(2000);
  } else if (kind == "digit") {
    synth::dtmf_key key;
    key.on_ms = 2000;
    t.dtmf('5', key);
  } else if (kind == "noise") {
    t.silence(2000).mix_noise(synth::dbm0_to_amplitude(-15), 99);
  } else {  // a held digit over dial tone: the pre-filter runs on every block
    synth::dtmf_key key;
    key.on_ms = 2000;
    t.dtmf('5', key).mix_tone(450, synth::dbm0_to_amplitude(-8));
  }
  std::vector<int16_t> pcm = t.pcm();
  pcm.resize(pcm.size() / block * block);
  return pcm;
}

void dtmf_rcv_on(benchmark::State &state, const char *what, int32_t type) {
  const std::vector<int16_t> pcm = recording(what);
  dtmf_open(nullptr);
  int32_t handle = 0;
  dtmf_channel_open(nullptr, &handle);
  dtmf_sensitive(handle, type);
  size_t at = 0;
  char digits[129];
  for (auto _ : state) {
    benchmark::DoNotOptimize(dtmf_rcv(handle, pcm.data() + at, block));
    at += block;
    if (at == pcm.size()) {
      at = 0;
      dtmf_get(handle, digits, 128);
    }
  }
  dtmf_close(nullptr);
  const double samples = static_cast<double>(state.iterations()) * block;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["channels_rt"] = benchmark::Counter(samples / 8000.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(dtmf_rcv_on, silence, "silence", 1);
BENCHMARK_CAPTURE(dtmf_rcv_on, digit, "digit", 1);
BENCHMARK_CAPTURE(dtmf_rcv_on, digit_two_block, "digit", 2);
BENCHMARK_CAPTURE(dtmf_rcv_on, noise, "noise", 1);
BENCHMARK_CAPTURE(dtmf_rcv_on, digit_over_dial_tone, "dial", 1);
