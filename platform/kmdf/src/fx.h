// The framework's objects behind the opaque handles of wdf.h / wdfusb.h, and the helpers its
// parts share. Every object lives in one pool block (tag "FxOb": the object, then its typed
// context), so the kernel's leak check sees any object left behind.
#pragma once

#include <wdf.h>
#include <wdfusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "sim/kernel.h"
#include "sim/kmdf.h"

namespace fx {

constexpr ULONG kObjectTag = sim::pool_tag("FxOb");  // object blocks

enum class Kind : uint8_t {
  kDriver,
  kDevice,
  kQueue,
  kRequest,
  kMemory,
  kSpinLock,
  kCollection,
  kFileObject,
  kUsbDevice,
  kUsbInterface,
  kUsbPipe,
};
const char* kind_name(Kind kind);

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  // Runs when the object is deleted (its children are gone already); resources that must be
  // released at deletion rather than at the last reference go here.
  virtual void on_delete() {}

  const Kind kind;
  Object* parent = nullptr;
  std::vector<Object*> children;  // guarded by the tree lock
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO context_type = nullptr;
  void* context = nullptr;
  WDF_SYNCHRONIZATION_SCOPE scope = WdfSynchronizationScopeInheritFromParent;
  std::atomic<int> refs{1};
  bool deleted = false;  // guarded by the tree lock
};

// Sits just before an object's context, so that a context leads back to its object.
struct ContextHeader {
  Object* object;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
  uint64_t magic;
};
constexpr uint64_t kContextMagic = 0x5846'4354'5854'0001ull;

std::mutex& tree_lock();

// Allocates the object's block (object + context), links it to its parent (attributes'
// ParentObject, else default_parent) and makes its handle valid.
NTSTATUS allocate(PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent, size_t object_size, size_t object_align,
                  void** storage, void** context, size_t* context_size);
void publish(Object* object, PWDF_OBJECT_ATTRIBUTES attributes, Object* parent, void* context, size_t context_size);
void free_storage(void* storage);

template <class T, class... Args>
NTSTATUS create(PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent, T** out, Args&&... args) {
  void* storage = nullptr;
  void* context = nullptr;
  size_t context_size = 0;
  *out = nullptr;
  NTSTATUS status = allocate(attributes, default_parent, sizeof(T), alignof(T), &storage, &context, &context_size);
  if (!NT_SUCCESS(status)) return status;
  T* object = new (storage) T(std::forward<Args>(args)...);
  Object* parent = attributes != nullptr && attributes->ParentObject != nullptr
                       ? reinterpret_cast<Object*>(attributes->ParentObject)
                       : default_parent;
  publish(object, attributes, parent, context, context_size);
  *out = object;
  return STATUS_SUCCESS;
}

// Deletes an object and its children (children first), then drops the tree's reference.
void delete_object(Object* object);
void reference(Object* object);
void release(Object* object);

// A handle the driver passed in, checked: a fault (and NULL) when it is not a live object of
// one of the expected kinds.
Object* lookup(const void* handle, const char* api);
template <class T>
T* get(const void* handle, const char* api, Kind kind) {
  Object* o = lookup(handle, api);
  if (o == nullptr) return nullptr;
  if (o->kind != kind) {
    sim::report_fault(std::string(api) + ": handle is a " + kind_name(o->kind) + ", not a " + kind_name(kind));
    return nullptr;
  }
  return static_cast<T*>(o);
}

template <class H>
H handle(Object* o) {
  return reinterpret_cast<H>(o);
}

// STATUS_SUCCESS, or the scripted failure of this call.
NTSTATUS scripted(sim::kmdf::Call call);

void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------

struct Device;
struct Queue;
struct Request;
struct IoTarget;
struct UsbDevice;
struct UsbInterface;
struct UsbPipe;
struct Memory;

struct Driver : Object {
  Driver() : Object(Kind::kDriver) {}
  PDRIVER_OBJECT wdm = nullptr;
  WDF_DRIVER_CONFIG config{};
  ULONG pool_tag = 0;
};
Driver* the_driver();
void set_the_driver(Driver* driver);

struct FileObject : Object {
  FileObject() : Object(Kind::kFileObject) {}
  Device* device = nullptr;
  PFILE_OBJECT wdm = nullptr;
};

struct Memory : Object {
  Memory() : Object(Kind::kMemory) {}
  ~Memory() override;
  void* buffer = nullptr;
  size_t size = 0;
  ULONG tag = 0;
};

struct SpinLock : Object {
  SpinLock() : Object(Kind::kSpinLock) { KeInitializeSpinLock(&lock); }
  KSPIN_LOCK lock;
  KIRQL old_irql = PASSIVE_LEVEL;
};

struct Collection : Object {
  Collection() : Object(Kind::kCollection) {}
  void on_delete() override;
  std::mutex mu;
  std::vector<Object*> items;
};

// An I/O target: where a driver's requests go down the stack (the USB device and its pipes).
struct IoTarget : Object {
  explicit IoTarget(Kind k);
  Device* device = nullptr;
  std::mutex mu;
  WDF_IO_TARGET_STATE state = WdfIoTargetStarted;
  std::vector<Request*> sent;  // sent and not yet back
  std::deque<Request*> held;   // sent while stopped, go out at start
  size_t in_flight = 0;        // sent requests whose completion has not finished
  KEVENT idle;                 // signalled while in_flight is 0

  void stop(WDF_IO_TARGET_SENT_IO_ACTION action);
  NTSTATUS start();
  void cancel_sent_and_wait();
  // At removal: no more sends; held requests complete as cancelled.
  void close_for_removal();
  void on_delete() override { on_delete_target(); }
  void on_delete_target();
};

enum class RequestOrigin : uint8_t { kDelivered, kCreated };
enum class SendState : uint8_t { kIdle, kHeld, kSent };

struct Request : Object {
  Request() : Object(Kind::kRequest) {}
  void on_delete() override;
  ~Request() override;

  RequestOrigin origin = RequestOrigin::kCreated;
  Device* device = nullptr;
  PIRP irp = nullptr;

  // delivered requests
  Queue* queue = nullptr;
  FileObject* create_file = nullptr;  // the create request's new file object
  std::atomic<bool> completed{false};
  bool acknowledged = false;  // EvtIoStop acknowledged it (queue lock)
  bool presented = false;     // its callback has begun (queue lock); EvtIoStop is only for these
  // EvtIoStop / EvtIoResume calls running on it, and a deletion put off until they return
  // (queue lock): a completion from outside the presentation lock must not pull the handle
  // from under such a call.
  int queue_callbacks = 0;
  bool delete_after_callbacks = false;
  ULONG_PTR information = 0;
  PMDL made_mdl = nullptr;  // an MDL this layer built over a system buffer

  // driver-created requests
  // The target it was made for, then the one it was formatted for and sent to; atomic, as a
  // cancel on another thread reads it to find the lock that guards send_state.
  std::atomic<IoTarget*> target{nullptr};
  PFN_WDF_REQUEST_COMPLETION_ROUTINE completion = nullptr;
  WDFCONTEXT completion_context = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  SendState send_state = SendState::kIdle;  // guarded by the target's lock
  int cancel_holds = 0;                     // cancels under way on the sent IRP (target's lock)
  bool completion_deferred = false;         // came back meanwhile; the last cancel finishes it
  bool formatted = false;
  PURB urb = nullptr;
  Memory* urb_memory = nullptr;
  WDF_REQUEST_COMPLETION_PARAMS params{};
  WDF_USB_REQUEST_COMPLETION_PARAMS usb_params{};
};

// Runs the driver's completion routine with the request's status, once the lower driver has
// completed it (or the target dropped it unsent: a held request at a cancel or a removal).
void run_completion_routine(Request* request, NTSTATUS status, ULONG_PTR information);
// Resets a created request's IRP and formats it for its target; done before the request is
// marked sent, since from then on a cancel may reach the IRP.
void prepare(Request* request);
// Sends a prepared request down to its target's device (the target's counters already taken).
void submit(Request* request);
// Completes a delivered request towards the I/O manager.
void complete_delivered(Request* request, NTSTATUS status, ULONG_PTR information, CCHAR boost = IO_NO_INCREMENT);
// A delivered request whose handle a stop callback still holds after it completed: its IRP is
// gone (reported as a fault; true).
bool completed_already(Request* request, const char* api);
// A delivered request for an IRP, with the device's request attributes.
NTSTATUS make_delivered(Device* device, PIRP irp, Request** out);

struct Queue : Object {
  Queue() : Object(Kind::kQueue) {}
  Device* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  std::mutex* sync = nullptr;  // the presentation lock of the synchronization scope, if any
  std::mutex own_sync;

  enum class State { kAccepting, kStopped, kPurged };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kAccepting;
  std::deque<Request*> waiting;  // arrived while stopped (or while a sequential queue is busy)
  std::set<Request*> owned;      // presented and not completed
  std::set<Request*> finishing;  // completed by the driver, IRP not yet completed (keys only)

  void dispatch(Request* request);
  void pump();
  void present(Request* request);
  // At completion, before the request object may go: no longer the driver's, so no stop or
  // purge takes it up from now on. True if a stop or resume callback is running on it, in which
  // case the handle stays valid and the callback's end deletes it.
  bool completing(Request* request);
  // Once its IRP is completed.
  void completed(Request* request);
  void stop_and_suspend();  // power down / stop: EvtIoStop with the suspend action
  void resume();
  void purge();  // removal: EvtIoStop with the purge action; new requests refused

 private:
  // Runs a stop or resume callback on a request the driver owned when the stop began, if it is
  // still the driver's (neither completed nor, for a stop, acknowledged) once the presentation
  // lock is held.
  template <class F>
  void call_if_owned(Request* request, bool unless_acknowledged, F callback);
};

struct DeviceInterfaceEntry {
  GUID guid;
  UNICODE_STRING link;
};

enum class PnpState : uint8_t { kAdded, kStarted, kStopped, kSurpriseRemoved, kRemoved };

struct Device : Object {
  Device() : Object(Kind::kDevice) {}
  void on_delete() override;

  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;

  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG file_config{};
  bool has_file_config = false;
  WDF_OBJECT_ATTRIBUTES file_attributes{};
  bool has_file_attributes = false;
  WDF_OBJECT_ATTRIBUTES request_attributes{};
  bool has_request_attributes = false;
  WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
  bool power_policy_owner = true;

  WDF_DEVICE_PNP_CAPABILITIES caps{};
  bool caps_set = false;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
  bool idle_assigned = false;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake{};
  bool wake_assigned = false;

  std::mutex device_sync;  // the presentation lock of device synchronization scope
  Queue* default_queue = nullptr;
  std::vector<DeviceInterfaceEntry> interfaces;
  UsbDevice* usb = nullptr;

  std::mutex mu;  // files, targets, state
  std::map<PFILE_OBJECT, FileObject*> files;
  std::vector<IoTarget*> targets;
  std::atomic<PnpState> state{PnpState::kAdded};
};

Device* device_of(PDEVICE_OBJECT fdo);
void set_interfaces_state(Device* device, BOOLEAN enable);
NTSTATUS dispatch_pnp(Device* device, PIRP irp);
// Deletes the framework device with its children, detaches it and deletes its device object.
void destroy_removed_device(Device* device);

// USB

struct UsbPipe : IoTarget {
  UsbPipe() : IoTarget(Kind::kUsbPipe) {}
  UsbInterface* usb_interface = nullptr;
  WDF_USB_PIPE_INFORMATION info{};
  USBD_PIPE_HANDLE pipe_handle = nullptr;
  bool no_max_packet_size_check = false;
};

struct UsbInterface : Object {
  UsbInterface() : Object(Kind::kUsbInterface) {}
  UsbDevice* usb = nullptr;
  UCHAR number = 0;
  UCHAR setting = 0;
  USBD_INTERFACE_HANDLE interface_handle = nullptr;
  std::vector<UsbPipe*> pipes;
};

struct UsbDevice : IoTarget {
  UsbDevice() : IoTarget(Kind::kUsbDevice) {}
  USB_DEVICE_DESCRIPTOR device_descriptor{};
  std::vector<uint8_t> config;  // the whole configuration descriptor
  ULONG traits = 0;
  USBD_VERSION_INFORMATION version{};
  ULONG hcd_capabilities = 0;
  USBD_CONFIGURATION_HANDLE configuration_handle = nullptr;
  std::vector<UsbInterface*> interfaces;
};

// A URB sent down the device's stack and waited for. timeout_100ns: 0 = wait as long as it takes;
// negative relative, positive absolute. A time-out cancels the URB and gives STATUS_IO_TIMEOUT.
NTSTATUS submit_urb_sync(Device* device, PURB urb, LONGLONG timeout_100ns);
// An internal device-control request (RESET_PORT, GET_PORT_STATUS) sent down and waited for.
NTSTATUS internal_ioctl_sync(Device* device, ULONG code, PVOID argument1);

IoTarget* target_of(const void* handle, const char* api);

}  // namespace fx
