// Scanning recordings: every line of one recording through the chosen families, and a batch of
// recordings over several threads with the results handed on in the batch's order.
#ifndef SIGVOX_SCAN_SCANNER_H
#define SIGVOX_SCAN_SCANNER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scan_module.h"

struct scan_options {
  const sigvox_api *api = &sigvox_linked();
  std::vector<const scan_module *> families;  // opened by the caller (scan_families_open)
  int channel = 0;                            // 1-based; 0 scans every channel
  bool level = false;                         // keep each line's level for a plot
  std::string plot;                           // when set: where pictures go (see plot_name)
};

constexpr size_t level_block = 160;  // samples per level value: 20 ms

struct line_result {
  int channel = 0;                     // 1-based
  scan_events events;                  // in time order, families in their order at equal times
  std::vector<std::string> summaries;  // the families' closing lines
  std::vector<uint64_t> reported;      // the families' counts
  uint64_t samples = 0;                // at 8000 Hz
  std::vector<float> level_db;         // dB below a full-scale sine, one per level_block samples
};

struct file_result {
  std::string path;
  std::string error;  // empty when the recording was read and scanned to its end
  int rate = 0;
  int channels = 0;
  std::string format;
  double seconds = 0;  // length of the recording
  std::vector<line_result> lines;
  std::string plot;  // picture written for it
};

// The library has 32 channels per family; every line being scanned holds one of each. A
// scan takes as many as its lines need before opening them, and waits while others hold them.
class line_slots {
 public:
  explicit line_slots(int count = SIGVOX_CHANNELS) : free_(count), count_(count) {}
  int count() const { return count_; }
  void take(int n);
  void give(int n);

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  int free_;
  int count_;
};

// Opens (and closes) the chosen families once for all scans of a run.
bool scan_families_open(const scan_options &options, std::string *error);
void scan_families_close(const scan_options &options);

// One recording, the index-th of a batch of `count` (for the picture's name).
file_result scan_file(const std::string &path, const scan_options &options, line_slots *slots, size_t index = 0,
                      size_t count = 1);

struct batch_progress {
  size_t done = 0;  // recordings finished
  size_t count = 0;
  double seconds = 0;  // audio scanned in those
};

// Scans `paths` on `jobs` threads. deliver() gets each result in the order of `paths`, in the
// calling thread; tick() is called there now and then while results are awaited.
void scan_batch(const std::vector<std::string> &paths, const scan_options &options, unsigned jobs,
                const std::function<void(size_t, file_result &)> &deliver,
                const std::function<void(const batch_progress &)> &tick = nullptr);

#endif
