// Internal view of the caller-ID family for tests.
#ifndef SIGVOX_CALLERID_FAMILY_H
#define SIGVOX_CALLERID_FAMILY_H

#include <cstdint>

#include "callerid_receiver.h"

// The receiver behind an open caller-ID handle, or null. For tests: no lock is held afterwards.
callerid_state *callerid_channel_state(int32_t handle);

// open_count of the caller-ID family record.
int32_t callerid_family_open_count();

#endif
