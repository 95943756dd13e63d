// The process-wide kernel core: tagged pool with scripted failures, the fault log, the trace
// sink, IRQL per thread, spin locks, dispatcher objects and waits on the frame clock. The
// DbgPrint formatter that feeds the trace sink is in debug_print.cpp.
#include <sched.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

// Sits directly in front of the memory handed to the caller. It keeps the tag and size charged at
// allocation, so that freeing can undo exactly that charge.
struct PoolHeader {
  uint64_t magic;
  ULONG tag;
  uint32_t pad;
  size_t size;
};
constexpr uint64_t kPoolMagic = 0x6c6f6f505a5153ull;  // "SQZPool"

// Both ends are inclusive, so a script for a single failure has first equal to last.
struct FailScript {
  uint64_t first;  // allocation index (1-based, counted per tag) of the first failure
  uint64_t last;
};

// The pool, fault, trace and dispatcher parts each have their own mutex. A fault may be reported
// with pool_mu or dispatcher_mu held, so fault_mu is taken after them, and code holding fault_mu
// must not take either.
struct Core {
  std::mutex pool_mu;
  std::unordered_map<void*, PoolHeader*> blocks;
  std::map<ULONG, PoolUsage> usage;
  // Allocation attempts per tag, failed ones included. Unlike usage, an entry survives when the
  // tag's last block is freed, because fail scripts count from it.
  std::map<ULONG, uint64_t> counts;
  std::map<ULONG, FailScript> fails;

  std::mutex fault_mu;
  std::vector<std::string> faults;
  FaultHandler handler;

  std::mutex trace_mu;
  std::vector<std::string> traces;
  bool echo = getenv("ZQ_TRACE") != nullptr;

  // One mutex and one condition variable serve all events, semaphores and timers, so a wake-up
  // says only that something changed and each waiter must check its own object again.
  std::mutex dispatcher_mu;
  std::condition_variable dispatcher_cv;

  std::atomic<core::MachineHooks*> hooks{nullptr};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Core& C() {
  // Built on first use and never destroyed, so the core stays usable by destructors that run at
  // process exit.
  static Core* c = new Core;
  return *c;
}

// IRQL is a per-thread number that the checks below compare against. Raising it does not hold off
// other threads.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_token;  // its address identifies the thread as a spin-lock owner
// The address is unique among live threads and never zero, which leaves 0 free to mean that a lock
// has no owner.
ULONG_PTR my_token() { return reinterpret_cast<ULONG_PTR>(&t_token); }

// Fail decision and accounting for one allocation of `bytes` with `tag`.
bool charge_locked(Core& c, ULONG tag, size_t bytes) {
  // Counted before the script is consulted, so failed attempts also advance the index and the run
  // of failures comes to an end. A refused attempt charges nothing.
  uint64_t n = ++c.counts[tag];
  auto f = c.fails.find(tag);
  if (f != c.fails.end() && n >= f->second.first && n <= f->second.last) return false;
  PoolUsage& u = c.usage[tag];
  u.blocks++;
  u.bytes += bytes;
  return true;
}

void uncharge_locked(Core& c, ULONG tag, size_t bytes) {
  PoolUsage& u = c.usage[tag];
  u.blocks--;
  u.bytes -= bytes;
  // Dropping the empty entry is what lets leaks() treat each remaining tag as a leak.
  if (u.blocks == 0) c.usage.erase(tag);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public figures

std::string tag_name(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    // The lowest byte comes first, so 0x64636261 reads "abcd". Unprintable bytes become dots,
    // which keeps the name at four characters.
    char ch = char((tag >> (8 * i)) & 0xff);
    s += (ch >= 32 && ch < 127) ? ch : '.';
  }
  return s;
}

PoolUsage pool_usage(ULONG tag) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  auto it = c.usage.find(tag);
  return it == c.usage.end() ? PoolUsage() : it->second;
}

PoolUsage pool_usage() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  PoolUsage all;
  for (auto& [tag, u] : c.usage) {
    all.blocks += u.blocks;
    all.bytes += u.bytes;
  }
  return all;
}

std::map<ULONG, PoolUsage> pool_usage_by_tag() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  return c.usage;
}

uint64_t pool_allocation_count(ULONG tag) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  auto it = c.counts.find(tag);
  return it == c.counts.end() ? 0 : it->second;
}

// Scripts failures relative to the attempts made so far. With 5 already counted, nth 2 and count 3
// fail attempts 7, 8 and 9. A new script replaces the tag's old one, and a zero in either argument
// removes it.
void pool_fail(ULONG tag, uint32_t nth, uint32_t count) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  if (nth == 0 || count == 0) {
    c.fails.erase(tag);
    return;
  }
  uint64_t base = c.counts[tag];
  c.fails[tag] = FailScript{base + nth, base + nth + count - 1};
}

void pool_fail_clear() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  c.fails.clear();
}

std::vector<std::string> faults() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.fault_mu);
  return c.faults;
}

void clear_faults() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.fault_mu);
  c.faults.clear();
}

void set_fault_handler(FaultHandler handler) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.fault_mu);
  c.handler = std::move(handler);
}

void report_fault(const std::string& what) {
  Core& c = C();
  FaultHandler h;
  {
    std::lock_guard<std::mutex> l(c.fault_mu);
    c.faults.push_back(what);
    // The handler is copied and run after fault_mu is released, so it can call faults() or
    // clear_faults() without deadlocking on that mutex.
    h = c.handler;
  }
  fprintf(stderr, "sim: kernel fault: %s\n", what.c_str());
  if (h) h(what);
}

std::vector<std::string> traces() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.trace_mu);
  return c.traces;
}

std::string trace_text() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.trace_mu);
  std::string all;
  for (auto& t : c.traces) all += t;
  return all;
}

void clear_traces() {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.trace_mu);
  c.traces.clear();
}

void set_trace_echo(bool on) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.trace_mu);
  c.echo = on;
}

std::vector<std::string> leaks() {
  std::vector<std::string> out;
  // Works on a copy of the usage table, so pool_mu is not held while the lines are built.
  for (auto& [tag, u] : pool_usage_by_tag()) {
    out.push_back("pool tag '" + tag_name(tag) + "': " + std::to_string(u.blocks) + " block(s), " +
                  std::to_string(u.bytes) + " bytes");
  }
  core::add_leak_lines(&out);
  return out;
}

namespace core {

ULONG_PTR thread_token() { return my_token(); }

void fault(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Messages longer than 511 characters are cut, not overrun.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  report_fault(buf);
}

bool charge(ULONG tag, size_t bytes) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  return charge_locked(c, tag, bytes);
}

void uncharge(ULONG tag, size_t bytes) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.pool_mu);
  uncharge_locked(c, tag, bytes);
}

void record_trace(std::string text) {
  Core& c = C();
  std::lock_guard<std::mutex> l(c.trace_mu);
  // Echoed under the lock so that the output has the same order as the stored traces. The text
  // goes through "%s" because it may itself contain percent signs.
  if (c.echo) fprintf(stderr, "%s", text.c_str());
  c.traces.push_back(std::move(text));
}

std::mutex& dispatcher_lock() { return C().dispatcher_mu; }
std::condition_variable& dispatcher_cv() { return C().dispatcher_cv; }
void notify_waiters() {
  // Taking the lock matters: a waiter that has checked its object but is not yet asleep still
  // holds it, so the notification cannot fall into that gap and be lost.
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  C().dispatcher_cv.notify_all();
}

void set_machine_hooks(MachineHooks* hooks) { C().hooks.store(hooks); }
MachineHooks* machine_hooks() { return C().hooks.load(); }

// The clock behind time-outs, timers and the time queries. With a machine installed it is the
// machine's clock; otherwise it is real time since the core was created, where 1500 ns gives 15.
// wait_on calls it with dispatcher_mu held, so the hook must not take that lock.
int64_t now_100ns() {
  if (MachineHooks* h = machine_hooks()) return h->now_100ns();
  auto d = std::chrono::steady_clock::now() - C().start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

// Encodes as UTF-8 in one to three bytes: U+00E9 becomes C3 A9. Code points above 0xFFFF turn into
// a question mark.
std::string narrow(const wchar_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    wchar_t ch = s[i];
    if (ch < 0x80) {
      out += char(ch);
    } else if (ch < 0x800) {
      out += char(0xC0 | (ch >> 6));
      out += char(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      out += char(0xE0 | (ch >> 12));
      out += char(0x80 | ((ch >> 6) & 0x3F));
      out += char(0x80 | (ch & 0x3F));
    } else {
      out += '?';
    }
  }
  return out;
}
std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// Folds only A to Z, so the result does not depend on the locale.
std::wstring to_lower(std::wstring s) {
  for (auto& ch : s)
    if (ch >= L'A' && ch <= L'Z') ch = wchar_t(ch - L'A' + L'a');
  return s;
}

std::wstring guid_string(const GUID& g) {
  wchar_t buf[64];
  // The text takes 38 characters and a terminator, which fits the buffer.
  swprintf(buf, 64, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

}  // namespace core
}  // namespace sim

using sim::C;
using sim::Core;
using sim::core::fault;

// -----------------------------------------------------------------------------------------------
// Pool

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  (void)PoolType;
  // IRQL violations are reported, but the allocation still goes ahead.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) fault("ExAllocatePoolWithTag above DISPATCH_LEVEL");
  if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL) fault("paged pool allocated at DISPATCH_LEVEL");
  Core& c = C();
  {
    std::lock_guard<std::mutex> l(c.pool_mu);
    // Charged before malloc, so a scripted failure looks to the caller just like exhausted memory:
    // a null return.
    if (!sim::charge_locked(c, Tag, NumberOfBytes)) return nullptr;
  }
  // A request for zero bytes still gets one byte, so its pointer lies inside the block and differs
  // from that of other live blocks.
  auto* h = static_cast<sim::PoolHeader*>(malloc(sizeof(sim::PoolHeader) + (NumberOfBytes ? NumberOfBytes : 1)));
  if (!h) {
    // Takes back the charge, but the attempt stays counted for fail scripts.
    sim::core::uncharge(Tag, NumberOfBytes);
    return nullptr;
  }
  h->magic = sim::kPoolMagic;
  h->tag = Tag;
  h->size = NumberOfBytes;
  void* p = h + 1;
  // Not zeroed, as on Windows: fill with a pattern so that reliance on zeroed pool shows.
  memset(p, 0xCD, NumberOfBytes);
  std::lock_guard<std::mutex> l(c.pool_mu);
  // From here on free_pool accepts the pointer.
  c.blocks[p] = h;
  return p;
}

extern "C" PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  // Untagged allocations share one tag, so they appear together in the usage and leak figures.
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, sim::kTagUntagged);
}

// Looks the pointer up in the live blocks before reading its header, so a stale or foreign pointer
// is reported without being dereferenced.
static void free_pool(PVOID P, bool check_tag, ULONG Tag) {
  if (!P) {
    fault("ExFreePool(NULL)");
    return;
  }
  Core& c = C();
  sim::PoolHeader* h;
  {
    std::lock_guard<std::mutex> l(c.pool_mu);
    auto it = c.blocks.find(P);
    if (it == c.blocks.end()) {
      fault("ExFreePool of %p: not a live pool block (freed twice, or never allocated)", P);
      return;
    }
    h = it->second;
    // A wrong tag is reported, yet the block is still freed and the charge comes off the tag it
    // was allocated with, which keeps the figures balanced.
    if (check_tag && h->tag != Tag) {
      fault("ExFreePoolWithTag: block tagged '%s' freed with tag '%s'", sim::tag_name(h->tag).c_str(),
            sim::tag_name(Tag).c_str());
    }
    // Removed under the lock, so of two threads freeing the same block only one gets past the
    // lookup. After this the block belongs to this thread alone.
    c.blocks.erase(it);
    sim::uncharge_locked(c, h->tag, h->size);
  }
  // Overwritten before release so that code still reading the block sees a pattern and not its
  // old, plausible contents.
  memset(P, 0xDD, h->size);
  free(h);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { free_pool(P, true, Tag); }
extern "C" VOID ExFreePool(PVOID P) { free_pool(P, false, 0); }

// -----------------------------------------------------------------------------------------------
// IRQL and spin locks

extern "C" KIRQL KeGetCurrentIrql(void) { return sim::t_irql; }

extern "C" VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  // The violation is only reported; the new level is set regardless, so later checks see what the
  // caller asked for.
  if (NewIrql < sim::t_irql) fault("KeRaiseIrql to %d below the current IRQL %d", NewIrql, sim::t_irql);
  *OldIrql = sim::t_irql;
  sim::t_irql = NewIrql;
}

extern "C" VOID KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > sim::t_irql) fault("KeLowerIrql to %d above the current IRQL %d", NewIrql, sim::t_irql);
  sim::t_irql = NewIrql;
}

extern "C" KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

// The lock word holds 0 when free and the owner's thread token when held. The caller sets the
// IRQL; this function deals with the word alone.
static void spin_acquire(PKSPIN_LOCK lock) {
  ULONG_PTR me = sim::my_token();
  // A relaxed read is enough: no other thread stores this thread's token on acquiring, so a match
  // means that this thread took the lock. Spinning would then never end, so it is reported
  // instead.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) {
    fault("spin lock %p acquired again by the thread that holds it (deadlock)", (void*)lock);
    return;
  }
  for (unsigned spins = 0;; spins++) {
    // Has to be reset in each round, because a failed exchange overwrites it with the current
    // owner's token.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    // After 65 failed tries the processor is given up between attempts, since the holder may be
    // waiting for a chance to run.
    if (spins > 64) sched_yield();
  }
}

static void spin_release(PKSPIN_LOCK lock) {
  ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (owner == 0) {
    fault("spin lock %p released but not held", (void*)lock);
    return;
  }
  // Reported, but the lock is released all the same, so threads spinning on it do not hang.
  if (owner != sim::my_token()) fault("spin lock %p released on a thread that does not hold it", (void*)lock);
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

extern "C" VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  if (sim::t_irql > DISPATCH_LEVEL) fault("KeAcquireSpinLock above DISPATCH_LEVEL");
  // The old level stays in a local until the lock is held. OldIrql may point to storage that the
  // lock itself protects, and writing it earlier could overwrite the level saved by the current
  // holder.
  KIRQL old = sim::t_irql;
  sim::t_irql = DISPATCH_LEVEL;
  spin_acquire(SpinLock);
  *OldIrql = old;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // The lock is let go before the IRQL drops, so this thread is not below DISPATCH_LEVEL while it
  // still holds it.
  spin_release(SpinLock);
  if (NewIrql > DISPATCH_LEVEL) fault("KeReleaseSpinLock to IRQL %d", NewIrql);
  sim::t_irql = NewIrql;
}

extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  // This pair leaves the IRQL alone and therefore requires exactly DISPATCH_LEVEL, not merely at
  // least that.
  if (sim::t_irql != DISPATCH_LEVEL) fault("KeAcquireSpinLockAtDpcLevel at IRQL %d", sim::t_irql);
  spin_acquire(SpinLock);
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (sim::t_irql != DISPATCH_LEVEL) fault("KeReleaseSpinLockFromDpcLevel at IRQL %d", sim::t_irql);
  spin_release(SpinLock);
}

// -----------------------------------------------------------------------------------------------
// Dispatcher objects

namespace {
// Stored in Header.Type, where try_satisfy uses them to decide whether a successful wait consumes
// the signal. The two notification types fall into its default case and stay signalled.
enum : UCHAR {
  kEventNotification = 0,
  kEventSynchronization = 1,
  kSemaphore = 5,
  kTimerNotification = 8,
  kTimerSynchronization = 9,
};
}

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  Event->Header.Type = Type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
  Event->Header.Signalling = 0;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.Reserved1 = 0;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  if (sim::t_irql > DISPATCH_LEVEL) fault("KeSetEvent above DISPATCH_LEVEL");
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  LONG prev = Event->Header.SignalState;
  // The state is set to 1, not incremented, so setting an event twice before a wait releases a
  // synchronization waiter only once.
  Event->Header.SignalState = 1;
  // All waiters wake because they share one condition variable. For a synchronization event the
  // first to get the lock consumes the signal and the others go back to sleep.
  C().dispatcher_cv.notify_all();
  return prev;
}

extern "C" LONG KeResetEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  LONG prev = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return prev;
}

extern "C" VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

extern "C" LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  return Event->Header.SignalState;
}

extern "C" VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  Semaphore->Header.Type = kSemaphore;
  Semaphore->Header.SignalState = Count;
  InitializeListHead(&Semaphore->Header.WaitListHead);
  Semaphore->Limit = Limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  LONG prev = Semaphore->Header.SignalState;
  // All or nothing: with limit 5 and count 4, releasing 2 is refused and the count stays 4.
  if (Adjustment < 0 || prev + Adjustment > Semaphore->Limit) {
    fault("KeReleaseSemaphore beyond the semaphore's limit");
    return prev;
  }
  Semaphore->Header.SignalState = prev + Adjustment;
  C().dispatcher_cv.notify_all();
  return prev;
}

extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  return Semaphore->Header.SignalState;
}

// Under the dispatcher lock: whether the object is signalled, consuming it when the wait is
// satisfied (synchronization objects).
static bool try_satisfy(DISPATCHER_HEADER* h) {
  switch (h->Type) {
  case kEventSynchronization:
  case kTimerSynchronization:
    if (h->SignalState > 0) {
      h->SignalState = 0;
      return true;
    }
    return false;
  case kSemaphore:
    if (h->SignalState > 0) {
      h->SignalState--;
      return true;
    }
    return false;
  default:
    return h->SignalState > 0;
  }
}

// Core of the waits and delays. A null Timeout waits without limit, zero polls, a negative value
// is relative and a positive one is an absolute time on the now_100ns clock. With a null h there
// is nothing to signal, so only the deadline ends the wait.
static NTSTATUS wait_on(DISPATCHER_HEADER* h, PLARGE_INTEGER Timeout, const char* who) {
  bool blocking = Timeout == nullptr || Timeout->QuadPart != 0;
  if (blocking && sim::t_irql > APC_LEVEL) {
    fault("%s at IRQL %d with a time-out that is not zero", who, sim::t_irql);
    blocking = false;  // treated as a poll so that the caller does not hang the thread it runs on
  }
  int64_t deadline = -1;
  if (Timeout && Timeout->QuadPart != 0) {
    // Subtracting a negative value adds it: at time 1000000 a Timeout of -50000 gives deadline
    // 1050000, which is 5 ms later. The value -1 is kept for no deadline.
    deadline = Timeout->QuadPart < 0 ? sim::core::now_100ns() - Timeout->QuadPart : Timeout->QuadPart;
  }
  Core& c = C();
  std::unique_lock<std::mutex> l(c.dispatcher_mu);
  if (h && try_satisfy(h)) return STATUS_SUCCESS;
  if (!blocking) return STATUS_TIMEOUT;
  // Fetched once and used until the wait ends, so the machine must outlive its waiters.
  sim::core::MachineHooks* hooks = sim::core::machine_hooks();
  bool registered = false;
  NTSTATUS result = STATUS_TIMEOUT;
  for (;;) {
    // Checked before the deadline, so an object signalled at the very moment of expiry counts as
    // success.
    if (h && try_satisfy(h)) {
      result = STATUS_SUCCESS;
      break;
    }
    if (deadline >= 0 && sim::core::now_100ns() >= deadline) break;
    if (deadline >= 0 && hooks && !registered) {
      registered = true;
      // The hook runs without the dispatcher lock, so it may take that lock itself. The object may
      // be signalled or the time may pass meanwhile, hence the jump back to both checks before
      // sleeping.
      l.unlock();
      hooks->timed_wait_started();
      l.lock();
      continue;
    }
    if (deadline >= 0 && !hooks) {
      // Converts 100 ns units to microseconds. The added 1 makes up for the truncation: 25 units
      // left sleep 3 microseconds, not 2, so the thread does not wake just short of the deadline.
      c.dispatcher_cv.wait_for(l, std::chrono::microseconds((deadline - sim::core::now_100ns()) / 10 + 1));
    } else {
      // With a machine there is no real-time limit on this sleep. Whoever advances its clock must
      // wake the condition variable, or the deadline is never checked again.
      c.dispatcher_cv.wait(l);
    }
  }
  // Balances timed_wait_started, again outside the lock. Waits that never registered skip it.
  if (registered) {
    l.unlock();
    hooks->timed_wait_ended();
  }
  return result;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                          BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  // The cast relies on the dispatcher header being the first member of each object that can be
  // waited on.
  return wait_on(static_cast<DISPATCHER_HEADER*>(Object), Timeout, "KeWaitForSingleObject");
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  (void)WaitMode;
  (void)Alertable;
  NTSTATUS s = wait_on(nullptr, Interval, "KeDelayExecutionThread");
  // With no object to signal, running out of time is the normal end of a delay, so it is turned
  // into success.
  return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

extern "C" VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  // Measured in real time even with a machine installed: the thread spins here, so a stall must
  // not depend on the simulated clock moving.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
  while (std::chrono::steady_clock::now() < until) sched_yield();
}

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = sim::core::now_100ns(); }
extern "C" ULONGLONG KeQueryInterruptTime(void) { return ULONGLONG(sim::core::now_100ns()); }
// One tick is 10000 units of 100 ns, or 1 ms. KeQueryTimeIncrement must return the same figure, as
// callers multiply the two to get elapsed time.
extern "C" VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = sim::core::now_100ns() / 10000; }
extern "C" ULONG KeQueryTimeIncrement(void) { return 10000; }

extern "C" VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = 0;
  // The signalled state means that the mutex is free. As a synchronization event it lets one
  // waiter through per release.
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

extern "C" VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  if (sim::t_irql > APC_LEVEL) fault("ExAcquireFastMutex at IRQL %d", sim::t_irql);
  // Checked before waiting, because the owner would otherwise sleep on an event that only it is
  // due to set.
  if (FastMutex->Owner == reinterpret_cast<PVOID>(sim::my_token())) {
    fault("fast mutex acquired again by its owner (deadlock)");
    return;
  }
  // Kept in a local until the wait succeeds, since the OldIrql field belongs to the current holder
  // until then.
  KIRQL old = sim::t_irql;
  KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
  sim::t_irql = APC_LEVEL;
  FastMutex->Owner = reinterpret_cast<PVOID>(sim::my_token());
  FastMutex->OldIrql = old;
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  KIRQL old = sim::t_irql;
  // A zero time-out makes this a poll. On failure neither the IRQL nor the mutex fields have been
  // changed.
  if (KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS) return FALSE;
  sim::t_irql = APC_LEVEL;
  FastMutex->Owner = reinterpret_cast<PVOID>(sim::my_token());
  FastMutex->OldIrql = old;
  return TRUE;
}

extern "C" VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  if (FastMutex->Owner != reinterpret_cast<PVOID>(sim::my_token()))
    fault("fast mutex released by a thread that does not own it");
  // Read before the event is set: once it is signalled, another thread may acquire the mutex and
  // write its own Owner and OldIrql.
  KIRQL old = KIRQL(FastMutex->OldIrql);
  FastMutex->Owner = nullptr;
  KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
  sim::t_irql = old;
}

// -----------------------------------------------------------------------------------------------
// DPCs and timers: the machine runs them on its frame clock

extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  // Also clears DpcData, which marks the DPC as not queued.
  memset(Dpc, 0, sizeof *Dpc);
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  sim::core::MachineHooks* h = sim::core::machine_hooks();
  if (!h) {
    fault("KeInsertQueueDpc without a machine");
    return FALSE;
  }
  // DpcData doubles as the queued flag. The atomic exchange lets one of several callers through;
  // the rest get FALSE and the first caller's arguments stay. The flag must be null again before
  // the DPC can be queued anew.
  if (__atomic_exchange_n(&Dpc->DpcData, reinterpret_cast<PVOID>(1), __ATOMIC_ACQ_REL) != nullptr) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  h->queue_dpc(Dpc);
  return TRUE;
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  sim::core::MachineHooks* h = sim::core::machine_hooks();
  return h ? h->remove_dpc(Dpc) : FALSE;
}

extern "C" VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  memset(Timer, 0, sizeof *Timer);
  Timer->Header.Type = Type == SynchronizationTimer ? kTimerSynchronization : kTimerNotification;
  InitializeListHead(&Timer->Header.WaitListHead);
}

extern "C" VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  sim::core::MachineHooks* h = sim::core::machine_hooks();
  if (!h) {
    fault("KeSetTimer without a machine");
    return FALSE;
  }
  // A negative DueTime is relative, as in wait_on: at time 1000, -200 gives 1200.
  int64_t due = DueTime.QuadPart < 0 ? h->now_100ns() - DueTime.QuadPart : DueTime.QuadPart;
  // Order matters: the old setting is cancelled first, then the signal is cleared, and only then
  // is the timer armed, so that clearing cannot wipe out the new expiry.
  bool was_set = h->cancel_timer(Timer);
  {
    std::lock_guard<std::mutex> l(C().dispatcher_mu);
    Timer->Header.SignalState = 0;
  }
  h->set_timer(Timer, due, Period, Dpc);
  return was_set ? TRUE : FALSE;
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  // Period 0 makes it a one-shot timer.
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer) {
  sim::core::MachineHooks* h = sim::core::machine_hooks();
  // Without a machine no timer can have been set, so the answer is FALSE. The signal state is not
  // touched here.
  return h && h->cancel_timer(Timer) ? TRUE : FALSE;
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> l(C().dispatcher_mu);
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
