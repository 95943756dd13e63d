// Fixtures of the framework's tests: objects alone on the kernel, and the test driver on a
// machine with a virtual box plugged in. Both fail a test on any fault, leak or live object.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "box/voice_box.h"
#include "fx_test_driver.h"
#include "sim/kmdf.h"
#include "sim/machine.h"
#include "sim/test_support.h"

namespace fxtest {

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

inline bool mentions(const std::vector<std::string>& faults, const std::string& text) {
  for (auto& f : faults) {
    if (f.find(text) != std::string::npos) return true;
  }
  return false;
}

class ObjectTest : public sim::KernelTest {
 protected:
  void SetUp() override {
    sim::KernelTest::SetUp();
    sim::kmdf::clear_call_failures();
  }
  void TearDown() override {
    sim::kmdf::clear_call_failures();
    for (const std::string& o : sim::kmdf::objects_alive()) ADD_FAILURE() << "framework object alive: " << o;
    sim::KernelTest::TearDown();
  }
};

class DriverTest : public sim::MachineTest {
 protected:
  sim::MachineOptions options() const override {
    sim::MachineOptions o;
    o.clock = sim::ClockMode::kFast;
    return o;
  }
  void SetUp() override {
    reset();
    sim::kmdf::clear_call_failures();
    sim::MachineTest::SetUp();
    machine().install_driver(L"FxTest", DriverEntry);
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    handles_.clear();
    machine_.reset();
    for (const std::string& o : sim::kmdf::objects_alive()) ADD_FAILURE() << "framework object alive: " << o;
    sim::kmdf::clear_call_failures();
    sim::MachineTest::TearDown();
    reset();
  }

  void plug() { ASSERT_EQ(machine().plug(0, &box_), STATUS_SUCCESS); }

  HANDLE open(const std::wstring& name = L"") {
    std::vector<std::wstring> paths = machine().interfaces(kInterface);
    if (paths.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h =
        CreateFileW((paths[0] + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  TEST_DEVICE_CONTEXT* context() { return GetTestContext(g_device); }
  WDFUSBPIPE pipe(UCHAR index) { return WdfUsbInterfaceGetConfiguredPipe(context()->usb_interface, index, nullptr); }

  box::VoiceBox box_;
  std::vector<HANDLE> handles_;
};

}  // namespace fxtest
