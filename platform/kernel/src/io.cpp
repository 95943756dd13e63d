// The I/O model: IRPs and their stack locations, completion and cancellation, device and driver
// objects, MDLs, work items and the power calls of a function driver.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "io_internal.h"

namespace sim {
namespace core {
void machine_leak_lines(std::vector<std::string>* out);
}

namespace io_internal {
namespace {

// Stamped into a block by allocate_irp and left in place when the block is freed, so live_block
// can tell a foreign pointer (no magic) from a stale one (magic present, state kFreed).
constexpr uint64_t kIrpMagic = 0x5052494d49535aull;
// Number of freed IRP blocks kept readable. The free that would make it 2049 releases the oldest
// one.
constexpr size_t kQuarantine = 2048;

// One driver object extension, found by the pair of driver and id. Callers hold a pointer into
// bytes, so the vector must not be resized once that pointer has been handed out.
struct DriverExtensionBlock {
  PDRIVER_OBJECT driver;
  PVOID id;
  std::vector<uint8_t> bytes;
};

// The I/O manager's process-wide tables. In the functions here mu and pending_mu are not held
// together, and driver code (dispatch, completion and cancel routines) is called with neither
// held, because those routines call back into functions that lock them.
struct Io {
  // Guards the tables from driver_extensions to serial, and also the links between devices:
  // AttachedDevice, lower, NextDevice and the reference counts. It is not recursive, so a function
  // holding it must not call top_of_stack, reference_device or others that take it.
  std::mutex mu;
  std::vector<std::unique_ptr<DriverExtensionBlock>> driver_extensions;  // IRP set, device objects, names, stacks
  // Blocks allocated and not yet freed; the source of irps_alive and of the IRP lines in the leak
  // report.
  std::set<IrpBlock*> live;
  std::deque<IrpBlock*> quarantine;
  // Includes devices already deleted but still referenced; they leave the set when the last
  // reference goes.
  std::set<PDEVICE_OBJECT> devices;
  std::unordered_map<std::wstring, PDEVICE_OBJECT> names;  // lower-case name -> device
  std::set<PDRIVER_OBJECT> drivers;
  uint64_t serial = 0;
  // The single system-wide cancel spin lock. While held it contains the owner's thread token,
  // which IoCancelIrp uses to see whether a cancel routine released it.
  KSPIN_LOCK cancel_lock = 0;
  std::mutex pending_mu;  // user_pending and the cancel fields of its blocks
  // A multimap because one file can have several requests outstanding at once.
  std::multimap<PFILE_OBJECT, IrpBlock*> user_pending;
};

// Created on first use and never destroyed, so the tables stay usable while other static objects
// are torn down at exit.
Io& I() {
  static Io* io = new Io;
  return *io;
}

// Gatekeeper for the calls that take a PIRP: reports a fault naming the caller and returns false
// if the IRP must not be used. Reading the state of a freed IRP works only while its block is
// still in the quarantine.
bool live_block(IrpBlock* b, const char* who) {
  if (b->magic != kIrpMagic) {
    core::fault("%s: not an IRP", who);
    return false;
  }
  if (b->state.load() == kFreed) {
    core::fault("%s: the IRP was already completed to its end or freed", who);
    return false;
  }
  return true;
}

// Releases a device that is in none of the tables, either because it was erased first or because
// it was never inserted. The charge is read before the extension holding it is deleted.
void free_device_memory(PDEVICE_OBJECT d) {
  size_t charged = d->DeviceObjectExtension->charged;
  delete d->DeviceObjectExtension;
  free(d);
  core::uncharge(kTagDevice, charged);
}

}  // namespace

// Steps back from the IRP to the block that embeds it. This is valid only for IRPs made by
// allocate_irp; the magic check in live_block is what catches others.
IrpBlock* block_of(PIRP irp) {
  return reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(irp) - offsetof(IrpBlock, irp));
}

// Allocates the block, the IRP and its stack locations as one piece of memory. Returns null when
// the pool charge is refused. The kind decides who ends the IRP: IoFreeIrp accepts only kDriver,
// while IoCompleteRequest frees the other kinds itself.
PIRP allocate_irp(CCHAR stack_size, IrpKind kind) {
  if (stack_size < 1) stack_size = 1;
  // The stack locations are addressed as the memory directly after the IRP, so irp has to stay the
  // last member of IrpBlock.
  size_t size = sizeof(IrpBlock) + size_t(stack_size) * sizeof(IO_STACK_LOCATION);
  if (!core::charge(kTagIrp, size)) return nullptr;
  void* mem = calloc(1, size);
  auto* b = new (mem) IrpBlock();
  b->magic = kIrpMagic;
  b->state = kOwned;
  b->kind = kind;
  b->size = size;
  PIRP irp = &b->irp;
  irp->Type = IO_TYPE_IRP;
  irp->Size = USHORT(sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION));
  irp->StackCount = stack_size;
  // The IRP starts one position above its top location, meaning it is at no driver yet. With a
  // stack size of 2, CurrentLocation is 3 and the pointer is one past the array; the first
  // IoCallDriver moves to 2, the second to 1, and a third is refused.
  irp->CurrentLocation = CHAR(stack_size + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
  InitializeListHead(&irp->ThreadListEntry);
  Io& io = I();
  std::lock_guard<std::mutex> l(io.mu);
  // Numbers start at 1 and are not reused, so a leak line identifies one particular allocation.
  b->serial = ++io.serial;
  io.live.insert(b);
  return irp;
}

// Ends an IRP of whatever kind without checking it; callers have done that. The block is marked
// freed and parked in the quarantine instead of being released, so that a late use through an old
// pointer is reported by live_block and does not read released memory.
void free_irp_block(IrpBlock* b) {
  Io& io = I();
  IrpBlock* drop = nullptr;
  {
    std::lock_guard<std::mutex> l(io.mu);
    b->state = kFreed;
    io.live.erase(b);
    io.quarantine.push_back(b);
    if (io.quarantine.size() > kQuarantine) {
      drop = io.quarantine.front();
      io.quarantine.pop_front();
    }
  }
  // The charge is returned now, not when the block leaves the quarantine, so parked blocks do not
  // count as pool in use.
  core::uncharge(kTagIrp, b->size);
  if (drop) {
    // The block was built with placement new on calloc memory, so it is destroyed and freed in two
    // steps.
    drop->~IrpBlock();
    free(drop);
  }
}

// Follows AttachedDevice upwards under the lock. The result carries no reference;
// IoGetAttachedDeviceReference adds one.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> l(I().mu);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Follows the lower links down to the device that is attached to nothing.
PDEVICE_OBJECT bottom_of_stack(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> l(I().mu);
  while (device->DeviceObjectExtension->lower) device = device->DeviceObjectExtension->lower;
  return device;
}

// Allocates a device with its driver extension directly behind it, but enters it in no table; the
// caller does that once the fields are set. Returns null when the charge is refused.
static PDEVICE_OBJECT new_device(PDRIVER_OBJECT driver, ULONG extension_size) {
  // The extension is rounded up to a multiple of 16 for the allocation and the charge: 20 bytes
  // become 32, 0 stays 0. The Size field keeps the unrounded figure.
  size_t size = sizeof(DEVICE_OBJECT) + ((extension_size + 15) & ~15u);
  if (!core::charge(kTagDevice, size)) return nullptr;
  auto* d = static_cast<PDEVICE_OBJECT>(calloc(1, size));
  d->Type = IO_TYPE_DEVICE;
  d->Size = USHORT(sizeof(DEVICE_OBJECT) + extension_size);
  d->DriverObject = driver;
  d->DeviceExtension = extension_size ? reinterpret_cast<char*>(d + 1) : nullptr;
  // A lone device needs one stack location per IRP; IoAttachDeviceToDeviceStack raises this as
  // devices are stacked.
  d->StackSize = 1;
  d->DeviceObjectExtension = new _DEVOBJ_EXTENSION();
  d->DeviceObjectExtension->charged = size;
  return d;
}

// Makes the device at the bottom of a stack, on behalf of the bus driver. Unlike IoCreateDevice it
// gives no name, does not set DO_DEVICE_INITIALIZING and does not link the device into the
// driver's DeviceObject list.
PDEVICE_OBJECT create_pdo(PDRIVER_OBJECT bus_driver, unsigned port) {
  PDEVICE_OBJECT d = new_device(bus_driver, 0);
  if (!d) return nullptr;
  d->DeviceType = FILE_DEVICE_USB;
  d->Flags = DO_POWER_PAGABLE;
  d->DeviceObjectExtension->is_pdo = true;
  d->DeviceObjectExtension->port = port;
  std::lock_guard<std::mutex> l(I().mu);
  I().devices.insert(d);
  return d;
}

// Keeps the device memory in place across IoDeleteDevice. The count in the extension decides the
// lifetime; ReferenceCount mirrors it for drivers to see.
void reference_device(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> l(I().mu);
  device->DeviceObjectExtension->references++;
  device->ReferenceCount++;
}

// Drops one reference and frees the device if IoDeleteDevice has already run and this was the last
// one. With two references held at deletion, the first call leaves the memory and the second frees
// it.
void dereference_device(PDEVICE_OBJECT device) {
  bool free_now = false;
  {
    std::lock_guard<std::mutex> l(I().mu);
    _DEVOBJ_EXTENSION* e = device->DeviceObjectExtension;
    e->references--;
    device->ReferenceCount--;
    if (e->references < 0) core::fault("device object %p dereferenced more often than referenced", (void*)device);
    free_now = e->deleted && e->references <= 0;
    // Erased under the same lock that made the decision, so no other thread can find the device
    // between here and the free.
    if (free_now) I().devices.erase(device);
  }
  if (free_now) free_device_memory(device);
}

// Dispatch routine for major functions that a driver did not set. It completes the IRP as well as
// returning the status, since an IRP given to a driver must be completed by someone.
NTSTATUS invalid_device_request(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Builds a zeroed driver object with its own copy of the name and registers it for the leak
// report. delete_driver_object is its counterpart.
PDRIVER_OBJECT create_driver_object(const std::wstring& name) {
  auto* d = new DRIVER_OBJECT();
  memset(d, 0, sizeof *d);
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverExtension = new DRIVER_EXTENSION();
  memset(d->DriverExtension, 0, sizeof(DRIVER_EXTENSION));
  d->DriverExtension->DriverObject = d;
  size_t n = name.size();
  auto* buf = new WCHAR[n + 1];
  // Copies the terminator too. Length leaves it out and MaximumLength counts it, both in bytes.
  wmemcpy(buf, name.c_str(), n + 1);
  d->DriverName.Buffer = buf;
  d->DriverName.Length = USHORT(n * sizeof(WCHAR));
  d->DriverName.MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
  // Fills each slot because IoCallDriver calls through the table without testing for null.
  for (auto& f : d->MajorFunction) f = invalid_device_request;
  std::lock_guard<std::mutex> l(I().mu);
  I().drivers.insert(d);
  return d;
}

// Releases the driver object and its extension blocks, so pointers from IoGetDriverObjectExtension
// end here. It does not touch the driver's devices: they have to be gone first, since IoCallDriver
// and IoDeleteDevice reach through a device's DriverObject.
void delete_driver_object(PDRIVER_OBJECT driver) {
  {
    std::lock_guard<std::mutex> l(I().mu);
    I().drivers.erase(driver);
    auto& x = I().driver_extensions;
    x.erase(std::remove_if(x.begin(), x.end(),
                           [&](const std::unique_ptr<DriverExtensionBlock>& b) { return b->driver == driver; }),
            x.end());
  }
  delete[] driver->DriverName.Buffer;
  delete driver->DriverExtension;
  delete driver;
}

// Looks a device up regardless of case; null if there is none. The result carries no reference.
PDEVICE_OBJECT find_named_device(const std::wstring& name) {
  std::lock_guard<std::mutex> l(I().mu);
  auto it = I().names.find(core::to_lower(name));
  return it == I().names.end() ? nullptr : it->second;
}

// Registers a user request so that it can be cancelled by file or by thread. It has to run before
// the IRP is sent, as completion may free the block, and on the thread that issues the request,
// whose id is recorded. The file must not be null: completion takes a null user_file to mean the
// IRP was not tracked.
void track_user_irp(PIRP irp, PFILE_OBJECT file) {
  IrpBlock* b = block_of(irp);
  Io& io = I();
  std::lock_guard<std::mutex> l(io.pending_mu);
  b->user_file = file;
  b->user_thread = std::this_thread::get_id();
  io.user_pending.emplace(file, b);
}

// The end of a tracked request: false while a cancel still holds it (the cancel frees it).
static bool untrack_user_irp(IrpBlock* b) {
  Io& io = I();
  std::lock_guard<std::mutex> l(io.pending_mu);
  // The file may have several requests, so the range is searched for this very block.
  auto range = io.user_pending.equal_range(b->user_file);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == b) {
      io.user_pending.erase(it);
      break;
    }
  }
  // cancel_user_irps still has this block in its list. Freeing is left to it by setting
  // free_deferred, and the caller must then leave the block alone.
  if (b->cancel_holds > 0) {
    b->free_deferred = true;
    return false;
  }
  return true;
}

// Cancels the pending requests of a file, or only those issued by the calling thread, and returns
// how many it tried. The count includes requests that had no cancel routine and stay pending. Each
// one is pinned by a hold first, so a completion running meanwhile cannot free a block that is
// still to be visited.
size_t cancel_user_irps(PFILE_OBJECT file, bool calling_thread_only) {
  Io& io = I();
  std::vector<IrpBlock*> held;
  {
    std::lock_guard<std::mutex> l(io.pending_mu);
    auto range = io.user_pending.equal_range(file);
    for (auto it = range.first; it != range.second; ++it) {
      if (calling_thread_only && it->second->user_thread != std::this_thread::get_id()) continue;
      // A count and not a flag, because two threads may be cancelling the same request; the one
      // that drops the last hold does the freeing.
      it->second->cancel_holds++;
      held.push_back(it->second);
    }
  }
  // Outside the lock: a cancel routine completes the request, which untracks it.
  for (IrpBlock* b : held) IoCancelIrp(&b->irp);
  std::vector<IrpBlock*> done;
  {
    std::lock_guard<std::mutex> l(io.pending_mu);
    // If the request completed during the cancel, untrack_user_irp set free_deferred, and the drop
    // from 1 to 0 makes it due for freeing here. If it is still pending, only the hold goes away
    // and its later completion frees it.
    for (IrpBlock* b : held)
      if (--b->cancel_holds == 0 && b->free_deferred) done.push_back(b);
  }
  for (IrpBlock* b : done) free_irp_block(b);
  return held.size();
}

}  // namespace io_internal

// Counts IRPs not yet freed; blocks in the quarantine are not included.
size_t irps_alive() {
  std::lock_guard<std::mutex> l(io_internal::I().mu);
  return io_internal::I().live.size();
}

namespace core {
// Appends one line for each IRP, device and driver object still registered, then lets the machine
// add its own.
void add_leak_lines(std::vector<std::string>* out) {
  auto& io = io_internal::I();
  {
    std::lock_guard<std::mutex> l(io.mu);
    for (auto* b : io.live) {
      PIRP irp = &b->irp;
      std::string where = "not sent";
      // CurrentLocation is StackCount + 1 until the first IoCallDriver, when there is no current
      // location to read.
      if (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        char buf[96];
        snprintf(buf, sizeof buf, "major 0x%02x minor 0x%02x at device %p", s->MajorFunction, s->MinorFunction,
                 (void*)s->DeviceObject);
        where = buf;
      }
      out->push_back("IRP #" + std::to_string(b->serial) + " (" + where + ")");
    }
    for (auto* d : io.devices) {
      char buf[128];
      // The name is appended outside the fixed buffer because its length is not bounded here.
      snprintf(buf, sizeof buf, "device object %p%s (%s)", (void*)d,
               d->DeviceObjectExtension->deleted ? ", deleted" : "",
               d->DeviceObjectExtension->is_pdo ? "bus" : "driver");
      out->push_back(buf + (d->DeviceObjectExtension->name.empty() ? std::string()
                                                                   : " " + narrow(d->DeviceObjectExtension->name)));
    }
    for (auto* d : io.drivers)
      out->push_back("driver object " + narrow(d->DriverName.Buffer, d->DriverName.Length / sizeof(WCHAR)));
  }
  // Called after the lock is dropped, so the machine's reporter can use functions that take it.
  machine_leak_lines(out);
}
}  // namespace core
}  // namespace sim

using namespace sim::io_internal;
using sim::core::fault;

// -----------------------------------------------------------------------------------------------
// Device objects

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                   DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
  *DeviceObject = nullptr;
  // Reported, but the call goes on. Many checks below work the same way: the fault records the
  // misuse and the operation still runs where it can.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) fault("IoCreateDevice at IRQL %d", KeGetCurrentIrql());
  std::wstring name;
  if (DeviceName && DeviceName->Length) name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
  // A name must be a full object path starting with a backslash; an empty or absent name makes an
  // unnamed device.
  if (!name.empty() && name[0] != L'\\') return STATUS_OBJECT_NAME_INVALID;
  PDEVICE_OBJECT d = new_device(DriverObject, DeviceExtensionSize);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->DeviceType = DeviceType;
  d->Characteristics = DeviceCharacteristics;
  // The flag marks a device whose driver has not finished setting it up; by the WDM rules the
  // driver clears it, except for devices made in DriverEntry.
  d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  d->DeviceObjectExtension->name = name;
  Io& io = I();
  {
    std::lock_guard<std::mutex> l(io.mu);
    if (!name.empty()) {
      std::wstring key = sim::core::to_lower(name);
      // The test and the insertion happen under one lock, so of two threads creating the same name
      // one gets the collision. The losing device is in no table yet and can be freed directly.
      if (io.names.count(key)) {
        free_device_memory(d);
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io.names[key] = d;
    }
    io.devices.insert(d);
    // New devices go to the head of the driver's list, so walking DeviceObject and NextDevice
    // gives the newest first.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
  }
  *DeviceObject = d;
  return STATUS_SUCCESS;
}

// Takes the device out of the name table and the driver's list at once, but frees the memory only
// when no reference is left; otherwise the last dereference_device does it.
extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  Io& io = I();
  bool free_now;
  {
    std::lock_guard<std::mutex> l(io.mu);
    _DEVOBJ_EXTENSION* e = DeviceObject->DeviceObjectExtension;
    // The set is searched before e->deleted is read, so a pointer that is not registered is
    // reported first.
    if (!io.devices.count(DeviceObject) || e->deleted) {
      fault("IoDeleteDevice of %p: not a live device object", (void*)DeviceObject);
      return;
    }
    if (DeviceObject->AttachedDevice)
      fault("IoDeleteDevice of %p while another device is attached on top of it", (void*)DeviceObject);
    if (e->lower) {
      fault("IoDeleteDevice of %p before IoDetachDevice from the device below", (void*)DeviceObject);
      e->lower->AttachedDevice = nullptr;
      e->lower = nullptr;
    }
    e->deleted = true;
    // The name becomes free for a new device even while references keep this one in memory.
    if (!e->name.empty()) io.names.erase(sim::core::to_lower(e->name));
    if (PDRIVER_OBJECT drv = DeviceObject->DriverObject) {
      // Walks pointers to links instead of nodes, so removing the head needs no special case.
      for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == DeviceObject) {
          *p = DeviceObject->NextDevice;
          break;
        }
      }
    }
    free_now = e->references <= 0;
    if (free_now) io.devices.erase(DeviceObject);
  }
  if (free_now) free_device_memory(DeviceObject);
}

// Puts SourceDevice on top of the stack that TargetDevice belongs to and returns the device
// directly below it, which may differ from TargetDevice. Null if the present top is already
// deleted. No reference is taken on either device.
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> l(I().mu);
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (top->DeviceObjectExtension->deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->DeviceObjectExtension->lower = top;
  // Each level adds one location: a bus device with 1 gives 2 to the function device above it and
  // 3 to a filter on that. IRPs sized from the top device then have a location for each driver on
  // the way down.
  SourceDevice->StackSize = CCHAR(top->StackSize + 1);
  SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and breaks both directions
// of the link. It must run before IoDeleteDevice of the upper device.
extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> l(I().mu);
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (!above) {
    fault("IoDetachDevice of %p: nothing is attached to it", (void*)TargetDevice);
    return;
  }
  above->DeviceObjectExtension->lower = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = top_of_stack(DeviceObject);
  reference_device(top);
  return top;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) { return top_of_stack(DeviceObject); }

// Gives a driver zeroed memory under an id of its choosing; an id can be used once per driver. The
// memory lives until delete_driver_object.
extern "C" NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                                    ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
  *DriverObjectExtension = nullptr;
  std::lock_guard<std::mutex> l(I().mu);
  for (auto& b : I().driver_extensions)
    if (b->driver == DriverObject && b->id == ClientIdentificationAddress) return STATUS_OBJECT_NAME_COLLISION;
  auto b = std::make_unique<DriverExtensionBlock>();
  b->driver = DriverObject;
  b->id = ClientIdentificationAddress;
  // At least one byte is reserved, so a request for 0 bytes still yields a non-null pointer.
  b->bytes.assign(DriverObjectExtensionSize ? DriverObjectExtensionSize : 1, 0);
  *DriverObjectExtension = b->bytes.data();
  // The vector holds pointers to the blocks, so its growth does not move bytes already given to a
  // driver.
  I().driver_extensions.push_back(std::move(b));
  return STATUS_SUCCESS;
}

// Null when the driver has allocated nothing under this id.
extern "C" PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
  std::lock_guard<std::mutex> l(I().mu);
  for (auto& b : I().driver_extensions)
    if (b->driver == DriverObject && b->id == ClientIdentificationAddress) return b->bytes.data();
  return nullptr;
}

// Only device objects are counted; for an object with another Type the call does nothing. The Type
// field is read first, so the object must begin with one.
extern "C" VOID ObReferenceObject(PVOID Object) {
  if (static_cast<PDEVICE_OBJECT>(Object)->Type == IO_TYPE_DEVICE)
    reference_device(static_cast<PDEVICE_OBJECT>(Object));
}

extern "C" VOID ObDereferenceObject(PVOID Object) {
  if (static_cast<PDEVICE_OBJECT>(Object)->Type == IO_TYPE_DEVICE)
    dereference_device(static_cast<PDEVICE_OBJECT>(Object));
}

// -----------------------------------------------------------------------------------------------
// IRPs

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  return allocate_irp(StackSize, IrpKind::kDriver);
}

// Frees only IRPs from IoAllocateIrp, and only while their owner has them: never sent, or back
// through a completion routine that returned STATUS_MORE_PROCESSING_REQUIRED.
extern "C" VOID IoFreeIrp(PIRP Irp) {
  IrpBlock* b = block_of(Irp);
  if (!live_block(b, "IoFreeIrp")) return;
  if (b->kind != IrpKind::kDriver) {
    fault("IoFreeIrp of an IRP the I/O manager owns (IoBuildDeviceIoControlRequest or user I/O)");
    return;
  }
  if (b->state.load() == kDispatched) {
    fault("IoFreeIrp of an IRP that a lower driver still holds");
    return;
  }
  if (irp_has_cancel_routine(Irp)) fault("IoFreeIrp of an IRP with a cancel routine set");
  free_irp_block(b);
}

// Returns an owned IRP to the state allocate_irp left it in, with the given status, so it can be
// sent again without a new allocation.
extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  IrpBlock* b = block_of(Irp);
  if (!live_block(b, "IoReuseIrp")) return;
  if (b->state.load() == kDispatched) {
    fault("IoReuseIrp of an IRP that a lower driver still holds");
    return;
  }
  if (irp_has_cancel_routine(Irp)) fault("IoReuseIrp of an IRP with a cancel routine set");
  // These values describe the allocation itself and must survive the memset, which clears the IRP
  // and the stack locations behind it. The IrpBlock fields lie outside that range and keep their
  // contents.
  CCHAR stack = Irp->StackCount;
  UCHAR flags = Irp->AllocationFlags;
  USHORT size = Irp->Size;
  memset(Irp, 0, size);
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = size;
  Irp->StackCount = stack;
  Irp->AllocationFlags = flags;
  Irp->CurrentLocation = CHAR(stack + 1);
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + stack;
  InitializeListHead(&Irp->ThreadListEntry);
  Irp->IoStatus.Status = Iostatus;
  b->state = kOwned;
}

// Moves the IRP down one location and runs the driver's dispatch routine in the caller's thread.
// The IRP may be completed and freed when this returns, so a caller may rely only on the returned
// status.
extern "C" NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IrpBlock* b = block_of(Irp);
  if (!live_block(b, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
  if (Irp->CurrentLocation <= 1) {
    fault("IoCallDriver to %p: no stack location left (the IRP was allocated with too few)", (void*)DeviceObject);
    return STATUS_INVALID_PARAMETER;
  }
  if (DeviceObject->DeviceObjectExtension->deleted)
    fault("IoCallDriver to %p: the device object has been deleted", (void*)DeviceObject);
  // The counter and the pointer describe the same position and must move together. The caller has
  // filled this location beforehand through IoGetNextIrpStackLocation or by copying or skipping
  // its own.
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
  sl->DeviceObject = DeviceObject;
  b->state = kDispatched;
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[sl->MajorFunction];
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS status = dispatch(DeviceObject, Irp);
  if (KeGetCurrentIrql() != before) {
    fault("dispatch routine for major function 0x%02x returned at IRQL %d, entered at %d", sl->MajorFunction,
          KeGetCurrentIrql(), before);
    KeLowerIrql(before);
  }
  return status;
}

// Walks from the current location up to the top, running the completion routines on the way, then
// finishes the IRP by its kind. The position is kept in the IRP itself, so after a routine has
// stopped the walk, a later call resumes at the location above it.
extern "C" VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  (void)PriorityBoost;
  IrpBlock* b = block_of(Irp);
  if (!live_block(b, "IoCompleteRequest")) return;
  int st = b->state.load();
  if (st == kCompleting) {
    fault("IoCompleteRequest: the IRP is already being completed (completed twice)");
    return;
  }
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) fault("IoCompleteRequest above DISPATCH_LEVEL");
  if (Irp->IoStatus.Status == STATUS_PENDING) fault("IoCompleteRequest with STATUS_PENDING");
  // Cleared as well as reported, so that a later IoCancelIrp cannot call into the driver for an
  // IRP it has given up.
  if (irp_has_cancel_routine(Irp)) {
    fault("IoCompleteRequest of an IRP whose cancel routine is still set");
    IoSetCancelRoutine(Irp, nullptr);
  }
  b->state = kCompleting;
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    // Tells the routine about to run whether the driver below marked the IRP pending.
    Irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
    PVOID context = sl->Context;
    UCHAR control = sl->Control;
    // Cleared before the routine runs, since the routine may send the IRP down again through this
    // same location.
    sl->CompletionRoutine = nullptr;
    sl->Context = nullptr;
    sl->Control = 0;
    // Moves up first: a routine is stored in the location of the driver below the one that set it,
    // and must see its own location as current.
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    // Each flag is tested separately. A cancelled IRP that ended in an error runs a routine
    // registered for cancel only, while a successful, uncancelled one skips it.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp_cancelled(Irp) && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The driver that set the routine owns the location now current. The creator of an IRP has
      // no location of its own, so its routine gets a null device.
      PDEVICE_OBJECT owner =
          Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
      // While the routine runs the IRP belongs to it, which lets it free, reuse or resend the IRP
      // without a fault.
      b->state = kOwned;
      KIRQL before = KeGetCurrentIrql();
      NTSTATUS r = routine(owner, Irp, context);
      if (KeGetCurrentIrql() != before) {
        fault("completion routine returned at IRQL %d, called at %d", KeGetCurrentIrql(), before);
        KeLowerIrql(before);
      }
      // Nothing in the block may be touched after this, as the routine may have freed the IRP or
      // another thread may be completing it.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;  // the IRP is the routine's again
      // Still kOwned means the routine left the IRP alone. Reading the state after a wrong free
      // works because the block is in the quarantine.
      if (b->state.load() != kOwned) {
        fault("completion routine freed or resent the IRP but did not return STATUS_MORE_PROCESSING_REQUIRED");
        return;
      }
      b->state = kCompleting;
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      IoMarkIrpPending(Irp);
    }
  }

  // The top of the stack: the I/O manager finishes the IRP.
  switch (b->kind) {
  case IrpKind::kDriver:
    fault(
        "an IRP from IoAllocateIrp completed past its owner: its completion routine must return "
        "STATUS_MORE_PROCESSING_REQUIRED");
    // Handed back to the allocator, so the owner can still free it with IoFreeIrp.
    b->state = kOwned;
    return;
  case IrpKind::kPower: {
    // The callback gets a copy of the status and the values saved by PoRequestPowerIrp. It runs
    // before the block is freed, and may be null.
    IO_STATUS_BLOCK iosb = Irp->IoStatus;
    PREQUEST_POWER_COMPLETE done = b->power_complete;
    if (done) done(b->power_device, b->power_minor, b->power_state, b->power_context, &iosb);
    free_irp_block(b);
    return;
  }
  case IrpKind::kThread: {
    NTSTATUS status = Irp->IoStatus.Status;
    // Only buffered requests set copy_out. NT_ERROR lets warnings through, so partial data that
    // comes with a warning status still reaches the caller.
    if (b->copy_out && !NT_ERROR(status) && Irp->AssociatedIrp.SystemBuffer) {
      ULONG_PTR n = Irp->IoStatus.Information;
      // Information is clamped to the output buffer: 64 reported for a buffer of 16 faults and
      // copies 16.
      if (n > b->out_length) {
        fault("request completed with Information %lu, more than its output buffer of %u bytes", (unsigned long)n,
              b->out_length);
        n = b->out_length;
      }
      if (n && b->out_buffer) memcpy(b->out_buffer, Irp->AssociatedIrp.SystemBuffer, n);
    }
    // Unlocks and frees the whole MDL chain. The next link is read before the MDL that holds it is
    // freed.
    for (PMDL m = Irp->MdlAddress; m;) {
      PMDL next = m->Next;
      if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
      IoFreeMdl(m);
      m = next;
    }
    Irp->MdlAddress = nullptr;
    // Freed only if this code allocated it; a buffer that someone else put in the IRP stays
    // theirs.
    if (b->system_buffer_owned && Irp->AssociatedIrp.SystemBuffer) ExFreePool(Irp->AssociatedIrp.SystemBuffer);
    // Copied out first, because the block may be freed or handed to a cancelling thread in the
    // lines below.
    PIO_STATUS_BLOCK iosb = Irp->UserIosb;
    PKEVENT event = Irp->UserEvent;
    IO_STATUS_BLOCK result = Irp->IoStatus;
    if (!b->user_file || untrack_user_irp(b)) free_irp_block(b);
    // Written before the event is set: the woken thread reads the status at once and may then
    // leave the function whose stack holds both the status block and the event.
    if (iosb) *iosb = result;
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return;
  }
  }
}

extern "C" VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&I().cancel_lock, Irql); }
extern "C" VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&I().cancel_lock, Irql); }

// Asks the driver holding the IRP to give it up. TRUE means a cancel routine was called, FALSE
// that none was set; in that case the IRP is only marked, and the driver may notice the mark
// later.
extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
  IrpBlock* b = block_of(Irp);
  if (!live_block(b, "IoCancelIrp")) return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The mark comes before the routine is taken, so a driver that sets its routine just afterwards
  // and then checks the mark sees the cancellation.
  mark_irp_cancelled(Irp);
  // The exchange decides who acts: whoever takes the non-null routine, this call or the driver
  // clearing it, owns the next step.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine is entered with the lock held and passes this value to
  // IoReleaseCancelSpinLock.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(device, Irp);
  // The lock still holding this thread's token means the routine did not release it. The local
  // irql is used because the routine may have completed the IRP.
  if (__atomic_load_n(&I().cancel_lock, __ATOMIC_RELAXED) == sim::core::thread_token()) {
    fault("cancel routine returned without IoReleaseCancelSpinLock");
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}

// Builds a request that IoCompleteRequest cleans up: system buffer, MDL, status block and event.
// IoFreeIrp refuses such an IRP, so it has to be sent. Null means that an allocation failed and
// what had been built was released.
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) fault("IoBuildDeviceIoControlRequest at IRQL %d", KeGetCurrentIrql());
  PIRP irp = allocate_irp(DeviceObject->StackSize, IrpKind::kThread);
  if (!irp) return nullptr;
  IrpBlock* b = block_of(irp);
  // The parameters go into the next location, which becomes the target's current one when
  // IoCallDriver steps down.
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  sl->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  sl->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  irp->UserBuffer = OutputBuffer;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->RequestorMode = KernelMode;
  b->out_buffer = OutputBuffer;
  b->out_length = OutputBufferLength;
  switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
  case METHOD_BUFFERED: {
    // One buffer serves both directions, so it takes the larger length. With 8 bytes in and 64 out
    // it has 64 bytes: 8 copied from the input and 56 zero. With both lengths 0 the system buffer
    // stays null.
    ULONG n = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    if (n) {
      PVOID sb = ExAllocatePoolWithTag(NonPagedPool, n, sim::pool_tag("Iosb"));
      if (!sb) {
        free_irp_block(b);
        return nullptr;
      }
      memset(sb, 0, n);
      if (InputBuffer && InputBufferLength) memcpy(sb, InputBuffer, InputBufferLength);
      irp->AssociatedIrp.SystemBuffer = sb;
      b->system_buffer_owned = true;
      b->copy_out = OutputBuffer && OutputBufferLength;
    }
    break;
  }
  case METHOD_IN_DIRECT:
  case METHOD_OUT_DIRECT: {
    // The direct methods buffer the input only; the output is reached through an MDL, so copy_out
    // stays false.
    if (InputBuffer && InputBufferLength) {
      PVOID sb = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, sim::pool_tag("Iosb"));
      if (!sb) {
        free_irp_block(b);
        return nullptr;
      }
      memcpy(sb, InputBuffer, InputBufferLength);
      irp->AssociatedIrp.SystemBuffer = sb;
      b->system_buffer_owned = true;
    }
    if (OutputBuffer && OutputBufferLength) {
      // Passing the IRP makes this its MdlAddress, where completion finds it to unlock and free
      // it.
      PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
      if (!mdl) {
        if (irp->AssociatedIrp.SystemBuffer) ExFreePool(irp->AssociatedIrp.SystemBuffer);
        free_irp_block(b);
        return nullptr;
      }
      MmProbeAndLockPages(mdl, KernelMode,
                          METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    }
    break;
  }
  default:
    // The remaining method passes the raw pointers: input here and output in UserBuffer, with no
    // copy made.
    sl->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    break;
  }
  return irp;
}

// -----------------------------------------------------------------------------------------------
// MDLs

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                              PIRP Irp) {
  (void)ChargeQuota;
  auto* m = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), sim::kTagMdl));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->Size = sizeof(MDL);
  ULONG_PTR va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
  // Splits the address into page and offset: with 4096-byte pages, 0x12345 gives StartVa 0x12000
  // and ByteOffset 0x345.
  m->StartVa = reinterpret_cast<PVOID>(va & ~ULONG_PTR(PAGE_SIZE - 1));
  m->ByteOffset = ULONG(va & (PAGE_SIZE - 1));
  m->ByteCount = Length;
  if (Irp) {
    if (SecondaryBuffer) {
      PMDL* p = &Irp->MdlAddress;
      while (*p) p = &(*p)->Next;
      *p = m;
    } else {
      Irp->MdlAddress = m;
    }
  }
  return m;
}

// Does not unlink the MDL from an IRP. Whoever frees one still reachable from MdlAddress must
// clear that link, or completion of a threaded IRP would free it again.
extern "C" VOID IoFreeMdl(PMDL Mdl) {
  if (Mdl->MdlFlags & MDL_PAGES_LOCKED) fault("IoFreeMdl of an MDL whose pages are still locked");
  ExFreePoolWithTag(Mdl, sim::kTagMdl);
}

extern "C" VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  // The system address is the buffer's own address; no second mapping is made.
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Locking is recorded as flags and not counted, so a second lock is a fault and one MmUnlockPages
// undoes it.
extern "C" VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  (void)AccessMode;
  (void)Operation;
  if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) fault("MmProbeAndLockPages of an MDL already locked");
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
}

extern "C" VOID MmUnlockPages(PMDL MemoryDescriptorList) {
  if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) fault("MmUnlockPages of an MDL that is not locked");
  // MappedSystemVa keeps its value; the cleared flags are what make MmGetSystemAddressForMdlSafe
  // refuse the MDL.
  MemoryDescriptorList->MdlFlags &= SHORT(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
}

// Returns the address only for an MDL that was locked or built for non-paged pool, since only
// those steps fill in MappedSystemVa; otherwise null.
extern "C" PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  (void)Priority;
  if (!(Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED))) {
    fault("MmGetSystemAddressForMdlSafe of an MDL that is neither locked nor built for non-paged pool");
    return nullptr;
  }
  return Mdl->MappedSystemVa;
}

// -----------------------------------------------------------------------------------------------
// Work items

struct _IO_WORKITEM {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  // True from IoQueueWorkItem until just before the routine starts. Accessed with atomic
  // operations because the queueing and the worker threads both use it.
  bool queued;
};

// The fields are set one by one because pool memory does not come zeroed. The device is not
// referenced until the item is queued.
extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* w = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), sim::kTagWorkItem));
  if (!w) return nullptr;
  w->device = DeviceObject;
  w->routine = nullptr;
  w->context = nullptr;
  w->queued = false;
  return w;
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (__atomic_load_n(&IoWorkItem->queued, __ATOMIC_ACQUIRE)) fault("IoFreeWorkItem of a queued work item");
  ExFreePoolWithTag(IoWorkItem, sim::kTagWorkItem);
}

extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                                PVOID Context) {
  (void)QueueType;
  sim::core::MachineHooks* h = sim::core::machine_hooks();
  if (!h) {
    fault("IoQueueWorkItem without a machine");
    return;
  }
  // Claims the item before its fields are written, so a second call cannot replace the routine and
  // context of a run still waiting.
  if (__atomic_exchange_n(&IoWorkItem->queued, true, __ATOMIC_ACQ_REL)) {
    fault("IoQueueWorkItem of a work item that is already queued");
    return;
  }
  IoWorkItem->routine = WorkerRoutine;
  IoWorkItem->context = Context;
  // Keeps the device in memory until run_work_item drops the reference, even if the driver deletes
  // it meanwhile. It must precede the queueing, after which the item may run at once.
  reference_device(IoWorkItem->device);
  h->queue_work_item(IoWorkItem);
}

namespace sim {
namespace io_internal {
// Runs one queued work item on the system worker thread.
void run_work_item(PIO_WORKITEM w) {
  // Everything needed later is copied out now, since the item may be freed or queued again once
  // queued is cleared.
  PDEVICE_OBJECT device = w->device;
  PIO_WORKITEM_ROUTINE routine = w->routine;
  PVOID context = w->context;
  // Cleared before the call, so the routine may free or requeue its own item without a fault.
  __atomic_store_n(&w->queued, false, __ATOMIC_RELEASE);
  routine(device, context);  // may free the work item
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    fault("work item returned at IRQL %d", KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
  // May free the device if it was deleted while the item was waiting.
  dereference_device(device);
}
}  // namespace io_internal
}  // namespace sim

// -----------------------------------------------------------------------------------------------
// Power

extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE old;
  old.DeviceState = DeviceObject->DeviceObjectExtension->power;
  // Only device power states are recorded; for a system state the stored value stays as it is.
  if (Type == DevicePowerState) DeviceObject->DeviceObjectExtension->power = State.DeviceState;
  return old;
}

// Power IRPs are not queued one behind another here, as PoCallDriver sends them directly, so only
// the IRP is checked.
extern "C" VOID PoStartNextPowerIrp(PIRP Irp) {
  if (!live_block(block_of(Irp), "PoStartNextPowerIrp")) return;
}

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

// Creates a power IRP and sends it through the whole stack. The outcome is reported only to
// CompletionFunction, which may run before this function returns; a null one is allowed. Other
// minor functions are rejected before anything is allocated.
extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  // The request enters at the top whichever device of the stack asks for it, so drivers above the
  // requester see it too.
  PDEVICE_OBJECT top = top_of_stack(bottom_of_stack(DeviceObject));
  PIRP irp = allocate_irp(top->StackSize, IrpKind::kPower);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IrpBlock* b = block_of(irp);
  b->power_complete = CompletionFunction;
  b->power_context = Context;
  // The callback is given the device that asked, not the top one the IRP is sent to.
  b->power_device = DeviceObject;
  b->power_minor = MinorFunction;
  b->power_state = PowerState;
  // What the callback sees if no driver in the stack sets a status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_POWER;
  sl->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    sl->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    sl->Parameters.Power.Type = DevicePowerState;
    sl->Parameters.Power.State = PowerState;
  }
  // Stored before sending, because the IRP may already be completed and freed when PoCallDriver
  // returns.
  if (Irp) *Irp = irp;
  PoCallDriver(top, irp);
  return STATUS_PENDING;
}
