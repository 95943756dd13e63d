// The caller-ID family's exports: family and channel life cycle around the receiver, and the
// hand-over of a complete message.
#include <cstdio>
#include <cstring>

#include "callerid_family.h"
#include "callerid_receiver.h"
#include "family.h"
#include "signal_dbg.h"

namespace {

// The application's message buffers are only borrowed: a close forgets them.
void forget_buffer(uint8_t *) {}

// Each slot holds the application's message buffer; the receivers sit beside the table.
family<family_record<uint8_t>, uint8_t, SIGVOX_CALLERID_BASE, forget_buffer> callerid_family;
callerid_state callerid_states[family_slots];

// "callerid_rcv: receive fsk: " and "%02x " per message byte. Bytes that would not fit whole
// into the log line are left out; past the 62 the receiver stores they are all 0.
void log_message(int32_t slot, const uint8_t *message) {
  if (dbg_enabled.load(std::memory_order_relaxed) == 0) return;
  static const char prefix[] = "callerid_rcv: receive fsk: ";
  constexpr int text_room = signal_dbg_line_size - 15;  // the writer's prefix, CR LF and NUL
  char text[signal_dbg_line_size];
  int len = static_cast<int>(sizeof prefix) - 1;
  std::memcpy(text, prefix, static_cast<size_t>(len));
  const int n = static_cast<int8_t>(message[1]);
  for (int i = 0; i < n + 3 && len + 3 <= text_room; ++i) {
    std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%02x ", message[i]);
    len += 3;
  }
  text[len] = '\0';
  signal_dbg_write(slot, text);
}

// The log's number for a rejected handle: handle − 1638 in 32 bits.
int32_t rejected_channel(int32_t handle) { return wrap32(static_cast<int64_t>(handle) - SIGVOX_CALLERID_BASE); }

}  // namespace

void CallerID(int32_t slot, const int16_t *samples) {
  callerid_block(&callerid_states[slot], callerid_family.at(slot), slot, samples);
}

callerid_state *callerid_channel_state(int32_t handle) {
  const int32_t slot = callerid_family.slot_of(handle);
  if (slot < 0) return nullptr;
  family_shared lock(callerid_family.lock);
  return callerid_family.at(slot) != nullptr ? &callerid_states[slot] : nullptr;
}

int32_t callerid_family_open_count() { return callerid_family.open_count(); }

extern "C" {

SIGVOX_API int32_t SIGVOX_CALL callerid_open(sigvox_device device) {
  signal_dbg_take_switch();
  family_exclusive lock(callerid_family.lock);
  callerid_family.reset(device, 1);
  signal_dbg_write(signal_dbg_channel_none, "callerid_open: OK.");
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL callerid_channel_open(sigvox_device, int32_t, uint8_t *buffer, int32_t *handle_out) {
  family_exclusive lock(callerid_family.lock);
  if (const int32_t refused = callerid_family.refusal(); refused != 0) {
    signal_dbg_printf(signal_dbg_channel_none, "callerid_channel_open: error, %d.", refused);
    return refused;
  }
  if (buffer == nullptr) {
    signal_dbg_write(signal_dbg_channel_none, "callerid_channel_open: error, -4.");
    return -4;
  }
  if (handle_out == nullptr) {
    // The handle could not be handed back: refused before anything changes.
    signal_dbg_write(signal_dbg_channel_none, "callerid_channel_open: error, -3.");
    return -3;
  }
  callerid_family.count_open();
  const int32_t slot = callerid_family.place(buffer);
  if (slot < 0) {
    signal_dbg_write(signal_dbg_channel_none, "callerid_channel_open: error, -5.");
    return -5;
  }
  std::memset(buffer, 0, callerid_buffer_size);
  *handle_out = callerid_family.handle_of(slot);
  // All zeros, padding included; status 0 makes the first block restart the receiver.
  std::memset(&callerid_states[slot], 0, sizeof callerid_states[slot]);
  signal_dbg_write(slot, "callerid_channel_open: OK.");
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL callerid_rcv(int32_t handle, const int16_t *samples, int32_t count) {
  const int32_t slot = callerid_family.slot_of(handle);
  if (slot < 0) {
    signal_dbg_write(rejected_channel(handle), "callerid_rcv: error, -1.");
    return -1;
  }
  family_shared lock(callerid_family.lock);
  if (callerid_family.at(slot) == nullptr) {
    signal_dbg_write(slot, "callerid_rcv: error, -3.");
    return -3;
  }
  if (samples == nullptr) return 0;  // no blocks given
  callerid_state &s = callerid_states[slot];
  // Whole blocks only; a shorter rest is not looked at.
  for (; count >= callerid_block_len; count -= callerid_block_len, samples += callerid_block_len) {
    CallerID(slot, samples);
    if (s.status == status_complete) {
      // The next block restarts the receiver; the message stays until then.
      s.status = status_restart;
      log_message(slot, callerid_family.at(slot));
      return 1;
    }
  }
  return 0;
}

SIGVOX_API int32_t SIGVOX_CALL callerid_channel_close(int32_t handle) {
  const int32_t slot = callerid_family.slot_of(handle);
  if (slot < 0) {
    signal_dbg_write(rejected_channel(handle), "callerid_channel_close: error, -1.");
    return -1;
  }
  family_exclusive lock(callerid_family.lock);
  callerid_family.close_slot(slot);
  signal_dbg_write(slot, "callerid_channel_close: OK.");
  return 1;
}

SIGVOX_API void SIGVOX_CALL callerid_close(sigvox_device) {
  family_exclusive lock(callerid_family.lock);
  callerid_family.reset(nullptr, 0);
  // The line goes in before the file is closed, so the log ends with it and the file is left
  // closed (writing after the close would open it again).
  signal_dbg_write(signal_dbg_channel_none, "callerid_close: OK.");
#ifndef SIGVOX_RELEASE_2600  // that release does not touch the log file
  signal_dbg_close_file();
#endif
}

}  // extern "C"
