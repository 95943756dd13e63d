// Tone block decision of release 2.6.0.0: the level of the block alone, no filters.
#include "release_2600.h"

#ifdef SIGVOX_RELEASE_2600

bool tone2600_block_decision(const int16_t *samples, int32_t count) {
  if (samples == nullptr || count <= 0) return false;
  // In 64 bits: n samples of up to 32768 each.
  int64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += samples[i] < 0 ? -static_cast<int64_t>(samples[i]) : samples[i];
  return sum / count >= tone2600_mean_magnitude;
}

#endif  // SIGVOX_RELEASE_2600
