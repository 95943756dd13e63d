// What the three families share: the process-wide family record, its lock, and the mapping
// between channel handles and slots.
//
// Locking: each family record has one reader/writer lock. Family opens and closes and channel
// opens and closes hold it exclusively; calls that name one channel hold it shared for the
// whole call, so a channel cannot be freed under a running block. The per-block work itself
// takes no lock. Lock order: family lock before the log lock, never the reverse.
#ifndef SIGVOX_FAMILY_H
#define SIGVOX_FAMILY_H

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "sigvox.h"

constexpr int32_t family_slots = SIGVOX_CHANNELS;

template <typename Slot>
struct family_record {
  sigvox_device device;        // the handle given to the family open; stored, not used
  uint8_t open_count;          // channel opens counted
  Slot *slots[family_slots];   // null = free
  uint8_t opened;              // 1 between a family open and its close
};

// slot = handle − base, or −1 when that lies outside 0 to 31.
inline int32_t family_slot(int32_t handle, int32_t base) {
  // In 64 bits: handle − base must not wrap for handles near INT32_MIN.
  const int64_t slot = static_cast<int64_t>(handle) - base;
  return (slot < 0 || slot >= family_slots) ? -1 : static_cast<int32_t>(slot);
}

// Lowest-numbered free slot, or −1.
template <typename Slot>
int32_t family_free_slot(const family_record<Slot> &family) {
  for (int32_t i = 0; i < family_slots; ++i) {
    if (family.slots[i] == nullptr) return i;
  }
  return -1;
}

using family_lock = std::shared_mutex;
using family_exclusive = std::unique_lock<std::shared_mutex>;
using family_shared = std::shared_lock<std::shared_mutex>;

#endif
