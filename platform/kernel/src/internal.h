// Shared state of the simulated kernel: the process-wide core (pool, faults, traces, dispatcher
// lock) and the hooks by which the core reaches the current machine.
#pragma once

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/kernel.h"

namespace sim {

class Machine;

namespace core {

// Fault with printf-style text.
void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pool charges for kernel objects that are not pool blocks (IRPs, device objects): counted and
// failed by tag like pool blocks. false = scripted failure.
bool charge(ULONG tag, size_t bytes);
void uncharge(ULONG tag, size_t bytes);

// The trace sink: one entry per DbgPrint call, as formatted (debug_print.cpp), copied to stderr
// when echo is on.
void record_trace(std::string text);

// The dispatcher lock: guards every dispatcher object's state; its condition variable is
// notified whenever an object is signalled or the clock moves while a timed wait is pending.
std::mutex& dispatcher_lock();
std::condition_variable& dispatcher_cv();
void notify_waiters();  // takes the dispatcher lock

// Identifies the calling thread as a spin-lock owner.
ULONG_PTR thread_token();

// The clock in 100 ns units: the machine's frame clock, or real time without a machine.
int64_t now_100ns();

// What the core needs of the current machine.
class MachineHooks {
 public:
  virtual ~MachineHooks() = default;
  virtual int64_t now_100ns() const = 0;
  virtual void timed_wait_started() = 0;  // wakes the clock in fast mode
  virtual void timed_wait_ended() = 0;
  virtual void queue_dpc(PKDPC dpc) = 0;
  virtual bool remove_dpc(PKDPC dpc) = 0;
  virtual void set_timer(PKTIMER timer, int64_t due_100ns, LONG period_ms, PKDPC dpc) = 0;
  virtual bool cancel_timer(PKTIMER timer) = 0;
  virtual void queue_work_item(PIO_WORKITEM item) = 0;
};
void set_machine_hooks(MachineHooks* hooks);
MachineHooks* machine_hooks();

// Leak reporters registered by the I/O manager and the machine.
void add_leak_lines(std::vector<std::string>* out);

std::string narrow(const wchar_t* s, size_t n);
std::string narrow(const std::wstring& s);
std::wstring to_lower(std::wstring s);
std::wstring guid_string(const GUID& g);

}  // namespace core
}  // namespace sim
