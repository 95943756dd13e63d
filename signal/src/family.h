// What the three families share: the process-wide family record, its lock, and the mapping
// between channel handles and slots.
//
// Locking: each family record has one reader/writer lock. Family opens and closes and channel
// opens and closes hold it exclusively; calls that name one channel hold it shared for the
// whole call, so a channel cannot be freed under a running block. The per-block work itself
// takes no lock. Lock order: family lock before the log lock, never the reverse.
#ifndef SIGVOX_FAMILY_H
#define SIGVOX_FAMILY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "sigvox.h"

constexpr int32_t family_slots = SIGVOX_CHANNELS;

template <typename Slot>
struct family_record {
  sigvox_device device;       // the handle given to the family open; stored, not used
  uint8_t open_count;         // channel opens counted
  Slot *slots[family_slots];  // null = free
  uint8_t opened;             // 1 between a family open and its close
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

// The family's reader/writer lock. Readers are the per-channel calls, one per block of audio on
// every line, and almost never meet a writer (the opens and closes), so a reader enters with one
// atomic increment and leaves with one decrement, where a general reader/writer lock takes
// several steps and a call. A writer sets the top bit, which turns new readers away, and waits
// for the readers inside to leave; writers queue on a mutex of their own. Whoever waits yields:
// what it waits for is one block's work or one open.
class family_lock {
 public:
  void lock_shared() {
    while ((state_.fetch_add(1, std::memory_order_acquire) & writer) != 0) {
      state_.fetch_sub(1, std::memory_order_relaxed);
      while ((state_.load(std::memory_order_relaxed) & writer) != 0) std::this_thread::yield();
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    writers_.lock();
    state_.fetch_or(writer, std::memory_order_acquire);
    while ((state_.load(std::memory_order_acquire) & ~writer) != 0) std::this_thread::yield();
  }
  void unlock() {
    state_.fetch_and(~writer, std::memory_order_release);
    writers_.unlock();
  }

 private:
  static constexpr uint32_t writer = 0x80000000u;
  std::atomic<uint32_t> state_{0};  // the writer bit and the number of readers inside
  std::mutex writers_;
};
using family_exclusive = std::unique_lock<family_lock>;
using family_shared = std::shared_lock<family_lock>;

// One family: its record, its lock and its handle base, with the open, close and slot-lookup
// steps the three families share. `Release` lets go of what a slot holds (the DTMF and tone
// families free their contexts; caller-ID buffers belong to the application and are only
// forgotten). Members marked "lock held" expect the caller to hold `lock` as stated.
template <typename Record, typename Slot, int32_t Base, void (*Release)(Slot *)>
struct family {
  Record record;
  family_lock lock;

  // The slot of a handle, or −1; takes no lock.
  static int32_t slot_of(int32_t handle) { return family_slot(handle, Base); }
  static int32_t handle_of(int32_t slot) { return Base + slot; }

  // Lock held (either way): the slot's content, or null.
  Slot *at(int32_t slot) const { return record.slots[slot]; }

  // The content behind a handle, or null; takes the lock shared. No lock is held afterwards.
  Slot *find(int32_t handle) {
    const int32_t slot = slot_of(handle);
    if (slot < 0) return nullptr;
    family_shared held(lock);
    return at(slot);
  }

  int32_t open_count() {
    family_shared held(lock);
    return record.open_count;
  }

  // Lock held exclusively: a family open (opened 1) or close (opened 0). Whatever the slots
  // still hold is let go of; a second open would otherwise orphan it.
  void reset(sigvox_device device, uint8_t opened) {
    record.device = device;
    record.open_count = 0;
    for (Slot *&slot : record.slots) {
      if (slot != nullptr) Release(slot);
      slot = nullptr;
    }
    record.opened = opened;
  }

  // Lock held exclusively: why a channel open is refused before anything changes (−1 the
  // family is not open, −2 every channel is counted), or 0.
  int32_t refusal() const {
    if (record.opened != 1) return -1;
    if (record.open_count >= family_slots) return -2;
    return 0;
  }

  // Lock held exclusively: the channel open is counted. That happens before its content is
  // made, so an open that fails after it stays counted until the family is opened again.
  void count_open() { record.open_count += 1; }

  // Lock held exclusively: puts the content into the lowest free slot and returns the slot,
  // or −1 when none is free (the content is then not taken).
  int32_t place(Slot *content) {
    const int32_t slot = family_free_slot(record);
    if (slot >= 0) record.slots[slot] = content;
    return slot;
  }

  // Lock held exclusively: a channel close on a slot in range, open or not.
  void close_slot(int32_t slot) {
    if (record.slots[slot] != nullptr) Release(record.slots[slot]);
    record.slots[slot] = nullptr;
    if (record.open_count > 0) record.open_count -= 1;
  }
};

#endif
