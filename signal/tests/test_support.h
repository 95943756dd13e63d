// Shared by the sigvox test programs: a scratch folder that is also the current directory (the
// log switch lives there), a fixed log clock, and reading the log tree back.
#ifndef SIGVOX_TEST_SUPPORT_H
#define SIGVOX_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signal_dbg.h"

namespace test_support {

namespace fs = std::filesystem;

// Local time as the log writer reads it.
inline std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

inline std::time_t fixed_now = 0;
inline std::time_t fixed_clock() { return fixed_now; }

inline std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of a log file without their CR LF.
inline std::vector<std::string> log_lines(const fs::path &p) {
  std::vector<std::string> lines;
  const std::string text = read_file(p);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Each test runs in a folder of its own, with the log root inside it and the clock fixed.
class scratch_dir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sigvox-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    root_ = dir_ / "root";
    setenv("SIGVOX_LOG_ROOT", root_.c_str(), 1);
    fixed_now = local_time(2026, 12, 30, 9, 15, 30);
    signal_dbg_set_clock(fixed_clock);
    signal_dbg_forget();
    dbg_enabled.store(0);
  }
  void TearDown() override {
    signal_dbg_forget();
    signal_dbg_set_clock(nullptr);
    dbg_enabled.store(0);
    unsetenv("SIGVOX_LOG_ROOT");
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void switch_log_on() { std::ofstream(dir_ / "signal_dbg.txt") << "\n"; }
  fs::path hour_file(const char *date, const char *hour) const {
    return root_ / "signal_dbg" / date / (std::string(hour) + ".txt");
  }
  fs::path dir_, old_cwd_, root_;
};

}  // namespace test_support

#endif
