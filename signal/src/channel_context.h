// The record a DTMF or tone channel owns from its channel open to its close.
#ifndef SIGVOX_CHANNEL_CONTEXT_H
#define SIGVOX_CHANNEL_CONTEXT_H

#include <cstdint>

#include "sigvox.h"
#include "dtmf_state.h"
#include "tone_state.h"

struct channel_context {
  tone_state tone;    // tone detector state, zero at creation
  int32_t dtmf_mode;  // 0 burst validation, 2 two-block validation
  dtmf_state dtmf;    // DTMF detector state (its cp filters serve the tone detector)
};

// A new zero-filled context with the DTMF detector initialised, or null when memory is short.
channel_context *channel_context_new();
void channel_context_free(channel_context *ctx);

// Releases every context in a family's slot table and empties the slots (family opens and
// closes of the DTMF and tone families).
void channel_context_free_all(channel_context *(&slots)[SIGVOX_CHANNELS]);

// Test hook: while set, channel_context_new fails as if memory were exhausted.
void channel_context_fail_allocations(bool fail);

#endif
