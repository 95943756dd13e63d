// DTMF digits: 102-sample blocks into one DTMF channel, each reported digit as an event.
#include <cstdlib>
#include <cstring>

#include "scan_module.h"

namespace {

// Feeds a line to the library in blocks of 102 samples and turns each digit it gives back into an
// event. parse_option() settles the sensitivity before the run, open() starts the family, and
// open_line() then makes a channel whose handle the dtmf_line owns. feed() and finish() both go
// through block(), which also collects the digits that summary() and reported() draw on.
constexpr size_t dtmf_block = 102;
constexpr int flush_blocks = 4;  // silence after the end, so a final key press is reported

int32_t sensitivity_type = 1;  // set by the options, before any line opens

class dtmf_line final : public scan_line {
 public:
  dtmf_line(const sigvox_api &api, int32_t handle) : api_(api), handle_(handle) {}
  ~dtmf_line() override {
    if (handle_ >= 0) api_.dtmf_channel_close(handle_);
  }

  void feed(const int16_t *samples, size_t count, uint64_t at, scan_events *out) override {
    feeder_.feed(samples, count, at, [&](const int16_t *b, uint64_t s) { block(b, s, out); });
  }

  void finish(uint64_t total, scan_events *out) override {
    feeder_.flush([&](const int16_t *b, uint64_t s) { block(b, s, out); });
    const int16_t quiet[dtmf_block] = {};
    // Rounds up to the end of the block that flush() padded: a total of 1000 gives 1020, as the
    // last partial block began at 918. Digits found in the silence can therefore be stamped past
    // the end of the recording.
    uint64_t at = (total + dtmf_block - 1) / dtmf_block * dtmf_block;
    for (int i = 0; i < flush_blocks; ++i, at += dtmf_block) block(quiet, at, out);
    api_.dtmf_channel_close(handle_);
    // Keeps the destructor from closing the channel a second time.
    handle_ = -1;
  }

  std::string summary() const override { return "dtmf digits: " + heard_; }
  uint64_t reported() const override { return heard_.size(); }

 private:
  void block(const int16_t *samples, uint64_t start, scan_events *out) {
    if (api_.dtmf_rcv(handle_, samples, static_cast<int32_t>(dtmf_block)) <= 0) return;
    char digits[129];
    const int32_t n = api_.dtmf_get(handle_, digits, 128);
    for (int32_t i = 0; i < n; ++i) {
      scan_event e;
      // All digits fetched after one block share one time, the end of that block.
      e.sample = start + dtmf_block;
      e.family = "dtmf";
      e.text.emplace_back(1, digits[i]);
      e.fields["digit"] = std::string(1, digits[i]);
      e.mark = std::string(1, digits[i]);
      out->push_back(std::move(e));
      heard_ += digits[i];
    }
  }

  const sigvox_api &api_;
  int32_t handle_;
  block_feeder feeder_{dtmf_block};
  std::string heard_;
};

int parse_option(int argc, char **argv, int i, std::string *error) {
  if (std::strcmp(argv[i], "--dtmf-type") != 0) return 0;
  if (i + 1 >= argc) {
    *error = "--dtmf-type needs a value: 0, 1, 2 or 3";
    return -1;
  }
  const char *v = argv[i + 1];
  // The length test comes first, so that an empty value or one such as "12" is refused.
  if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '3') {
    *error = std::string("--dtmf-type: '") + v + "' is not 0, 1, 2 or 3";
    return -1;
  }
  sensitivity_type = v[0] - '0';
  return 2;
}

bool open(const sigvox_api &api, std::string *) {
  api.dtmf_open(nullptr);
  return true;
}

void close(const sigvox_api &api) { api.dtmf_close(nullptr); }

std::unique_ptr<scan_line> open_line(const sigvox_api &api, std::string *error) {
  int32_t handle = -1;
  const int32_t rc = api.dtmf_channel_open(nullptr, &handle);
  if (rc != 1) {
    *error = "cannot open a DTMF channel (" + std::to_string(rc) + ")";
    return nullptr;
  }
  api.dtmf_sensitive(handle, sensitivity_type);
  // From here on the dtmf_line is responsible for closing the handle.
  return std::make_unique<dtmf_line>(api, handle);
}

const scan_module dtmf_module = {
    "dtmf",
    "  --dtmf-type N     DTMF sensitivity type: 0 strict, 1 default, 2 and 3 more sensitive\n"
    "                    (2 and 3 report a digit as soon as two blocks agree)\n",
    "digits",
    {"digit"},
    parse_option,
    open,
    close,
    open_line};

// The initialiser does the registering during static initialisation, after dtmf_module above it
// has been built; the value itself is not used.
[[maybe_unused]] const int registered = scan_register(&dtmf_module);

}  // namespace
