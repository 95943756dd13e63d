// Caller ID: 128-sample blocks into one caller-ID channel. Each received message is printed as
// the bytes the library stored and, as an application would read them, the fields of the two
// common layouts (single data message 0x04, multiple data message 0x80) with the checksum.
#include <cstdio>
#include <string>

#include "callerid_fields.h"
#include "scan_module.h"
#include "sigvox.h"

namespace {

constexpr size_t callerid_block = 128;
constexpr int flush_blocks = 4; // silence after the end, so a final message can complete

int32_t handle = -1;
uint8_t buffer[256];
uint8_t last_count = 0; // byte 255 after the previous message
int messages = 0;
block_feeder feeder(callerid_block);

int parse_option(int, char **, int, std::string *) { return 0; }

bool open(std::string *error) {
  callerid_open(nullptr);
  const int32_t rc = callerid_channel_open(nullptr, 0, buffer, &handle);
  if (rc != 1) {
    *error = "cannot open a caller-ID channel (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

void on_block(const int16_t *block, uint64_t start) {
  if (callerid_rcv(handle, block, static_cast<int32_t>(callerid_block)) != 1) return;
  ++messages;
  // Byte 255 counts the stored bytes since the channel open.
  int stored = static_cast<uint8_t>(buffer[255] - last_count);
  if (stored > callerid_stored_max) stored = callerid_stored_max;
  last_count = buffer[255];
  std::string bytes = "message";
  for (int i = 0; i < stored; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", buffer[i]);
    bytes += hex;
  }
  scan_event("callerid", start + callerid_block, bytes.c_str());
  scan_event("callerid", start + callerid_block, callerid_fields(buffer, stored).c_str());
}

void feed(const int16_t *samples, size_t count, uint64_t at) { feeder.feed(samples, count, at, on_block); }

void finish(uint64_t total) {
  feeder.flush(on_block);
  const int16_t quiet[callerid_block] = {};
  uint64_t at = (total + callerid_block - 1) / callerid_block * callerid_block;
  for (int i = 0; i < flush_blocks; ++i, at += callerid_block) on_block(quiet, at);
  callerid_channel_close(handle);
  callerid_close(nullptr);
  std::printf("callerid messages: %d\n", messages);
}

const scan_module callerid_module = {"callerid", "", parse_option, open, feed, finish};

[[maybe_unused]] const int registered = scan_register(&callerid_module);

} // namespace
