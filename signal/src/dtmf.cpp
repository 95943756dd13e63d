// The DTMF family's exports: family and channel life cycle around the detector.
#include <cstring>

#include "channel_context.h"
#include "dtmf_detector.h"
#include "dtmf_family.h"
#include "family.h"
#include "release_2600.h"
#include "signal_dbg.h"

namespace {

constexpr int32_t default_sensitivity = 38;

family_record<channel_context> dtmf_family;
family_lock dtmf_family_lock;

// The slot's context, or null; called with the family lock held.
channel_context *dtmf_channel(int32_t slot) { return dtmf_family.slots[slot]; }

} // namespace

channel_context *dtmf_channel_context(int32_t handle) {
  const int32_t slot = family_slot(handle, SIGVOX_DTMF_BASE);
  if (slot < 0) return nullptr;
  family_shared lock(dtmf_family_lock);
  return dtmf_channel(slot);
}

int32_t dtmf_family_open_count() {
  family_shared lock(dtmf_family_lock);
  return dtmf_family.open_count;
}

extern "C" {

SIGVOX_API int32_t SIGVOX_CALL dtmf_open(sigvox_device device) {
  signal_dbg_take_switch();
  family_exclusive lock(dtmf_family_lock);
  // A second open would otherwise orphan the contexts of channels still open.
  channel_context_free_all(dtmf_family.slots);
  dtmf_family.device = device;
  dtmf_family.open_count = 0;
  dtmf_family.opened = 1;
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_open(sigvox_device, int32_t *handle_out) {
  family_exclusive lock(dtmf_family_lock);
  if (dtmf_family.opened != 1) return -1;
  if (dtmf_family.open_count >= family_slots) return -2;
  if (handle_out == nullptr) return -3; // the handle could not be handed back
  dtmf_family.open_count += 1;
  channel_context *ctx = channel_context_new();
  if (ctx == nullptr) {
    signal_dbg_write(signal_dbg_channel_none, "dtmf_channel_open: failed! malloc error!");
    return -4;
  }
  const int32_t slot = family_free_slot(dtmf_family);
  if (slot < 0) {
    channel_context_free(ctx);
    signal_dbg_write(signal_dbg_channel_none,
                     "dtmf_channel_open: failed! too many channels be openned!");
    return -5;
  }
  dtmf_family.slots[slot] = ctx;
  ctx->dtmf.sensitivity = default_sensitivity;
  *handle_out = SIGVOX_DTMF_BASE + slot;
  ctx->dtmf.channel = slot;
  signal_dbg_printf(slot, "dtmf_channel_open: channel %d be openned successful.", slot);
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_rcv(int32_t handle, const int16_t *samples, int32_t count) {
  const int32_t slot = family_slot(handle, SIGVOX_DTMF_BASE);
  if (slot < 0) {
    signal_dbg_write(signal_dbg_channel_none, "dtmf_rcv: error, hDTMFChnl is too large!");
    return -1;
  }
  family_shared lock(dtmf_family_lock);
  channel_context *ctx = dtmf_channel(slot);
  if (ctx == nullptr) {
    signal_dbg_write(slot, "dtmf_rcv: error2, had not malloced!");
    return -2;
  }
#ifdef SIGVOX_RELEASE_2600
  if (samples != nullptr && count > 0) dtmf2600_history_tick(&ctx->dtmf);
#endif
  dtmf_process_block(&ctx->dtmf, ctx->dtmf_mode, samples, count);
  return ctx->dtmf.queue_len;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_get(int32_t handle, char *buffer, int32_t length) {
  const int32_t slot = family_slot(handle, SIGVOX_DTMF_BASE);
  if (slot < 0) return -1;
  family_shared lock(dtmf_family_lock);
  channel_context *ctx = dtmf_channel(slot);
  if (ctx == nullptr) return -2;
  // Without room for the NUL there is nowhere safe to write.
  if (buffer == nullptr || length < 0) return -3;
  dtmf_state &s = ctx->dtmf;
  const int32_t k = length < s.queue_len ? length : s.queue_len;
  if (k > 0) {
    std::memcpy(buffer, s.queue, static_cast<size_t>(k));
    // The rest moves to the front with its NUL.
    std::memmove(s.queue, s.queue + k, static_cast<size_t>(s.queue_len - k) + 1);
    s.queue_len -= k;
  }
  buffer[k] = '\0';
  return k;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_sensitive(int32_t handle, int32_t type) {
  const int32_t slot = family_slot(handle, SIGVOX_DTMF_BASE);
  if (slot < 0) return -1;
  family_shared lock(dtmf_family_lock);
  channel_context *ctx = dtmf_channel(slot);
  if (ctx == nullptr) return -2;
  switch (static_cast<uint32_t>(type)) {
  case 0: ctx->dtmf.sensitivity = 42; ctx->dtmf_mode = dtmf_mode_burst; break;
  case 2: ctx->dtmf.sensitivity = 28; ctx->dtmf_mode = dtmf_mode_two_block; break;
  case 3: ctx->dtmf.sensitivity = 11; ctx->dtmf_mode = dtmf_mode_two_block; break;
  default: ctx->dtmf.sensitivity = default_sensitivity; ctx->dtmf_mode = dtmf_mode_burst; break;
  }
#ifdef SIGVOX_RELEASE_2600
  ctx->dtmf_mode = dtmf_mode_burst; // release 2.6.0.0: the type sets the sensitivity alone
#endif
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_close(int32_t handle) {
  const int32_t slot = family_slot(handle, SIGVOX_DTMF_BASE);
  if (slot < 0) return -1;
  family_exclusive lock(dtmf_family_lock);
  channel_context_free(dtmf_family.slots[slot]);
  dtmf_family.slots[slot] = nullptr;
  if (dtmf_family.open_count > 0) dtmf_family.open_count -= 1;
  return 1;
}

SIGVOX_API void SIGVOX_CALL dtmf_close(sigvox_device) {
  family_exclusive lock(dtmf_family_lock);
  dtmf_family.device = nullptr;
  dtmf_family.open_count = 0;
  channel_context_free_all(dtmf_family.slots);
  dtmf_family.opened = 0;
}

} // extern "C"
