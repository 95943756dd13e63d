// One detector family of sigvox-scan. Each family's file fills in a scan_module and registers
// it; main reads the audio and hands every module the whole stream.
#ifndef SIGVOX_SCAN_MODULE_H
#define SIGVOX_SCAN_MODULE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr double scan_rate = 8000.0; // Hz

struct scan_module {
  const char *name;  // as printed in each event line and chosen with --only
  const char *usage; // option lines for --help
  // Looks at argv[i]; returns how many arguments it took (0: not this module's), or -1 with
  // *error set.
  int (*parse_option)(int argc, char **argv, int i, std::string *error);
  // Opens the family and a channel; false with *error set when it cannot.
  bool (*open)(std::string *error);
  // The next samples of the stream; the first one is sample number `at` of the recording.
  void (*feed)(const int16_t *samples, size_t count, uint64_t at);
  // End of the recording: flush what is pending, print a summary line, close.
  void (*finish)(uint64_t total_samples);
};

int scan_register(const scan_module *module);

// Prints one event: seconds from the start, the module's name, the event.
void scan_event(const char *module, uint64_t sample, const char *event);

// Cuts the stream into the fixed blocks that a family's receive call takes; the last partial
// block can be completed with silence.
class block_feeder {
public:
  explicit block_feeder(size_t block) : block_(block) { pending_.reserve(block); }
  template <typename Fn>
  void feed(const int16_t *samples, size_t count, uint64_t at, Fn &&on_block) {
    for (size_t i = 0; i < count; ++i) {
      if (pending_.empty()) start_ = at + i;
      pending_.push_back(samples[i]);
      if (pending_.size() == block_) {
        on_block(pending_.data(), start_);
        pending_.clear();
      }
    }
  }
  template <typename Fn>
  void flush(Fn &&on_block) {
    if (pending_.empty()) return;
    pending_.resize(block_, 0);
    on_block(pending_.data(), start_);
    pending_.clear();
  }
  size_t block() const { return block_; }

private:
  size_t block_;
  uint64_t start_ = 0;
  std::vector<int16_t> pending_;
};

#endif
