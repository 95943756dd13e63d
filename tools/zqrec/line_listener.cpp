/*
 * Cuts one line's sample stream into the block sizes of three sigvox detectors and turns their
 * results into events. Each sample is copied into three pending buffers, and whichever fills up is
 * handed to its detector at once. The listeners share a count of users, so the first to open
 * starts the detector families and the last to go closes them. The order is open, feed as often as
 * needed, then finish.
 */
#include "line_listener.h"

#include <cstdio>
#include <cstring>

#include "callerid_fields.h"

namespace {

// Each family is opened once for all lines and closed with the last of them.
int families_open = 0;

}  // namespace

const char *tone_meaning(int32_t result) {
  switch (result) {
  case 1:
    return "1 long tone";
  case 2:
    return "2 cadence (busy or engaged)";
  case 4:
    return "4 regular bursts (ringing)";
  case 5:
    return "5 single burst";
  default:
    return "unknown result";
  }
}

line_listener::line_listener(int line, sink on_event) : line_(line), on_event_(std::move(on_event)) {}

// The channels go first, because the families may be closed only once no listener has a channel in
// them.
line_listener::~line_listener() {
  if (dtmf_ >= 0) dtmf_channel_close(dtmf_);
  if (tone_ >= 0) tone_channel_close(tone_);
  if (callerid_ >= 0) callerid_channel_close(callerid_);
  if (dtmf_ >= 0 || tone_ >= 0 || callerid_ >= 0) {
    if (--families_open == 0) {
      dtmf_close(nullptr);
      tone_close(nullptr);
      callerid_close(nullptr);
    }
  }
}

bool line_listener::open(std::string *error) {
  if (families_open++ == 0) {
    dtmf_open(nullptr);
    tone_open(nullptr);
    callerid_open(nullptr);
  }
  int32_t rc = dtmf_channel_open(nullptr, &dtmf_);
  if (rc != 1) {
    *error = "cannot open a DTMF channel (" + std::to_string(rc) + ")";
    return false;
  }
  rc = tone_channel_open(nullptr, &tone_);
  if (rc != 1) {
    *error = "cannot open a tone channel (" + std::to_string(rc) + ")";
    return false;
  }
  rc = callerid_channel_open(nullptr, 0, callerid_buffer_, &callerid_);
  if (rc != 1) {
    *error = "cannot open a caller-ID channel (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

// Calls may be of any length, since part-filled blocks wait for the next one. The count rises
// before the blocks are checked, so an event's stamp includes the sample that completed its block:
// the first possible stamps are 102 for dtmf, 128 for callerid and 160 for tone.
void line_listener::feed(const int16_t *samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int16_t s = samples[i];
    ++samples_;
    dtmf_pending_[dtmf_fill_++] = s;
    if (dtmf_fill_ == dtmf_block) dtmf_block_done();
    tone_pending_[tone_fill_++] = s;
    if (tone_fill_ == tone_block) tone_block_done();
    callerid_pending_[callerid_fill_++] = s;
    if (callerid_fill_ == callerid_block) callerid_block_done();
  }
}

void line_listener::finish() {
  // Half a second of quiet line lets a last digit, burst or message complete; it is not
  // counted in the recording's length.
  const uint64_t recorded = samples_;
  const int16_t quiet[400] = {};
  // Ten rounds of 400 samples make 4000, half a second at 8000 Hz. Events raised here can carry
  // stamps beyond the recorded length. The channels stay open until the destructor runs.
  for (int i = 0; i < 10; ++i) feed(quiet, 400);
  samples_ = recorded;
}

void line_listener::dtmf_block_done() {
  dtmf_fill_ = 0;
  if (dtmf_rcv(dtmf_, dtmf_pending_, static_cast<int32_t>(dtmf_block)) <= 0) return;
  char digits[129];
  const int32_t n = dtmf_get(dtmf_, digits, 128);
  // One block can yield several digits, and they all get the same stamp.
  for (int32_t i = 0; i < n; ++i) {
    digits_ += digits[i];
    emit(samples_, "dtmf", std::string("digit ") + digits[i]);
  }
}

void line_listener::tone_block_done() {
  tone_fill_ = 0;
  const int32_t r = tone_rcv(tone_, tone_pending_, static_cast<int32_t>(tone_block));
  if (r <= 0) return;
  ++tone_results_;
  emit(samples_, "tone", tone_meaning(r));
}

// The stored length is the difference of two readings of an 8-bit counter, and the cast keeps it
// right across a wrap: from 250 to 14 gives 20.
void line_listener::callerid_block_done() {
  callerid_fill_ = 0;
  if (callerid_rcv(callerid_, callerid_pending_, static_cast<int32_t>(callerid_block)) != 1) return;
  ++callerid_messages_;
  // Byte 255 counts the bytes stored since the channel was opened.
  int stored = static_cast<uint8_t>(callerid_buffer_[255] - callerid_count_);
  if (stored > callerid_stored_max) stored = callerid_stored_max;
  // Keeps the raw counter, not the capped length, so the next difference starts from the right
  // place.
  callerid_count_ = callerid_buffer_[255];
  emit(samples_, "callerid", callerid_fields(callerid_buffer_, stored));
}

// Without a sink the event is dropped, but the digits and counts are still kept.
void line_listener::emit(uint64_t sample, const char *family, std::string text) {
  if (on_event_) on_event_(line_event{line_, sample, family, std::move(text)});
}
