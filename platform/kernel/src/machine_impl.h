// The machine's private parts, shared by its files: the state behind sim::Machine and what each
// of its managers does with it. machine.cpp (the machine's life, the clock, the synchronous
// requests both managers send), pnp_manager.cpp (device nodes, the driver's loading, start, stop
// and removal), user_io.cpp (the I/O manager's user side: handles and file objects),
// device_interfaces.cpp, system_worker.cpp and registry.cpp.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_controller.h"
#include "io_internal.h"
#include "registry_impl.h"
#include "sim/machine.h"

namespace sim {
namespace io_internal {
void run_work_item(PIO_WORKITEM w);
}

namespace machine_internal {

// A device interface a driver registered on a PDO.
struct InterfaceRec {
  std::wstring kernel_name;  // "\??\USB#VID_xxxx&PID_yyyy#n#{guid}[\ref]"
  GUID guid;
  PDEVICE_OBJECT pdo;
  unsigned port;
  bool enabled = false;
};

// An open file object. The handle goes at CloseHandle (cleanup is sent then); the file object
// lives on while requests on it are in flight, and goes (close is sent) with the last of them, as
// the file object's references keep it on Windows.
struct OpenFile {
  PFILE_OBJECT file;
  PDEVICE_OBJECT target;  // the top of the stack when opened (referenced until the file goes)
  int port;               // -1: a named device outside the bus
  uint64_t generation;    // the port's device instance it was opened on
  int requests = 0;       // application requests on it in flight
  bool handle_closed = false;
};

}  // namespace machine_internal

using machine_internal::InterfaceRec;
using machine_internal::OpenFile;
using machine_internal::RegistryImpl;

struct Machine::Impl : public core::MachineHooks {
  explicit Impl(const MachineOptions& o) : options(o), hc(this) {}

  // MachineHooks
  int64_t now_100ns() const override { return int64_t(hc.frame()) * 10000; }
  void timed_wait_started() override { hc.timed_wait(+1); }
  void timed_wait_ended() override { hc.timed_wait(-1); }
  void queue_dpc(PKDPC dpc) override { hc.queue_dpc(dpc); }
  bool remove_dpc(PKDPC dpc) override { return hc.remove_dpc(dpc); }
  void set_timer(PKTIMER timer, int64_t due, LONG period, PKDPC dpc) override { hc.set_timer(timer, due, period, dpc); }
  bool cancel_timer(PKTIMER timer) override { return hc.cancel_timer(timer); }
  void queue_work_item(PIO_WORKITEM item) override;  // system_worker.cpp

  NTSTATUS send_sync(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information = nullptr,
                     const std::function<void()>& dispatched = nullptr);  // machine.cpp

  // --- system worker (system_worker.cpp)
  void start_worker();
  void post_worker(std::function<void()> task);
  void worker_main();
  void worker_settle();
  void stop_worker();

  // --- PnP (pnp_manager.cpp)
  struct Node {
    DeviceState state = DeviceState::kEmpty;
    PDEVICE_OBJECT pdo = nullptr;
    bool function_present = false;
    bool remove_when_closed = false;
    int open_handles = 0;
    DEVICE_CAPABILITIES caps{};
    // Application requests now inside a dispatch routine of the stack (between the I/O
    // manager's check and the return of IoCallDriver). REMOVE_DEVICE waits for them, and from
    // then on no request reaches the stack, so none lands on a device that is going away.
    uint64_t generation = 0;  // the device instance: one per plug
    int dispatching = 0;
    bool io_closed = false;
  };

  NTSTATUS pnp(unsigned port, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr);
  void query_capabilities(unsigned port);
  void set_state(unsigned port, DeviceState s);
  void remove_node(unsigned port, DeviceState after);
  void unload_if_unused();
  NTSTATUS load_driver();
  NTSTATUS start(unsigned port);
  NTSTATUS plug(unsigned port, UsbFunction* function, UsbSpeed speed);
  void surprise_removal(unsigned port);
  void last_handle_closed(unsigned port);
  NTSTATUS remove(unsigned port);
  NTSTATUS stop_and_restart(unsigned port);

  // --- device interfaces (device_interfaces.cpp)
  void disable_interfaces(PDEVICE_OBJECT pdo);

  // --- I/O manager, user side (user_io.cpp)
  NTSTATUS resolve(const std::wstring& path, PDEVICE_OBJECT* target, int* port, std::wstring* rest);
  static bool stack_has(PDEVICE_OBJECT top, ULONG flag);
  NTSTATUS create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb);
  bool enter_dispatch(OpenFile* of);
  void leave_dispatch(int port);
  void release_handle(unsigned port, uint64_t generation);
  PFILE_OBJECT file_of_handle(HANDLE h);
  void end_request(OpenFile* of);
  NTSTATUS file_request(HANDLE h, IO_STATUS_BLOCK* iosb,
                        const std::function<PIRP(PDEVICE_OBJECT, KEVENT*, IO_STATUS_BLOCK*)>& build);
  NTSTATUS read_write(HANDLE h, UCHAR major, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb);
  void send_file_irp(OpenFile* of, UCHAR major);
  void release_file(OpenFile* of);
  NTSTATUS close(HANDLE h);

  MachineOptions options;
  HostController hc;
  std::mutex pnp_mu;  // one PnP operation at a time
  std::mutex mu;      // nodes, interfaces, handles
  std::vector<Node> nodes;
  std::vector<InterfaceRec> interfaces;
  std::map<HANDLE, OpenFile*> files;  // open handles
  std::set<OpenFile*> file_objects;   // with those whose requests outlive the handle
  std::condition_variable io_cv;      // a node's dispatching count fell to 0
  uint64_t generations = 0;
  uint32_t next_handle = 0;
  RegistryImpl registry;

  std::wstring service;
  std::wstring reg_path;
  std::vector<WCHAR> path_buffer;
  PDRIVER_INITIALIZE driver_entry = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS entry_status = STATUS_SUCCESS;
  PDRIVER_OBJECT bus_driver = nullptr;

  std::mutex worker_mu;
  std::condition_variable worker_cv;
  std::deque<std::function<void()>> worker_tasks;
  bool worker_busy = false;
  bool worker_stop = false;
  std::thread worker;
};

// The machine of the process, for the calls that get no machine of their own (machine.cpp).
Machine::Impl* current_impl();

}  // namespace sim
