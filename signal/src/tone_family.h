// Internal view of the tone family for tests.
#ifndef SIGVOX_TONE_FAMILY_H
#define SIGVOX_TONE_FAMILY_H

#include <cstdint>

#include "channel_context.h"
#include "sigvox.h"

// The context behind an open tone handle, or null. For tests: no lock is held afterwards.
channel_context *tone_channel_context(int32_t handle);

// open_count of the tone family record.
int32_t tone_family_open_count();

// The parameter table's entry for a slot (0 to 31); the defaults for other slots.
tone_params tone_param_entry(int32_t slot);

#endif
