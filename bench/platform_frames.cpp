// How many 1 ms frames one machine runs per second of real time with a (fake) box streaming
// isochronous IN and OUT, four transfers of ten packets each way, resubmitted from their
// completion routines: in the fast clock mode and when a test steps the clock.
#include <benchmark/benchmark.h>

#include <thread>

#include "fake_function.h"
#include "sim/machine.h"
#include "streamer.h"
#include "test_driver.h"

namespace {

struct Rig {
  explicit Rig(sim::ClockMode mode) : machine(options(mode)) {
    machine.plug(0, &fn);
    pdo = machine.pdo(0);
    testkit::select_configuration(pdo, &out, &in, nullptr);
    streamer = std::make_unique<testkit::Streamer>(pdo, in, out);
    streamer->start();
    machine.settle();
  }
  ~Rig() {
    if (machine.clock_mode() == sim::ClockMode::kStepped) machine.set_clock_mode(sim::ClockMode::kFast);
    streamer->stop_and_wait();
    streamer.reset();
  }
  static sim::MachineOptions options(sim::ClockMode mode) {
    sim::MachineOptions o;
    o.clock = mode;
    return o;
  }
  testkit::FakeFunction fn;
  sim::Machine machine;
  PDEVICE_OBJECT pdo = nullptr;
  USBD_PIPE_HANDLE in = nullptr, out = nullptr;
  std::unique_ptr<testkit::Streamer> streamer;
};

constexpr uint64_t kFrames = 1000;

void BM_FastClockStreamingBothWays(benchmark::State& state) {
  Rig rig(sim::ClockMode::kFast);
  uint8_t sink[4096];
  for (auto _ : state) {
    uint64_t target = rig.machine.frame() + kFrames;
    while (rig.machine.frame() < target) {
      rig.streamer->read(sink, sizeof sink);
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kFrames));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FastClockStreamingBothWays)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SteppedClockStreamingBothWays(benchmark::State& state) {
  Rig rig(sim::ClockMode::kStepped);
  uint8_t sink[4096];
  for (auto _ : state) {
    rig.machine.step(kFrames);
    rig.streamer->read(sink, sizeof sink);
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SteppedClockStreamingBothWays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
