// Call-progress tones: the stream in calls of one block length (160 samples unless chosen)
// into one tone channel, each result as an event with its meaning.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scan_module.h"
#include "sigvox.h"

namespace {

constexpr size_t default_block = 160; // 20 ms
constexpr size_t least_block = 8;     // 1 ms: shorter calls count no time at all
constexpr size_t most_block = 8000;   // 1 s

size_t block = default_block;
int32_t handle = -1;
int16_t pending[most_block];
size_t pending_count = 0;
uint64_t pending_start = 0;
int counts[6] = {}; // by result

const char *meaning(int32_t result) {
  switch (result) {
  case 1: return "1 long tone";
  case 2: return "2 cadence";
  case 4: return "4 bursts";
  case 5: return "5 single burst";
  default: return "unknown result";
  }
}

int parse_option(int argc, char **argv, int i, std::string *error) {
  if (std::strcmp(argv[i], "--tone-block") != 0) return 0;
  if (i + 1 >= argc) {
    *error = "--tone-block needs a value: samples per call, 8 to 8000";
    return -1;
  }
  const char *v = argv[i + 1];
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || errno != 0 || n < static_cast<long>(least_block) ||
      n > static_cast<long>(most_block)) {
    *error = std::string("--tone-block: '") + v + "' is not a number of samples from 8 to 8000";
    return -1;
  }
  block = static_cast<size_t>(n);
  return 2;
}

bool open(std::string *error) {
  tone_open(nullptr);
  const int32_t rc = tone_channel_open(nullptr, &handle);
  if (rc != 1) {
    *error = "cannot open a tone channel (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

// One call; a result is stamped with the end of the samples that produced it.
void call(const int16_t *samples, size_t count, uint64_t start) {
  const int32_t r = tone_rcv(handle, samples, static_cast<int32_t>(count));
  if (r <= 0) return;
  if (r < 6) counts[r] += 1;
  scan_event("tone", start + count, meaning(r));
}

void feed(const int16_t *samples, size_t count, uint64_t at) {
  for (size_t i = 0; i < count; ++i) {
    if (pending_count == 0) pending_start = at + i;
    pending[pending_count++] = samples[i];
    if (pending_count == block) {
      call(pending, pending_count, pending_start);
      pending_count = 0;
    }
  }
}

void finish(uint64_t) {
  // The recording's last samples as one shorter call: tone_rcv takes any length.
  if (pending_count > 0) call(pending, pending_count, pending_start);
  pending_count = 0;
  tone_channel_close(handle);
  tone_close(nullptr);
  std::printf("tone results: %d (long tone %d, cadence %d, bursts %d, single burst %d)\n",
              counts[1] + counts[2] + counts[4] + counts[5], counts[1], counts[2], counts[4],
              counts[5]);
}

const scan_module tone_module = {
    "tone",
    "  --tone-block N    samples per tone call, 8 to 8000 (default 160, 20 ms); blocks of\n"
    "                    fewer than about 120 samples may miss tones\n",
    parse_option, open, feed, finish};

[[maybe_unused]] const int registered = scan_register(&tone_module);

} // namespace
