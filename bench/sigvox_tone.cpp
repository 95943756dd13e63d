// tone_rcv per 160-sample block: samples per second, and how many channels one core keeps up
// with in real time (samples per second / 8000).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sigvox.h"
#include "synth.h"

namespace {

constexpr int block = 160;

std::vector<int16_t> recording(const std::string &kind) {
  synth::track t;
  if (kind == "silence") {
    t.silence(2000);
  } else if (kind == "tone") {  // one held tone: the long-tone path
    t.tone(400, synth::dbm0_to_amplitude(-10), 2000);
  } else if (kind == "busy") {  // 350 ms on and off: burst ends and the timing tests
    for (int i = 0; i < 3; ++i) t.tone(450, synth::dbm0_to_amplitude(-10), 350).silence(350);
  } else {  // line noise: no tone, every block judged
    t.silence(2000).mix_noise(synth::dbm0_to_amplitude(-15), 7);
  }
  std::vector<int16_t> pcm = t.pcm();
  pcm.resize(pcm.size() / block * block);
  return pcm;
}

void tone_rcv_on(benchmark::State &state, const char *what) {
  const std::vector<int16_t> pcm = recording(what);
  tone_open(nullptr);
  int32_t handle = 0;
  tone_channel_open(nullptr, &handle);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tone_rcv(handle, pcm.data() + at, block));
    at += block;
    if (at == pcm.size()) at = 0;
  }
  tone_close(nullptr);
  const double samples = static_cast<double>(state.iterations()) * block;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["channels_rt"] = benchmark::Counter(samples / 8000.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(tone_rcv_on, silence, "silence");
BENCHMARK_CAPTURE(tone_rcv_on, tone, "tone");
BENCHMARK_CAPTURE(tone_rcv_on, busy, "busy");
BENCHMARK_CAPTURE(tone_rcv_on, noise, "noise");
