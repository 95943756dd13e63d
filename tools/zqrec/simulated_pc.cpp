#include "simulated_pc.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "ZqUsbR.h"
#include "sim/kernel.h"

extern "C" DRIVER_INITIALIZE DriverEntry;  // ZqUsb; ZQ_USB_R's KDriverEntry is in ZqUsbR.h

namespace {

bool echo_traces(bool trace) {
  sim::set_trace_echo(trace);
  return trace;
}

sim::MachineOptions stepped_machine() {
  sim::MachineOptions mo;
  mo.clock = sim::ClockMode::kStepped;
  return mo;
}

}  // namespace

simulated_pc::simulated_pc(driver_edition driver, bool trace)
    : trace_(echo_traces(trace)), machine_(stepped_machine()) {
  if (driver == driver_edition::wdm) {
    machine_.install_driver(L"ZQ_USB_R", KDriverEntry);
  } else {
    machine_.install_driver(L"ZqUsb", DriverEntry);
  }
}

bool simulated_pc::plug(const std::vector<int16_t> (&source)[lines], bool realtime, std::string *error) {
  for (int l = 0; l < lines; ++l) vbox_.set_linear(l, source[l]);
  const NTSTATUS plugged = machine_.plug(0, &vbox_);
  if (!NT_SUCCESS(plugged)) {
    char t[96];
    std::snprintf(t, sizeof t, "the box did not start (status 0x%08X)", static_cast<unsigned>(plugged));
    *error = t;
    return false;
  }
  realtime_ = realtime;
  if (realtime_) machine_.set_clock_mode(sim::ClockMode::kRealTime);
  return true;
}

void simulated_pc::wait_frames(uint64_t frames) {
  if (realtime_) {
    Sleep(static_cast<DWORD>(frames));
  } else {
    machine_.step(frames);
  }
}

bool simulated_pc::while_clock_runs(const std::function<bool()> &request) {
  if (realtime_) return request();
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = request();
    done = true;
  });
  while (!done) {
    if (machine_.timed_waits() > 0)
      machine_.step(1);
    else
      std::this_thread::yield();
  }
  t.join();
  return ok;
}
