// One detector family of sigvox-scan. Each family's file fills in a scan_module and registers
// it. The family is opened once for a whole run; every line of every recording then gets its
// own scan_line (one library channel), fed that line's whole stream at 8000 Hz. Lines of
// different recordings run in different threads at once, so a scan_line keeps all its state
// in itself and reports its events into the list it is given.
#ifndef SIGVOX_SCAN_MODULE_H
#define SIGVOX_SCAN_MODULE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sigvox_api.h"

constexpr double scan_rate = 8000.0;  // Hz

// One event that a family reports on a line.
struct scan_event {
  uint64_t sample = 0;            // sample of the line at which it was reported
  const char *family = "";        // the module's name
  std::vector<std::string> text;  // as the text output prints it, one entry per printed line
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // strings, numbers, booleans
  std::string mark;                                                  // its label on a plot
};
using scan_events = std::vector<scan_event>;

class scan_line {
 public:
  virtual ~scan_line() = default;
  // The next samples of the line; the first one is sample number `at`.
  virtual void feed(const int16_t *samples, size_t count, uint64_t at, scan_events *out) = 0;
  // End of the line: what is still pending is reported, and the channel closed.
  virtual void finish(uint64_t total_samples, scan_events *out) = 0;
  // The family's closing line of the text output, and its count for a batch's summary.
  virtual std::string summary() const = 0;
  virtual uint64_t reported() const = 0;
};

struct scan_module {
  const char *name;                   // as printed in each event line and chosen with --only
  const char *usage;                  // option lines for --help
  const char *counted;                // what reported() counts, for a batch's summary
  std::vector<const char *> columns;  // the event fields that get a CSV column, in order
  // Looks at argv[i]; returns how many arguments it took (0: not this module's), or -1 with
  // *error set. Runs before any scan starts.
  int (*parse_option)(int argc, char **argv, int i, std::string *error);
  // The family's open and close, once per run.
  bool (*open)(const sigvox_api &api, std::string *error);
  void (*close)(const sigvox_api &api);
  // A channel for one line; null with *error set when the library refuses one.
  std::unique_ptr<scan_line> (*open_line)(const sigvox_api &api, std::string *error);
};

int scan_register(const scan_module *module);
// The registered families, in registration order.
const std::vector<const scan_module *> &scan_modules();

// Cuts the stream into the fixed blocks that a family's receive call takes; the last partial
// block can be completed with silence.
class block_feeder {
 public:
  explicit block_feeder(size_t block) : block_(block) { pending_.reserve(block); }
  template <typename Fn>
  void feed(const int16_t *samples, size_t count, uint64_t at, Fn &&on_block) {
    size_t i = 0;
    while (i < count) {
      if (pending_.empty() && count - i >= block_) {
        on_block(samples + i, at + i);  // a whole block in place
        i += block_;
        continue;
      }
      if (pending_.empty()) start_ = at + i;
      const size_t take = std::min(block_ - pending_.size(), count - i);
      pending_.insert(pending_.end(), samples + i, samples + i + take);
      i += take;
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
