// Request round trips through the two editions' drivers on the simulated machine: GET_VERSION
// from an application through ZQ_USB_R's request gate (held-queue check, outstanding count,
// power check) and through ZqUsb's framework queue, and PnP stop/start cycles (query, stop,
// start with its configuration select) of each. Nothing here moves frames: GET_VERSION is
// answered by the driver itself, and a start's URBs are answered on the host controller's thread.
#include <benchmark/benchmark.h>

#include <windows.h>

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

enum class Edition { kWdm, kKmdf };

// A machine with one edition's driver and one started box.
class Bench {
 public:
  explicit Bench(Edition e) {
    sim::MachineOptions o;
    o.clock = sim::ClockMode::kFast;
    machine_ = std::make_unique<sim::Machine>(o);
    if (e == Edition::kWdm)
      machine_->install_driver(L"ZQ_USB_R", KDriverEntry);
    else
      machine_->install_driver(L"ZqUsb", DriverEntry);
    ok_ = NT_SUCCESS(machine_->plug(0, &box_));
  }
  ~Bench() {
    close();
    machine_.reset();
    sim::clear_traces();
  }
  bool ok() const { return ok_; }
  sim::Machine& machine() { return *machine_; }
  bool open() {
    std::vector<std::wstring> paths = machine_->interfaces(GUID_DEVINTERFACE_ZQUSB);
    if (paths.size() != 1) return false;
    handle_ = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
  }
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  UCHAR version() {
    UCHAR v = 0;
    DWORD n = 0;
    DeviceIoControl(handle_, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1, &n, nullptr);
    return v;
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
  box::VoiceBox box_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool ok_ = false;
};

void RoundTrips(benchmark::State& state, Edition e, UCHAR expected) {
  Bench b(e);
  if (!b.ok() || !b.open() || b.version() != expected) {
    state.SkipWithError("the driver did not answer GET_VERSION");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.version());
    // ZqUsb traces each request; the trace sink would keep every line.
    if ((++n & 1023) == 0) sim::clear_traces();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetVersionWdm(benchmark::State& state) { RoundTrips(state, Edition::kWdm, ZQ_USB_R_WDM_VERSION); }
void BM_GetVersionKmdf(benchmark::State& state) { RoundTrips(state, Edition::kKmdf, ZQ_USB_R_KMDF_VERSION); }
BENCHMARK(BM_GetVersionWdm)->UseRealTime();
BENCHMARK(BM_GetVersionKmdf)->UseRealTime();

void StopStart(benchmark::State& state, Edition e) {
  Bench b(e);
  if (!b.ok()) {
    state.SkipWithError("the box did not start");
    return;
  }
  for (auto _ : state) {
    if (!NT_SUCCESS(b.machine().stop_and_restart(0))) {
      state.SkipWithError("a stop/start cycle failed");
      return;
    }
    sim::clear_traces();
  }
  state.counters["cycles_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StopStartWdm(benchmark::State& state) { StopStart(state, Edition::kWdm); }
void BM_StopStartKmdf(benchmark::State& state) { StopStart(state, Edition::kKmdf); }
BENCHMARK(BM_StopStartWdm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StopStartKmdf)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
