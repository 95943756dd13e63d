// What tests and tools see of the simulated kernel behind the driver-facing headers: pool figures
// and scripted allocation failures, the fault log (what Windows would punish), the DbgPrint trace
// sink and the list of what is still alive. Process-wide; usable with or without a Machine.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// "ZQUS" -> the ULONG tag a driver passes (memory order, as a debugger shows it).
constexpr ULONG pool_tag(const char (&t)[5]) {
  return ULONG(uint8_t(t[0])) | ULONG(uint8_t(t[1])) << 8 | ULONG(uint8_t(t[2])) << 16 | ULONG(uint8_t(t[3])) << 24;
}
std::string tag_name(ULONG tag);

// Tags the kernel itself allocates with, so that their failures can be scripted too.
constexpr ULONG kTagIrp = pool_tag("Irp ");        // IoAllocateIrp, IoBuildDeviceIoControlRequest, user I/O
constexpr ULONG kTagMdl = pool_tag("Mdl ");        // IoAllocateMdl
constexpr ULONG kTagDevice = pool_tag("Devi");     // IoCreateDevice
constexpr ULONG kTagInterface = pool_tag("IoDi");  // IoRegisterDeviceInterface's symbolic link
constexpr ULONG kTagWorkItem = pool_tag("IoWk");   // IoAllocateWorkItem
constexpr ULONG kTagUsbd = pool_tag("USBD");       // USBD_CreateConfigurationRequestEx
constexpr ULONG kTagUntagged = pool_tag("None");   // ExAllocatePool

struct PoolUsage {
  size_t blocks = 0;
  size_t bytes = 0;
};
PoolUsage pool_usage(ULONG tag);
PoolUsage pool_usage();  // all tags
std::map<ULONG, PoolUsage> pool_usage_by_tag();
// Allocations asked for with this tag so far (including failed ones).
uint64_t pool_allocation_count(ULONG tag);
// The nth allocation with `tag` from now on fails (1 = the next one), and so do the count - 1
// after it. Several scripts may be active at once (one per tag).
void pool_fail(ULONG tag, uint32_t nth, uint32_t count = 1);
void pool_fail_clear();

// Faults: an IRP completed twice, a blocking wait above APC_LEVEL, a spin lock released on
// another thread, and the like. Each is logged and passed to the handler (on the faulting
// thread, at the point of the fault); the simulation then goes on as safely as it can.
std::vector<std::string> faults();
void clear_faults();
using FaultHandler = std::function<void(const std::string&)>;
void set_fault_handler(FaultHandler handler);  // empty = log only
void report_fault(const std::string& what);

// DbgPrint output: one entry per call, the formatted text as printed.
std::vector<std::string> traces();
std::string trace_text();  // every entry, concatenated
void clear_traces();
void set_trace_echo(bool on);  // also copy each entry to stderr (the environment ZQ_TRACE=1 does too)

// What is still alive, one line each: pool blocks by tag, IRPs, MDLs, device and driver objects,
// open handles and registry keys. Empty at the end of a clean test.
std::vector<std::string> leaks();
size_t irps_alive();

}  // namespace sim
