// The I/O manager's private parts shared by its files: IRP blocks, device-object extensions.
#pragma once

#include <wdm.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal.h"

// What the I/O manager keeps for each device object (drivers see only the pointer).
struct _DEVOBJ_EXTENSION {
  std::wstring name;               // "\Device\..." or empty
  PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
  bool deleted = false;            // IoDeleteDevice called; freed at the last reference
  bool is_pdo = false;             // created by the bus
  unsigned port = 0;               // PDOs: the port
  int references = 0;              // file objects and ObReferenceObject
  DEVICE_POWER_STATE power = PowerDeviceD0;
  size_t charged = 0;
};

namespace sim {
namespace io_internal {

enum class IrpKind {
  kDriver,  // IoAllocateIrp: its owner frees it
  kThread,  // built by the I/O manager for a caller (IoBuildDeviceIoControlRequest, user I/O)
  kPower,   // PoRequestPowerIrp
};

enum IrpState : int {
  kOwned = 1,       // held by a driver (allocated, or kept by STATUS_MORE_PROCESSING_REQUIRED)
  kDispatched = 2,  // passed down with IoCallDriver, not yet completed
  kCompleting = 3,  // IoCompleteRequest walking up the stack
  kFreed = 4,       // gone (kept a while to catch late use)
};

struct IrpBlock {
  uint64_t magic;
  std::atomic<int> state;
  IrpKind kind;
  size_t size;
  uint64_t serial;
  // kThread: where the caller's output goes.
  PVOID out_buffer;
  ULONG out_length;
  bool copy_out;  // buffered output: copy Information bytes from the system buffer
  bool system_buffer_owned;
  // kPower
  PREQUEST_POWER_COMPLETE power_complete;
  PVOID power_context;
  PDEVICE_OBJECT power_device;
  UCHAR power_minor;
  POWER_STATE power_state;
  // kThread requests of an application on a file object: cancellable through the file.
  PFILE_OBJECT user_file;
  std::thread::id user_thread;  // the thread that issued it
  int cancel_holds;             // cancels in progress that still reach the IRP
  bool free_deferred;           // completed while held: the last hold frees it
  IRP irp;                      // followed by the stack locations
};

// Irp->Cancel is set by IoCancelIrp under the cancel lock and read without it by the drivers
// below (a racy read by design on Windows); the I/O manager and the bus go through these so
// that the simulation itself has no data race. CancelRoutine is swapped atomically by
// IoSetCancelRoutine, so plain reads of it race too.
inline bool irp_cancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE; }
inline void mark_irp_cancelled(PIRP irp) { __atomic_store_n(&irp->Cancel, BOOLEAN(TRUE), __ATOMIC_RELEASE); }
inline bool irp_has_cancel_routine(PIRP irp) {
  return __atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr;
}

IrpBlock* block_of(PIRP irp);
PIRP allocate_irp(CCHAR stack_size, IrpKind kind);  // NULL on (scripted) failure
void free_irp_block(IrpBlock* b);
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device);
PDEVICE_OBJECT bottom_of_stack(PDEVICE_OBJECT device);
// A device object the bus creates for a port (not tied to a driver's device list).
PDEVICE_OBJECT create_pdo(PDRIVER_OBJECT bus_driver, unsigned port);
void reference_device(PDEVICE_OBJECT device);
void dereference_device(PDEVICE_OBJECT device);
// Driver objects the machine loads.
PDRIVER_OBJECT create_driver_object(const std::wstring& name);
void delete_driver_object(PDRIVER_OBJECT driver);
NTSTATUS invalid_device_request(PDEVICE_OBJECT device, PIRP irp);
PDEVICE_OBJECT find_named_device(const std::wstring& name);
// Application requests: recorded against their file object from before IoCallDriver until they
// complete, so that another thread can cancel them (IoCancelIrp on each, as CancelIoEx does).
void track_user_irp(PIRP irp, PFILE_OBJECT file);
// Calls IoCancelIrp on every request pending on the file (only those the calling thread issued
// when asked). Returns how many it reached.
size_t cancel_user_irps(PFILE_OBJECT file, bool calling_thread_only);

}  // namespace io_internal
}  // namespace sim
