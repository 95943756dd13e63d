// The tone family's exports: family and channel life cycle, the per-slot parameter table, and
// tone_rcv around the detector.
#include <cstring>

#include "channel_context.h"
#include "family.h"
#include "tone_detector.h"
#include "tone_family.h"

namespace {

// The family record with the parameters of each slot, which outlive the slot's channel until
// the next tone_open.
struct tone_family_record : family_record<channel_context> {
  tone_params param_table[family_slots];
};

static_assert(sizeof(tone_params) == 18, "tone_info_set reads nine packed 16-bit values");

family<tone_family_record, channel_context, SIGVOX_TONE_BASE, channel_context_free> tone_family;

}  // namespace

channel_context *tone_channel_context(int32_t handle) { return tone_family.find(handle); }

int32_t tone_family_open_count() { return tone_family.open_count(); }

tone_params tone_param_entry(int32_t slot) {
  if (slot < 0 || slot >= family_slots) return tone_default_params;
  family_shared lock(tone_family.lock);
  return tone_family.record.param_table[slot];
}

extern "C" {

SIGVOX_API int32_t SIGVOX_CALL tone_open(sigvox_device device) {
  family_exclusive lock(tone_family.lock);
  tone_family.reset(device, 1);
  for (tone_params &p : tone_family.record.param_table) p = tone_default_params;
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL tone_channel_open(sigvox_device, int32_t *handle_out) {
  family_exclusive lock(tone_family.lock);
  if (const int32_t refused = tone_family.refusal(); refused != 0) return refused;
  if (handle_out == nullptr) return -3;  // the handle could not be handed back
  tone_family.count_open();
  channel_context *ctx = channel_context_new();
  if (ctx == nullptr) return -4;
  const int32_t slot = tone_family.place(ctx);
  if (slot < 0) {
    channel_context_free(ctx);
    return -5;
  }
  ctx->tone.gap_ms = 0;
  std::memset(ctx->tone.cycle_on, 0, sizeof ctx->tone.cycle_on);
  std::memset(ctx->tone.cycle_off, 0, sizeof ctx->tone.cycle_off);
  ctx->tone.params = tone_family.record.param_table[slot];
  *handle_out = tone_family.handle_of(slot);
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL tone_info_set(int32_t handle, const tone_params *params) {
  const int32_t slot = tone_family.slot_of(handle);
  if (slot < 0) return -1;
  family_shared lock(tone_family.lock);
  channel_context *ctx = tone_family.at(slot);
  if (ctx == nullptr) return -2;
  if (params == nullptr) return -3;
  // The caller's record need not be aligned.
  tone_params p;
  std::memcpy(&p, params, sizeof p);
#ifndef SIGVOX_RELEASE_2600  // that release keeps the slot's defaults for the next channel
  tone_family.record.param_table[slot] = p;
#endif
  ctx->tone.params = p;
  return 1;
}

SIGVOX_API int32_t SIGVOX_CALL tone_rcv(int32_t handle, const int16_t *samples, int32_t count) {
  const int32_t slot = tone_family.slot_of(handle);
  if (slot < 0) return -1;
  family_shared lock(tone_family.lock);
  channel_context *ctx = tone_family.at(slot);
  if (ctx == nullptr) return -2;
  // A negative length has no meaning, and samples must be there to be read.
  if (count < 0 || (count > 0 && samples == nullptr)) return -3;
  if (count != 0) {
    const bool tone = tone_block_decision(&ctx->dtmf, samples, count);
    tone_track(&ctx->tone, tone, count);
  }
  return tone_run_tests(&ctx->tone);
}

SIGVOX_API int32_t SIGVOX_CALL tone_channel_close(int32_t handle) {
  const int32_t slot = tone_family.slot_of(handle);
  if (slot < 0) return -1;
  family_exclusive lock(tone_family.lock);
  tone_family.close_slot(slot);
  return 1;
}

SIGVOX_API void SIGVOX_CALL tone_close(sigvox_device) {
  family_exclusive lock(tone_family.lock);
  tone_family.reset(nullptr, 0);
}

}  // extern "C"
