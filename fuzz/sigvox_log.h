// The sigvox targets run with the library's diagnostic log on: a private working folder that
// holds the switch file, the log root inside it, and the log files cut back to nothing every so
// often so that a long run does not fill the disk; the folder goes at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zqfuzz {

inline void switch_sigvox_log_on() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/sigvox-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
    std::perror("sigvox fuzz: working folder");
    std::abort();
  }
  std::FILE* f = std::fopen("signal_dbg.txt", "w");
  if (f == nullptr) {
    std::perror("sigvox fuzz: signal_dbg.txt");
    std::abort();
  }
  std::fclose(f);
  setenv("SIGVOX_LOG_ROOT", (dir + "/log").c_str(), 1);
  static std::string folder;
  folder = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
}

// Before each input the log files shrink to nothing (the library appends where they end).
inline void trim_sigvox_log() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("log", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) std::filesystem::resize_file(it->path(), 0, ec);
  }
}

}  // namespace zqfuzz
