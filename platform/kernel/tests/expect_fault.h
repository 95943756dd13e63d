// Runs a block that must make the kernel report a fault, without failing the test on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/kernel.h"

namespace testkit {

// Returns the faults `body` caused (and removes them from the log).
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
  for (auto& f : faults)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace testkit
