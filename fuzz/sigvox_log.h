// The sigvox targets run with the library's diagnostic log on: a private working folder that
// holds the switch file, the log root inside it, and the log files cut back to nothing every so
// often so that a long run does not fill the disk; the folder goes at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zqfuzz {

// The working folder changes, so the paths the fuzzer was given (corpus folders, inputs, the
// artifact prefix) are made absolute first.
inline void absolute_paths(int* argc, char*** argv) {
  static std::vector<std::string> kept;
  kept.reserve(size_t(*argc));
  for (int i = 1; i < *argc; i++) {
    std::string a = (*argv)[i];
    std::string prefix;
    if (a[0] == '-') {
      const size_t eq = a.find('=');
      const std::string flag = a.substr(0, eq);
      if (eq == std::string::npos || (flag != "-artifact_prefix" && flag != "-exact_artifact_path" && flag != "-dict"))
        continue;
      prefix = a.substr(0, eq + 1);
      a = a.substr(eq + 1);
    }
    if (a.empty() || a[0] == '/') continue;
    std::error_code ec;
    const bool dir_like = a.back() == '/';
    std::string abs = std::filesystem::absolute(a, ec).string();
    if (ec) continue;
    if (dir_like && abs.back() != '/') abs += '/';
    kept.push_back(prefix + abs);
    (*argv)[i] = kept.back().data();
  }
}

inline void switch_sigvox_log_on() {
  // In memory where the machine has it: the log is written at every block.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  const char* base = tmp && tmp[0] ? tmp : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string dir = std::string(base) + "/sigvox-fuzz-XXXXXX";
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
