// GoogleTest glue for tests on the simulated kernel: every fault fails the running test where it
// happens, and a test that ends with a fault logged or anything alive (pool, IRPs, handles) fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/kernel.h"

namespace sim {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_faults();
    clear_traces();
    pool_fail_clear();
    set_fault_handler([](const std::string& what) { ADD_FAILURE() << "kernel fault: " << what; });
  }
  void TearDown() override {
    set_fault_handler(nullptr);
    pool_fail_clear();
    for (const std::string& f : faults()) ADD_FAILURE() << "fault logged: " << f;
    for (const std::string& l : leaks()) ADD_FAILURE() << "still alive at the end: " << l;
    clear_faults();
  }
};

}  // namespace sim

#include <memory>

#include "sim/machine.h"

namespace sim {

// A KernelTest with a machine that is shut down before the leak check.
class MachineTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<Machine>(options());
  }
  void TearDown() override {
    machine_.reset();
    KernelTest::TearDown();
  }
  virtual MachineOptions options() const { return MachineOptions(); }
  Machine& machine() { return *machine_; }

  std::unique_ptr<Machine> machine_;
};

}  // namespace sim
