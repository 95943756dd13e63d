// One second of streaming in both directions through each driver edition, ZQ_USB_R and ZqUsb:
// the record stream's completions and the application's reads, the play stream's completions
// and its writes to both channels. The fast clock runs the box's frames back to back
// on the host-controller thread, so the time counts every thread of the process; the stepped
// clock has the application thread run each 10-frame step itself.
//
// The editions differ where the application meets them: a ZQ_USB_R write with too little room
// answers success with 0 bytes (ZqUsb fails it), which ends the poll's writes all the same.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbPublic.h"
#include "ZqUsbR.h"
#include "box/voice_box.h"
#include "sim/kernel.h"
#include "sim/machine.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

constexpr uint64_t frames_per_second = 1000;
constexpr ULONG read_size = 4096;
constexpr ULONG write_samples = 160;  // 20 ms of one channel per write

enum class Edition { kWdm, kKmdf };

// A PC with one edition's driver, a box whose lines never run dry, a handle, both streams running.
class Streaming {
 public:
  Streaming(Edition edition, sim::ClockMode clock) {
    sim::MachineOptions o;
    o.clock = sim::ClockMode::kFast;
    machine_ = std::make_unique<sim::Machine>(o);
    if (edition == Edition::kWdm)
      machine_->install_driver(L"ZQ_USB_R", KDriverEntry);
    else
      machine_->install_driver(L"ZqUsb", DriverEntry);
    for (int line = 0; line < 2; ++line) {
      box_.set_generator(line, [line](uint64_t first, uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t((first + i) * (line + 3));
      });
    }
    ok_ = NT_SUCCESS(machine_->plug(0, &box_));
    std::vector<std::wstring> paths = machine_->interfaces(GUID_DEVINTERFACE_ZQUSB);
    ok_ = ok_ && paths.size() == 1;
    if (ok_)
      handle_ = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ok_ = ok_ && handle_ != INVALID_HANDLE_VALUE && control(ZQ_USB_R_IOCTL_START_RECORD) &&
          control(ZQ_USB_R_IOCTL_START_PLAY);
    for (int c = 0; c < 2; ++c) {
      play_[c].assign(1 + write_samples, 0x2A);
      play_[c][0] = uint8_t(c);
    }
    machine_->set_clock_mode(clock);
  }
  ~Streaming() {
    // ZQ_USB_R's stops wait for the transfers: the clock runs by itself for them.
    if (machine_->clock_mode() != sim::ClockMode::kFast) machine_->set_clock_mode(sim::ClockMode::kFast);
    if (handle_ != INVALID_HANDLE_VALUE) {
      control(ZQ_USB_R_IOCTL_STOP_RECORD);
      control(ZQ_USB_R_IOCTL_STOP_PLAY);
      CloseHandle(handle_);
    }
    machine_.reset();
    sim::clear_traces();
  }
  bool ok() const { return ok_; }
  sim::Machine& machine() { return *machine_; }

  // What an application does between two looks at the clock: everything the record FIFO holds,
  // and a write per channel while the play FIFOs take them.
  uint64_t poll() {
    uint64_t moved = 0;
    DWORD n = 0;
    do {
      n = 0;
      if (!ReadFile(handle_, buffer_, read_size, &n, nullptr)) return moved;
      moved += n;
    } while (n == read_size);
    for (int c = 0; c < 2; ++c) {
      while (WriteFile(handle_, play_[c].data(), DWORD(play_[c].size()), &n, nullptr) && n > 0) moved += n;
    }
    sim::clear_traces();  // ZqUsb traces; the trace sink would keep every line
    return moved;
  }

 private:
  bool control(ULONG code) {
    DWORD returned = 0;
    return DeviceIoControl(handle_, code, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
  }

  std::unique_ptr<sim::Machine> machine_;
  box::VoiceBox box_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool ok_ = false;
  uint8_t buffer_[read_size];
  std::vector<uint8_t> play_[2];
};

void report(benchmark::State& state, uint64_t bytes) {
  state.counters["bytes_per_s_of_audio"] = benchmark::Counter(double(bytes) / double(state.iterations()));
  state.counters["audio_s_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Frames run by themselves; the application polls until a second of frames has passed.
void FastClock(benchmark::State& state, Edition e) {
  Streaming s(e, sim::ClockMode::kFast);
  if (!s.ok()) {
    state.SkipWithError("the box did not start streaming");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint64_t end = s.machine().frame() + frames_per_second;
    while (s.machine().frame() < end) bytes += s.poll();
  }
  report(state, bytes);
}

// The application steps 10 frames at a time and polls after each step.
void SteppedClock(benchmark::State& state, Edition e) {
  Streaming s(e, sim::ClockMode::kStepped);
  if (!s.ok()) {
    state.SkipWithError("the box did not start streaming");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint64_t f = 0; f < frames_per_second; f += 10) {
      s.machine().step(10);
      bytes += s.poll();
    }
  }
  report(state, bytes);
}

void BM_OneSecondFastClockWdm(benchmark::State& state) { FastClock(state, Edition::kWdm); }
void BM_OneSecondFastClockKmdf(benchmark::State& state) { FastClock(state, Edition::kKmdf); }
void BM_OneSecondSteppedClockWdm(benchmark::State& state) { SteppedClock(state, Edition::kWdm); }
void BM_OneSecondSteppedClockKmdf(benchmark::State& state) { SteppedClock(state, Edition::kKmdf); }
BENCHMARK(BM_OneSecondFastClockWdm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OneSecondFastClockKmdf)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OneSecondSteppedClockWdm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OneSecondSteppedClockKmdf)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
