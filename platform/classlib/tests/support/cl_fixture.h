// The fixture of the library's tests: a simulated machine (fast clock) with the test driver
// installed, virtual boxes to plug in, and the application's view (handles, requests). Teardown
// closes what is open, shuts the machine down and fails the test on any kernel fault, anything
// left alive, and any debugger output (the library prints nothing).
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box/voice_box.h"
#include "sim/machine.h"
#include "sim/test_support.h"
#include "test_driver.h"

namespace cltest {

constexpr ULONG kTag = sim::pool_tag("Test");

// Polls pred() every millisecond for up to `ms` real milliseconds.
inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  for (int i = 0; i < ms; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The faults `body` caused (removed from the log).
template <typename F>
std::vector<std::string> faults_of(F body) {
  sim::set_fault_handler(nullptr);
  sim::clear_faults();
  body();
  std::vector<std::string> got = sim::faults();
  sim::clear_faults();
  sim::set_fault_handler([](const std::string& what) { ADD_FAILURE() << "kernel fault: " << what; });
  return got;
}

// One application request, as the I/O manager completed it.
struct Result {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  ULONG value = 0;  // the ULONG a device-control request answered
};

class ClassLibTest : public sim::MachineTest {
 protected:
  sim::MachineOptions options() const override {
    sim::MachineOptions o;
    o.clock = sim::ClockMode::kFast;
    return o;
  }
  void SetUp() override {
    reset();
    sim::MachineTest::SetUp();
    machine().install_driver(L"ClTest", KDriverEntry);
  }
  void TearDown() override {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    for (HANDLE h : handles_) sim::io::close(h);
    handles_.clear();
    sim::pool_fail_clear();
    machine_.reset();
    for (const std::string& t : sim::traces()) ADD_FAILURE() << "debugger output: " << t;
    sim::MachineTest::TearDown();
    reset();
  }

  NTSTATUS plug(unsigned port = 0) { return machine().plug(port, &boxes_[port]); }

  PDEVICE_OBJECT fdo(unsigned port = 0) {
    PDEVICE_OBJECT pdo = machine().pdo(port);
    return pdo ? pdo->AttachedDevice : nullptr;
  }
  TestDevice* device(unsigned port = 0) { return device_of(fdo(port)); }

  // Opens by the device interface (the application's way) or by the device object's name.
  NTSTATUS open(HANDLE* h, unsigned port = 0) {
    std::vector<std::wstring> paths = machine().interfaces(kInterface);
    if (port >= paths.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return open_path(paths[port], h);
  }
  NTSTATUS open_path(const std::wstring& path, HANDLE* h) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = sim::io::create(path, GENERIC_READ | GENERIC_WRITE, h, &iosb);
    if (NT_SUCCESS(s)) keep(*h);
    return s;
  }
  void keep(HANDLE h) {
    std::lock_guard<std::mutex> l(handles_mu_);
    handles_.push_back(h);
  }
  void close(HANDLE h) {
    {
      std::lock_guard<std::mutex> l(handles_mu_);
      for (size_t i = 0; i < handles_.size(); i++) {
        if (handles_[i] == h) {
          handles_.erase(handles_.begin() + long(i));
          break;
        }
      }
    }
    sim::io::close(h);
  }

  Result ioctl(HANDLE h, ULONG code, ULONG value = 0) {
    Result r;
    IO_STATUS_BLOCK iosb{};
    ULONG out = 0;
    r.status = sim::io::device_control(h, code, &value, sizeof value, &out, sizeof out, &iosb);
    r.information = iosb.Information;
    r.value = out;
    return r;
  }

  // Runs `body` on a thread of its own (joined at teardown at the latest).
  void async(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  void join_all() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::array<box::VoiceBox, 4> boxes_;
  box::VoiceBox& box_ = boxes_[0];
  std::mutex handles_mu_;
  std::vector<HANDLE> handles_;
  std::vector<std::thread> threads_;
};

}  // namespace cltest
