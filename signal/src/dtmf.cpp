// The DTMF family's exports: family and channel life cycle around the detector.
#include <cstring>

#include "channel_context.h"
#include "dtmf_detector.h"
#include "dtmf_family.h"
#include "family.h"
#include "release_2600.h"
#include "signal_dbg.h"

namespace {

// What dtmf_sensitive's types set: the detector's sensitivity and its validation mode. Any
// type not in the table gets the default, which is also what a channel opens with.
struct sensitivity_setting {
  // Compared unsigned: dtmf_sensitive casts its int32_t, so -1 becomes 4294967295, matches no
  // entry and takes the default.
  uint32_t type;
  int32_t sensitivity;
  int32_t mode;
};
constexpr sensitivity_setting sensitivity_table[] = {
    {0, 42, dtmf_mode_burst},
    {2, 28, dtmf_mode_two_block},
    {3, 11, dtmf_mode_two_block},
};
constexpr sensitivity_setting sensitivity_default = {1, 38, dtmf_mode_burst};

// Type 3 gives sensitivity 11 with two-block validation; types 1 and 7 both miss the table and
// give 38 with burst validation.
const sensitivity_setting &sensitivity_for(uint32_t type) {
  for (const sensitivity_setting &setting : sensitivity_table) {
    if (setting.type == type) return setting;
  }
  return sensitivity_default;
}

// The one instance behind these exports. Opening or closing the family or a channel takes its lock
// exclusively; dtmf_rcv, dtmf_get and dtmf_sensitive share it, so channels can be worked on side
// by side while no context is removed under them.
family<family_record<channel_context>, channel_context, SIGVOX_DTMF_BASE, channel_context_free> dtmf_family;

}  // namespace

channel_context *dtmf_channel_context(int32_t handle) { return dtmf_family.find(handle); }

int32_t dtmf_family_open_count() { return dtmf_family.open_count(); }

extern "C" {

SIGVOX_API int32_t SIGVOX_CALL dtmf_open(sigvox_device device) {
  signal_dbg_take_switch();
  family_exclusive lock(dtmf_family.lock);
  dtmf_family.reset(device, 1);
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_open(sigvox_device, int32_t *handle_out) {
  family_exclusive lock(dtmf_family.lock);
  // Tested before handle_out, so a refused family returns its own code even when the pointer is
  // null.
  if (const int32_t refused = dtmf_family.refusal(); refused != 0) return refused;
  if (handle_out == nullptr) return -3;  // the handle could not be handed back
  dtmf_family.count_open();
  channel_context *ctx = channel_context_new();
  if (ctx == nullptr) {
    signal_dbg_write(signal_dbg_channel_none, "dtmf_channel_open: failed! malloc error!");
    return -4;
  }
  const int32_t slot = dtmf_family.place(ctx);
  if (slot < 0) {
    // No slot took the context, so it still belongs to this call and must be freed here.
    channel_context_free(ctx);
    signal_dbg_write(signal_dbg_channel_none, "dtmf_channel_open: failed! too many channels be openned!");
    return -5;
  }
  ctx->dtmf.sensitivity = sensitivity_default.sensitivity;
  *handle_out = dtmf_family.handle_of(slot);
  // The slot rather than the handle: the detector indexes its per-channel hints with it.
  ctx->dtmf.channel = slot;
  signal_dbg_printf(slot, "dtmf_channel_open: channel %d be openned successful.", slot);
  return 1;
}

// Returns all digits waiting in the queue, not just those this block added. With null samples or a
// count of 0 or less the detector does nothing, so the call only reports the queue length.
SIGVOX_API int32_t SIGVOX_CALL dtmf_rcv(int32_t handle, const int16_t *samples, int32_t count) {
  const int32_t slot = dtmf_family.slot_of(handle);
  if (slot < 0) {
    signal_dbg_write(signal_dbg_channel_none, "dtmf_rcv: error, hDTMFChnl is too large!");
    return -1;
  }
  family_shared lock(dtmf_family.lock);
  channel_context *ctx = dtmf_family.at(slot);
  if (ctx == nullptr) {
    signal_dbg_write(slot, "dtmf_rcv: error2, had not malloced!");
    return -2;
  }
#ifdef SIGVOX_RELEASE_2600
  // The same condition under which dtmf_process_block does any work, so an ignored call does not
  // tick the history.
  if (samples != nullptr && count > 0) dtmf2600_history_tick(&ctx->dtmf);
#endif
  dtmf_process_block(&ctx->dtmf, ctx->dtmf_mode, samples, count);
  return ctx->dtmf.queue_len;
}

// The buffer needs length + 1 bytes. With "1234" queued and length 3, the caller gets "123", the
// result is 3 and "4" stays queued.
SIGVOX_API int32_t SIGVOX_CALL dtmf_get(int32_t handle, char *buffer, int32_t length) {
  const int32_t slot = dtmf_family.slot_of(handle);
  if (slot < 0) return -1;
  family_shared lock(dtmf_family.lock);
  channel_context *ctx = dtmf_family.at(slot);
  if (ctx == nullptr) return -2;
  // Without room for the NUL there is nowhere safe to write.
  if (buffer == nullptr || length < 0) return -3;
  dtmf_state &s = ctx->dtmf;
  const int32_t k = length < s.queue_len ? length : s.queue_len;
  if (k > 0) {
    std::memcpy(buffer, s.queue, static_cast<size_t>(k));
    // The rest moves to the front with its NUL.
    std::memmove(s.queue, s.queue + k, static_cast<size_t>(s.queue_len - k) + 1);
    // Lowered only after the move, whose size comes from the old length.
    s.queue_len -= k;
  }
  // Outside the branch, so an empty queue or a length of 0 still yields an empty string.
  buffer[k] = '\0';
  return k;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_sensitive(int32_t handle, int32_t type) {
  const int32_t slot = dtmf_family.slot_of(handle);
  if (slot < 0) return -1;
  family_shared lock(dtmf_family.lock);
  channel_context *ctx = dtmf_family.at(slot);
  if (ctx == nullptr) return -2;
  const sensitivity_setting &setting = sensitivity_for(static_cast<uint32_t>(type));
  ctx->dtmf.sensitivity = setting.sensitivity;
  ctx->dtmf_mode = setting.mode;
#ifdef SIGVOX_RELEASE_2600
  ctx->dtmf_mode = dtmf_mode_burst;  // release 2.6.0.0: the type sets the sensitivity alone
#endif
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL dtmf_channel_close(int32_t handle) {
  const int32_t slot = dtmf_family.slot_of(handle);
  if (slot < 0) return -1;
  family_exclusive lock(dtmf_family.lock);
  // Under the exclusive lock this waits for calls still using the context.
  dtmf_family.close_slot(slot);
  return 1;
}

SIGVOX_API void SIGVOX_CALL dtmf_close(sigvox_device) {
  family_exclusive lock(dtmf_family.lock);
  dtmf_family.reset(nullptr, 0);
}

}  // extern "C"
