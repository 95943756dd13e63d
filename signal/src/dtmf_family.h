// Internal view of the DTMF family for tests.
#ifndef SIGVOX_DTMF_FAMILY_H
#define SIGVOX_DTMF_FAMILY_H

#include <cstdint>

#include "channel_context.h"

// The context behind an open DTMF handle, or null. For tests: no lock is held afterwards.
channel_context *dtmf_channel_context(int32_t handle);

// open_count of the DTMF family record.
int32_t dtmf_family_open_count();

#endif
