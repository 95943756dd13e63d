// Call-progress tones: the stream in calls of one block length (160 samples unless chosen)
// into one tone channel, each result as an event with its meaning.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scan_module.h"

namespace {

// Passes a line to the library in calls of a chosen length and records each positive result as an
// event. The length is one setting for the whole run, fixed by parse_option() before open_line()
// creates a channel. feed() gathers samples across chunk borders until a call is full, finish()
// sends the shorter rest, and both use call(), which stamps the event and counts it for summary()
// and reported().
constexpr size_t default_block = 160;  // 20 ms
constexpr size_t least_block = 8;      // 1 ms: shorter calls count no time at all
constexpr size_t most_block = 8000;    // 1 s

// Must not change while a line is open: feed() subtracts the pending count from it in unsigned
// arithmetic, which would wrap if the block became smaller than what is pending.
size_t block = default_block;  // set by the options, before any line opens

const char *meaning(int32_t result) {
  switch (result) {
  case 1:
    return "long tone";
  case 2:
    return "cadence";
  case 4:
    return "bursts";
  case 5:
    return "single burst";
  default:
    return "unknown result";
  }
}

class tone_line final : public scan_line {
 public:
  tone_line(const sigvox_api &api, int32_t handle) : api_(api), handle_(handle) { pending_.reserve(block); }
  ~tone_line() override {
    if (handle_ >= 0) api_.tone_channel_close(handle_);
  }

  void feed(const int16_t *samples, size_t count, uint64_t at, scan_events *out) override {
    size_t i = 0;
    // With blocks of 160, a first chunk of 400 gives calls at 0 and 160 and leaves 80 samples
    // pending from 320. The next chunk first supplies the missing 80, so that call starts at 320,
    // and whole blocks are again used in place from 480.
    while (i < count) {
      if (pending_.empty() && count - i >= block) {
        call(samples + i, block, at + i, out);
        i += block;
        continue;
      }
      if (pending_.empty()) pending_start_ = at + i;
      const size_t take = std::min(block - pending_.size(), count - i);
      pending_.insert(pending_.end(), samples + i, samples + i + take);
      i += take;
      if (pending_.size() == block) {
        call(pending_.data(), block, pending_start_, out);
        pending_.clear();
      }
    }
  }

  // No silence is added here, so the last possible event lies at the end of the recording. An
  // empty rest makes no call.
  void finish(uint64_t, scan_events *out) override {
    // The recording's last samples as one shorter call: tone_rcv takes any length.
    if (!pending_.empty()) call(pending_.data(), pending_.size(), pending_start_, out);
    pending_.clear();
    api_.tone_channel_close(handle_);
    handle_ = -1;
  }

  std::string summary() const override {
    return "tone results: " + std::to_string(reported()) + " (long tone " + std::to_string(counts_[1]) + ", cadence " +
           std::to_string(counts_[2]) + ", bursts " + std::to_string(counts_[4]) + ", single burst " +
           std::to_string(counts_[5]) + ")";
  }
  // Adds up just the four results that meaning() has words for, so the total agrees with the parts
  // that summary() prints.
  uint64_t reported() const override { return counts_[1] + counts_[2] + counts_[4] + counts_[5]; }

 private:
  // One call; a result is stamped with the end of the samples that produced it.
  void call(const int16_t *samples, size_t count, uint64_t start, scan_events *out) {
    const int32_t r = api_.tone_rcv(handle_, samples, static_cast<int32_t>(count));
    if (r <= 0) return;
    // Guards the array of six; a higher result still becomes an event.
    if (r < 6) counts_[r] += 1;
    scan_event e;
    e.sample = start + count;
    e.family = "tone";
    e.text.push_back(std::to_string(r) + " " + meaning(r));
    e.fields["result"] = r;
    e.fields["meaning"] = meaning(r);
    e.mark = "T" + std::to_string(r);
    out->push_back(std::move(e));
  }

  const sigvox_api &api_;
  int32_t handle_;
  std::vector<int16_t> pending_;
  uint64_t pending_start_ = 0;
  uint64_t counts_[6] = {};  // by result
};

int parse_option(int argc, char **argv, int i, std::string *error) {
  if (std::strcmp(argv[i], "--tone-block") != 0) return 0;
  if (i + 1 >= argc) {
    *error = "--tone-block needs a value: samples per call, 8 to 8000";
    return -1;
  }
  const char *v = argv[i + 1];
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this one's.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // An empty value leaves end at v, and "160x" leaves it at the x; both are refused, as is a
  // number outside the range.
  if (end == v || *end != '\0' || errno != 0 || n < static_cast<long>(least_block) ||
      n > static_cast<long>(most_block)) {
    *error = std::string("--tone-block: '") + v + "' is not a number of samples from 8 to 8000";
    return -1;
  }
  block = static_cast<size_t>(n);
  return 2;
}

bool open(const sigvox_api &api, std::string *) {
  api.tone_open(nullptr);
  return true;
}

void close(const sigvox_api &api) { api.tone_close(nullptr); }

std::unique_ptr<scan_line> open_line(const sigvox_api &api, std::string *error) {
  int32_t handle = -1;
  const int32_t rc = api.tone_channel_open(nullptr, &handle);
  if (rc != 1) {
    *error = "cannot open a tone channel (" + std::to_string(rc) + ")";
    return nullptr;
  }
  return std::make_unique<tone_line>(api, handle);
}

const scan_module tone_module = {
    "tone",
    "  --tone-block N    samples per tone call, 8 to 8000 (default 160, 20 ms); blocks of\n"
    "                    fewer than about 120 samples may miss tones\n",
    "tone results",
    {"result", "meaning"},
    parse_option,
    open,
    close,
    open_line};

[[maybe_unused]] const int registered = scan_register(&tone_module);

}  // namespace
