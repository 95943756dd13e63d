// The simulated machine: I/O manager (handles, file objects), PnP manager (device nodes, driver
// loading, start/stop/removal, device interfaces), a USB host controller with ports and the one
// frame clock that drives the bus and every wait with a time-out.
//
// One Machine at a time per process; the kernel calls of drivers and the application calls of
// platform/winapi go to it.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel.h"
#include "sim/usb_function.h"

namespace sim {

enum class ClockMode {
  kRealTime,  // one frame per real millisecond (the demo)
  kFast,      // frames back to back while anything waits on time (transfers, time-outs, timers)
  kStepped,   // frames only when a test calls step()
};

enum class UsbSpeed { kFull, kHigh };

struct MachineOptions {
  unsigned ports = 4;
  ClockMode clock = ClockMode::kStepped;
};

// Where a device node is in its life.
enum class DeviceState {
  kEmpty,     // nothing plugged in
  kNoDriver,  // plugged, but no driver, DriverEntry or AddDevice failed
  kAdded,     // AddDevice done, not started
  kStarted,
  kStartFailed,      // START_DEVICE failed (REMOVE_DEVICE has been sent)
  kStopped,          // STOP_DEVICE done
  kSurpriseRemoved,  // unplugged; REMOVE_DEVICE follows when the last handle closes
  kRemoved,          // REMOVE_DEVICE done, device objects gone
};

// A vendor or class control transfer that reached the function.
struct ControlRecord {
  uint64_t frame = 0;
  SetupPacket setup{};
  std::vector<uint8_t> data;  // OUT: what the host sent; IN: what the function answered
  uint32_t usbd_status = 0;
};

// A request that reached a port's physical device object.
struct PdoRequest {
  UCHAR major = 0;
  UCHAR minor = 0;
  ULONG io_control_code = 0;     // device-control requests
  USHORT urb_function = 0xFFFF;  // IOCTL_INTERNAL_USB_SUBMIT_URB
};

// An in-memory registry. Key paths are kernel paths ("\Registry\Machine\..."), case-insensitive.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual void create_key(const std::wstring& key) = 0;
  virtual void delete_key(const std::wstring& key) = 0;  // with its subkeys
  virtual bool key_exists(const std::wstring& key) const = 0;
  virtual void set_value(const std::wstring& key, const std::wstring& name, ULONG type,
                         const std::vector<uint8_t>& data) = 0;  // creates the key
  void set_dword(const std::wstring& key, const std::wstring& name, uint32_t value);
  void set_string(const std::wstring& key, const std::wstring& name, const std::wstring& value);
  virtual bool get_value(const std::wstring& key, const std::wstring& name, ULONG* type,
                         std::vector<uint8_t>* data) const = 0;
};

class Machine {
 public:
  explicit Machine(const MachineOptions& options = MachineOptions());
  ~Machine();  // unplugs every box, unloads the driver, stops the threads
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static Machine* current();

  // --- the function driver of every box
  // Registry path \Registry\Machine\System\CurrentControlSet\Services\<service>. DriverEntry runs
  // when the first box arrives; DriverUnload when the last device object of the driver is gone.
  void install_driver(const std::wstring& service, PDRIVER_INITIALIZE driver_entry);
  std::wstring registry_path() const;
  bool driver_loaded() const;
  NTSTATUS last_driver_entry_status() const;
  PDRIVER_OBJECT driver_object() const;  // NULL when not loaded

  // --- the bus
  unsigned port_count() const;
  // A box arrives: physical device object, DriverEntry if needed, AddDevice, START_DEVICE.
  // Returns the first failure of these (STATUS_SUCCESS when the device started). Runs the PnP
  // work on the calling thread.
  NTSTATUS plug(unsigned port, UsbFunction* function, UsbSpeed speed = UsbSpeed::kFull);
  // The cable is pulled: transfers in flight fail (STATUS_DEVICE_NOT_CONNECTED,
  // USBD_STATUS_DEVICE_GONE), the stack gets SURPRISE_REMOVAL, and REMOVE_DEVICE once no handle
  // is open (at once if none is).
  void unplug(unsigned port);
  // Orderly removal: QUERY_REMOVE, then REMOVE_DEVICE, or CANCEL_REMOVE when refused. Returns the
  // query's status. The function stays plugged (as a disabled device).
  NTSTATUS remove(unsigned port);
  // Rebalance: QUERY_STOP, then STOP_DEVICE and START_DEVICE again, or CANCEL_STOP when refused.
  // Returns the query's status, or the new start's.
  NTSTATUS stop_and_restart(unsigned port);
  // One PnP or power request to the top of the port's stack, as the PnP or power manager sends it.
  NTSTATUS send_pnp(unsigned port, UCHAR minor_function);
  NTSTATUS send_power(unsigned port, UCHAR minor_function, POWER_STATE_TYPE type, POWER_STATE state);
  DeviceState device_state(unsigned port) const;
  PDEVICE_OBJECT pdo(unsigned port) const;
  // What the stack answered to the QUERY_CAPABILITIES sent after the last successful start.
  DEVICE_CAPABILITIES capabilities(unsigned port) const;
  std::vector<PdoRequest> pdo_requests(unsigned port) const;
  void clear_pdo_requests(unsigned port);
  std::vector<ControlRecord> control_log(unsigned port) const;
  void clear_control_log(unsigned port);
  size_t transfers_in_flight(unsigned port) const;  // URBs queued at the host controller
  uint32_t port_resets(unsigned port) const;

  // --- device interfaces, as user mode names them ("\\?\usb#...#{guid}")
  std::vector<std::wstring> interfaces(const GUID& interface_class, bool enabled_only = true) const;

  // --- the frame clock (1 frame = 1 ms = 10000 units of 100 ns)
  ClockMode clock_mode() const;
  void set_clock_mode(ClockMode mode);
  uint64_t frame() const;
  // Threads now inside a wait with a time-out (KeWaitForSingleObject, KeDelayExecutionThread): lets
  // a test step the clock only once the code under test is waiting.
  int timed_waits() const;
  bool wait_for_timed_waits(int count, int real_ms = 5000) const;
  // Stepped mode: runs `frames` frames on the host-controller thread and returns once their
  // completion routines have run.
  void step(uint64_t frames = 1);
  // Returns once the host controller and the worker threads have nothing left to do without a
  // new frame (requests handed to the bus, deferred PnP work, queued work items).
  void settle();
  // Steps (stepped mode) or waits for frames (other modes) until pred() holds; false if
  // max_frames passed first.
  bool run_until(const std::function<bool()>& pred, uint64_t max_frames);

  Registry& registry();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// The I/O manager as user mode reaches it (what platform/winapi is built on). Paths are
// device-interface paths ("\\?\usb#...#{guid}" with an optional "\name" after it) or device
// object names ("\Device\Name"). Every call is synchronous: it returns the final status and
// fills *iosb with the status and information count exactly as the request completed.
namespace io {
NTSTATUS create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb);
NTSTATUS device_control(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                        IO_STATUS_BLOCK* iosb);
NTSTATUS internal_device_control(HANDLE handle, ULONG code, void* argument1, IO_STATUS_BLOCK* iosb);
NTSTATUS read(HANDLE handle, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb);
NTSTATUS write(HANDLE handle, const void* buffer, ULONG length, IO_STATUS_BLOCK* iosb);
// IoCancelIrp on every request still pending on the handle's file object, whichever thread sent
// it (only the calling thread's when asked). A request that a driver holds in a cancellable queue
// then completes, typically with STATUS_CANCELLED. STATUS_NOT_FOUND when none was pending.
NTSTATUS cancel(HANDLE handle, bool calling_thread_only = false);
NTSTATUS close(HANDLE handle);  // cleanup, then close
size_t open_handles();
}  // namespace io

}  // namespace sim
