// callerid_rcv per 128-sample block, on a caller-ID transmission and on silence: samples per
// second, and how many channels one core keeps up with in real time (samples per second / 8000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fsk.h"
#include "sigvox.h"

namespace {

constexpr int block = 128;

std::vector<int16_t> recording(bool message) {
  synth::fsk_modulator m(synth::bell202, 4000);
  if (message) {
    m.transmission(synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}}));
  }
  m.silence(message ? 256 : 8000);
  std::vector<int16_t> pcm = m.pcm();
  pcm.resize(pcm.size() / block * block);
  return pcm;
}

// The recording over and over; on the message each pass holds one complete message.
void callerid_rcv_on(benchmark::State &state, bool message) {
  const std::vector<int16_t> pcm = recording(message);
  uint8_t buffer[256];
  callerid_open(nullptr);
  int32_t handle = 0;
  callerid_channel_open(nullptr, 0, buffer, &handle);
  size_t at = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    messages += callerid_rcv(handle, pcm.data() + at, block);
    at += block;
    if (at == pcm.size()) at = 0;
  }
  callerid_close(nullptr);
  const double samples = static_cast<double>(state.iterations()) * block;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["channels_rt"] = benchmark::Counter(samples / 8000.0, benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages);
}

}  // namespace

BENCHMARK_CAPTURE(callerid_rcv_on, message, true);
BENCHMARK_CAPTURE(callerid_rcv_on, silence, false);
