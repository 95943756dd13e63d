// Diagnostic log writer. The remembered date, hour and file are process-wide and guarded by one
// lock, so lines from different channels' threads never interleave inside a line.
#include "signal_dbg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::atomic<int> dbg_enabled{0};

namespace {

constexpr int path_size = 4096;
constexpr long no_date = -1;

std::mutex log_mutex;
std::time_t (*log_clock)() = nullptr;
long dirs_date = no_date;  // date whose folders were last created
long file_date = no_date;  // date and hour of the open (or failed) log file
int file_hour = -1;

#ifdef _WIN32
HANDLE log_file = INVALID_HANDLE_VALUE;
bool log_file_open() { return log_file != INVALID_HANDLE_VALUE; }
void log_file_close() {
  if (log_file_open()) CloseHandle(log_file);
  log_file = INVALID_HANDLE_VALUE;
}
#else
int log_file = -1;
bool log_file_open() { return log_file >= 0; }
void log_file_close() {
  if (log_file_open()) close(log_file);
  log_file = -1;
}
#endif

std::time_t now() { return log_clock != nullptr ? log_clock() : std::time(nullptr); }

bool local_time(std::time_t t, std::tm *out) {
#ifdef _WIN32
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

#ifdef _WIN32

void make_log_dirs(long date) {
  char path[path_size];
  CreateDirectoryA("c:\\bug", nullptr);
  CreateDirectoryA("c:\\bug\\signal_dbg", nullptr);
  std::snprintf(path, sizeof path, "c:\\bug\\signal_dbg\\%ld", date);
  CreateDirectoryA(path, nullptr);
}

void open_log_file(long date, int hour) {
  char path[path_size];
  std::snprintf(path, sizeof path, "c:\\bug\\signal_dbg\\%ld\\%02d.txt", date, hour);
  // Appending access: every write lands at the end even when other processes write too.
  log_file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log_file_open()) SetFilePointer(log_file, 0, nullptr, FILE_END);
}

void write_log_file(const char *line, int length) {
  DWORD written = 0;
  WriteFile(log_file, line, static_cast<DWORD>(length), &written, nullptr);
}

#else

// Where the tree goes on a system without drive letters: an explicit root, else the user's
// state directory (never a shared folder such as /tmp, where others could plant links).
bool log_root(char *out, int size) {
  const char *root = std::getenv("SIGVOX_LOG_ROOT");
  int n = -1;
  if (root != nullptr && root[0] != '\0') {
    n = std::snprintf(out, size, "%s", root);
  } else if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    n = std::snprintf(out, size, "%s/sigvox", state);
  } else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    n = std::snprintf(out, size, "%s/.local/state/sigvox", home);
  }
  return n > 0 && n < size;
}

// mkdir -p: the root may be a nested path whose parents do not exist yet.
void make_dir_with_parents(char *path) {
  for (char *p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(path, 0700);
    *p = '/';
  }
  mkdir(path, 0700);
}

void make_log_dirs(long date) {
  char path[path_size];
  if (!log_root(path, sizeof path)) return;
  make_dir_with_parents(path);
  const size_t root_len = std::strlen(path);
  if (std::snprintf(path + root_len, sizeof path - root_len, "/signal_dbg") <
      static_cast<int>(sizeof path - root_len)) {
    mkdir(path, 0700);
  }
  if (std::snprintf(path + root_len, sizeof path - root_len, "/signal_dbg/%ld", date) <
      static_cast<int>(sizeof path - root_len)) {
    mkdir(path, 0700);
  }
}

void open_log_file(long date, int hour) {
  char root[path_size];
  char path[path_size];
  if (!log_root(root, sizeof root)) return;
  const int n = std::snprintf(path, sizeof path, "%s/signal_dbg/%ld/%02d.txt", root, date, hour);
  if (n <= 0 || n >= static_cast<int>(sizeof path)) return;
  // O_APPEND: each write goes to the end, so several processes can share the file.
  log_file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void write_log_file(const char *line, int length) {
  while (write(log_file, line, static_cast<size_t>(length)) < 0 && errno == EINTR) {}
}

#endif

}  // namespace

void signal_dbg_take_switch() {
#ifndef SIGVOX_RELEASE_2600  // that release has no log and never looks for the switch file
  std::FILE *f = std::fopen("signal_dbg.txt", "r");
  if (f != nullptr) std::fclose(f);
  dbg_enabled.store(f != nullptr ? 1 : 0);
#endif
}

void signal_dbg_write(int32_t channel, const char *text) {
#ifdef SIGVOX_RELEASE_2600
  return;  // no log in release 2.6.0.0, whatever the switch says
#endif
  if (dbg_enabled.load(std::memory_order_relaxed) == 0) return;
  if (text == nullptr) text = "";
  std::lock_guard<std::mutex> guard(log_mutex);

  std::tm tm{};
  if (!local_time(now(), &tm)) return;
  const long date = tm.tm_mday + 100L * tm.tm_mon + 10000L * tm.tm_year + 19000100L;

  if (date != dirs_date) {
    make_log_dirs(date);
    dirs_date = date;
  }
  if (date != file_date || tm.tm_hour != file_hour) {
    log_file_close();
    open_log_file(date, tm.tm_hour);
    // Remembered even when the open failed: lines are dropped until the hour changes.
    file_date = date;
    file_hour = tm.tm_hour;
  }
  if (!log_file_open()) return;

  char line[signal_dbg_line_size];
  int n = std::snprintf(line, sizeof line, "%02d %02d:%02d:%02d ", static_cast<int>(channel), tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  if (n < 0) return;
  const int room = signal_dbg_line_size - 3 - n;  // CR, LF and the NUL
  for (int i = 0; i < room && text[i] != '\0'; ++i) line[n++] = text[i];
  line[n++] = '\r';
  line[n++] = '\n';
  line[n] = '\0';
  write_log_file(line, n);
}

void signal_dbg_printf(int32_t channel, const char *format, ...) {
  if (dbg_enabled.load(std::memory_order_relaxed) == 0) return;
  char text[signal_dbg_line_size];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  signal_dbg_write(channel, text);
}

void signal_dbg_close_file() {
  std::lock_guard<std::mutex> guard(log_mutex);
  log_file_close();
  file_date = no_date;
  file_hour = -1;
}

void signal_dbg_set_clock(std::time_t (*clock)()) {
  std::lock_guard<std::mutex> guard(log_mutex);
  log_clock = clock;
}

void signal_dbg_forget() {
  std::lock_guard<std::mutex> guard(log_mutex);
  log_file_close();
  dirs_date = no_date;
  file_date = no_date;
  file_hour = -1;
}
