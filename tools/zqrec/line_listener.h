// What sigvox hears on one telephone line: the line's samples go block by block into a DTMF,
// a tone and a caller-ID channel of their own, and every digit, tone result and caller-ID
// message comes back as an event stamped with the line's sample time.
#ifndef ZQREC_LINE_LISTENER_H
#define ZQREC_LINE_LISTENER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sigvox.h"

struct line_event {
  int line;
  uint64_t sample;     // end of the block that produced it, in line samples (8000 per second)
  const char *family;  // "dtmf", "tone", "callerid"
  std::string text;
};

class line_listener {
 public:
  using sink = std::function<void(const line_event &)>;

  static constexpr size_t dtmf_block = 102;      // the DTMF detector's block
  static constexpr size_t tone_block = 160;      // 20 ms per tone call
  static constexpr size_t callerid_block = 128;  // the caller-ID receiver's block

  line_listener(int line, sink on_event);
  ~line_listener();
  line_listener(const line_listener &) = delete;
  line_listener &operator=(const line_listener &) = delete;

  // Opens the three channels; false with *error set when one cannot be opened.
  bool open(std::string *error);
  void feed(const int16_t *samples, size_t count);
  // End of the recording: a little silence so that what is pending can complete, then closes.
  void finish();

  uint64_t samples() const { return samples_; }
  const std::string &digits() const { return digits_; }
  int tone_results() const { return tone_results_; }
  int callerid_messages() const { return callerid_messages_; }

 private:
  void dtmf_block_done();
  void tone_block_done();
  void callerid_block_done();
  void emit(uint64_t sample, const char *family, std::string text);

  int line_;
  sink on_event_;
  int32_t dtmf_ = -1;
  int32_t tone_ = -1;
  int32_t callerid_ = -1;
  uint8_t callerid_buffer_[256] = {};  // lent to the caller-ID channel while it is open
  uint8_t callerid_count_ = 0;         // byte 255 after the previous message

  int16_t dtmf_pending_[dtmf_block] = {};
  int16_t tone_pending_[tone_block] = {};
  int16_t callerid_pending_[callerid_block] = {};
  size_t dtmf_fill_ = 0;
  size_t tone_fill_ = 0;
  size_t callerid_fill_ = 0;
  uint64_t samples_ = 0;

  std::string digits_;
  int tone_results_ = 0;
  int callerid_messages_ = 0;
};

// What a tone result means on a telephone line.
const char *tone_meaning(int32_t result);

#endif
