// DTMF digits: 102-sample blocks into one DTMF channel, each reported digit as an event.
#include <cstdlib>
#include <cstring>

#include "scan_module.h"
#include "sigvox.h"

namespace {

constexpr size_t dtmf_block = 102;
constexpr int flush_blocks = 4; // silence after the end, so a final key press is reported

int32_t sensitivity_type = 1;
int32_t handle = -1;
block_feeder feeder(dtmf_block);
std::string heard;

int parse_option(int argc, char **argv, int i, std::string *error) {
  if (std::strcmp(argv[i], "--dtmf-type") != 0) return 0;
  if (i + 1 >= argc) {
    *error = "--dtmf-type needs a value: 0, 1, 2 or 3";
    return -1;
  }
  const char *v = argv[i + 1];
  if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '3') {
    *error = std::string("--dtmf-type: '") + v + "' is not 0, 1, 2 or 3";
    return -1;
  }
  sensitivity_type = v[0] - '0';
  return 2;
}

bool open(std::string *error) {
  dtmf_open(nullptr);
  const int32_t rc = dtmf_channel_open(nullptr, &handle);
  if (rc != 1) {
    *error = "cannot open a DTMF channel (" + std::to_string(rc) + ")";
    return false;
  }
  dtmf_sensitive(handle, sensitivity_type);
  return true;
}

void on_block(const int16_t *block, uint64_t start) {
  if (dtmf_rcv(handle, block, static_cast<int32_t>(dtmf_block)) <= 0) return;
  char digits[129];
  const int32_t n = dtmf_get(handle, digits, 128);
  for (int32_t i = 0; i < n; ++i) {
    const char event[2] = {digits[i], '\0'};
    scan_event("dtmf", start + dtmf_block, event);
    heard += digits[i];
  }
}

void feed(const int16_t *samples, size_t count, uint64_t at) { feeder.feed(samples, count, at, on_block); }

void finish(uint64_t total) {
  feeder.flush(on_block);
  const int16_t quiet[dtmf_block] = {};
  uint64_t at = (total + dtmf_block - 1) / dtmf_block * dtmf_block;
  for (int i = 0; i < flush_blocks; ++i, at += dtmf_block) on_block(quiet, at);
  dtmf_channel_close(handle);
  dtmf_close(nullptr);
  std::printf("dtmf digits: %s\n", heard.c_str());
}

const scan_module dtmf_module = {
    "dtmf",
    "  --dtmf-type N     DTMF sensitivity type: 0 strict, 1 default, 2 and 3 more sensitive\n"
    "                    (2 and 3 report a digit as soon as two blocks agree)\n",
    parse_option, open, feed, finish};

[[maybe_unused]] const int registered = scan_register(&dtmf_module);

} // namespace
