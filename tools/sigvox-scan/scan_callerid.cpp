// Caller ID: 128-sample blocks into one caller-ID channel. Each received message is printed as
// the bytes the library stored and, as an application would read them, the fields of the two
// common layouts (single data message 0x04, multiple data message 0x80) with the checksum.
#include <cstdio>
#include <string>

#include "callerid_fields.h"
#include "scan_module.h"

namespace {

constexpr size_t callerid_block = 128;
constexpr int flush_blocks = 4;  // silence after the end, so a final message can complete

class callerid_line final : public scan_line {
 public:
  explicit callerid_line(const sigvox_api &api) : api_(api) {}
  ~callerid_line() override {
    if (handle_ >= 0) api_.callerid_channel_close(handle_);
  }

  // The buffer is lent to the library until the channel closes: it lives in this object.
  bool open(std::string *error) {
    const int32_t rc = api_.callerid_channel_open(nullptr, 0, buffer_, &handle_);
    if (rc != 1) {
      handle_ = -1;
      *error = "cannot open a caller-ID channel (" + std::to_string(rc) + ")";
      return false;
    }
    return true;
  }

  void feed(const int16_t *samples, size_t count, uint64_t at, scan_events *out) override {
    feeder_.feed(samples, count, at, [&](const int16_t *b, uint64_t s) { block(b, s, out); });
  }

  void finish(uint64_t total, scan_events *out) override {
    feeder_.flush([&](const int16_t *b, uint64_t s) { block(b, s, out); });
    const int16_t quiet[callerid_block] = {};
    uint64_t at = (total + callerid_block - 1) / callerid_block * callerid_block;
    for (int i = 0; i < flush_blocks; ++i, at += callerid_block) block(quiet, at, out);
    api_.callerid_channel_close(handle_);
    handle_ = -1;
  }

  std::string summary() const override { return "callerid messages: " + std::to_string(messages_); }
  uint64_t reported() const override { return messages_; }

 private:
  void block(const int16_t *samples, uint64_t start, scan_events *out) {
    if (api_.callerid_rcv(handle_, samples, static_cast<int32_t>(callerid_block)) != 1) return;
    ++messages_;
    // Byte 255 counts the stored bytes since the channel open.
    int stored = static_cast<uint8_t>(buffer_[255] - last_count_);
    if (stored > callerid_stored_max) stored = callerid_stored_max;
    last_count_ = buffer_[255];
    std::string bytes;
    for (int i = 0; i < stored; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", buffer_[i]);
      bytes += hex;
    }
    scan_event e;
    e.sample = start + callerid_block;
    e.family = "callerid";
    e.text.push_back(stored ? "message " + bytes : "message");
    e.text.push_back(callerid_fields(buffer_, stored));
    const callerid_decoded d = callerid_decode(buffer_, stored);
    for (const auto &f : d.fields) e.fields[f.first] = f.second;
    if (d.checksum >= 0) e.fields["checksum_ok"] = d.checksum == 1;
    e.fields["bytes"] = bytes;
    e.mark = "CID";
    out->push_back(std::move(e));
  }

  const sigvox_api &api_;
  int32_t handle_ = -1;
  uint8_t buffer_[256] = {};
  uint8_t last_count_ = 0;  // byte 255 after the previous message
  uint64_t messages_ = 0;
  block_feeder feeder_{callerid_block};
};

int parse_option(int, char **, int, std::string *) { return 0; }

bool open(const sigvox_api &api, std::string *) {
  api.callerid_open(nullptr);
  return true;
}

void close(const sigvox_api &api) { api.callerid_close(nullptr); }

std::unique_ptr<scan_line> open_line(const sigvox_api &api, std::string *error) {
  auto line = std::make_unique<callerid_line>(api);
  if (!line->open(error)) return nullptr;
  return line;
}

const scan_module callerid_module = {
    "callerid",
    "",
    "caller-ID messages",
    {"layout", "date", "number", "number_absent", "name", "name_absent", "checksum_ok", "bytes", "problem"},
    parse_option,
    open,
    close,
    open_line};

[[maybe_unused]] const int registered = scan_register(&callerid_module);

}  // namespace
