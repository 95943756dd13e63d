// The machine: its threads (host controller, system worker), the frame clock, the PnP manager,
// the user side of the I/O manager, device interfaces and the registry.
#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "host_controller.h"
#include "io_internal.h"

namespace sim {
namespace io_internal {
void run_work_item(PIO_WORKITEM w);
}

using core::fault;
using namespace io_internal;

namespace {

Machine* g_current = nullptr;
std::mutex g_current_mu;

const wchar_t kServicesPath[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// -----------------------------------------------------------------------------------------------
// Registry

struct RegValue {
  std::wstring name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct RegKey {
  std::wstring name;  // full path as first created
  std::map<std::wstring, RegValue> values;  // lower-case name
};

class RegistryImpl : public Registry {
 public:
  void create_key(const std::wstring& key) override {
    std::lock_guard<std::mutex> l(mu_);
    create_locked(key);
  }
  void delete_key(const std::wstring& key) override {
    std::lock_guard<std::mutex> l(mu_);
    std::wstring k = core::to_lower(key);
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->first == k || it->first.compare(0, k.size() + 1, k + L"\\") == 0)
        it = keys_.erase(it);
      else
        ++it;
    }
  }
  bool key_exists(const std::wstring& key) const override {
    std::lock_guard<std::mutex> l(mu_);
    return keys_.count(core::to_lower(key)) != 0;
  }
  void set_value(const std::wstring& key, const std::wstring& name, ULONG type,
                 const std::vector<uint8_t>& data) override {
    std::lock_guard<std::mutex> l(mu_);
    RegKey& k = create_locked(key);
    RegValue& v = k.values[core::to_lower(name)];
    v.name = name;
    v.type = type;
    v.data = data;
  }
  bool get_value(const std::wstring& key, const std::wstring& name, ULONG* type,
                 std::vector<uint8_t>* data) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto k = keys_.find(core::to_lower(key));
    if (k == keys_.end()) return false;
    auto v = k->second.values.find(core::to_lower(name));
    if (v == k->second.values.end()) return false;
    if (type) *type = v->second.type;
    if (data) *data = v->second.data;
    return true;
  }

  // Kernel handles
  NTSTATUS open(const std::wstring& path, bool create, HANDLE* handle, ULONG* disposition) {
    std::lock_guard<std::mutex> l(mu_);
    std::wstring k = core::to_lower(trim(path));
    bool exists = keys_.count(k) != 0;
    if (!exists && !create) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!exists) create_locked(trim(path));
    if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    HANDLE h = reinterpret_cast<HANDLE>(ULONG_PTR(0x80000000u + 4 * (++next_handle_)));
    handles_[h] = k;
    *handle = h;
    return STATUS_SUCCESS;
  }
  bool path_of(HANDLE h, std::wstring* path) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return false;
    *path = it->second;
    return true;
  }
  bool close(HANDLE h) {
    std::lock_guard<std::mutex> l(mu_);
    return handles_.erase(h) != 0;
  }
  std::vector<std::wstring> open_keys() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::wstring> out;
    for (auto& [h, p] : handles_) out.push_back(p);
    return out;
  }

 private:
  static std::wstring trim(std::wstring p) {
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    return p;
  }
  RegKey& create_locked(const std::wstring& key) {
    std::wstring path = trim(key);
    // Parents exist whenever a child does, as in a real hive.
    for (size_t pos = path.find(L'\\', 1); pos != std::wstring::npos; pos = path.find(L'\\', pos + 1)) {
      std::wstring parent = path.substr(0, pos);
      RegKey& pk = keys_[core::to_lower(parent)];
      if (pk.name.empty()) pk.name = parent;
    }
    RegKey& k = keys_[core::to_lower(path)];
    if (k.name.empty()) k.name = path;
    return k;
  }

  mutable std::mutex mu_;
  std::map<std::wstring, RegKey> keys_;
  std::map<HANDLE, std::wstring> handles_;
  uint32_t next_handle_ = 0;
};

// -----------------------------------------------------------------------------------------------
// Device interfaces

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

}  // namespace

// -----------------------------------------------------------------------------------------------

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
  void queue_work_item(PIO_WORKITEM item) override {
    post_worker([item] { run_work_item(item); });
  }

  // System worker thread: work items and deferred PnP work, one at a time, at PASSIVE_LEVEL.
  void post_worker(std::function<void()> task) {
    std::lock_guard<std::mutex> l(worker_mu);
    worker_tasks.push_back(std::move(task));
    worker_cv.notify_all();
  }
  void worker_main() {
    std::unique_lock<std::mutex> l(worker_mu);
    for (;;) {
      worker_cv.wait(l, [&] { return worker_stop || !worker_tasks.empty(); });
      if (worker_tasks.empty()) return;
      auto task = std::move(worker_tasks.front());
      worker_tasks.pop_front();
      worker_busy = true;
      l.unlock();
      task();
      l.lock();
      worker_busy = false;
      worker_cv.notify_all();
    }
  }
  void worker_settle() {
    std::unique_lock<std::mutex> l(worker_mu);
    worker_cv.wait(l, [&] { return worker_tasks.empty() && !worker_busy; });
  }

  // --- PnP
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

  NTSTATUS send_sync(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information = nullptr,
                     const std::function<void()>& dispatched = nullptr) {
    PIRP irp = allocate_irp(target->StackSize, IrpKind::kThread);
    // PnP, power, cleanup and close requests must reach the driver: the PnP manager and the I/O
    // manager try again (a scripted allocation failure is used up by the first try), as Windows
    // does with its reserves, rather than leave a device half removed or a file half closed.
    const bool must_succeed = major == IRP_MJ_PNP || major == IRP_MJ_POWER || major == IRP_MJ_CLEANUP ||
                              major == IRP_MJ_CLOSE;
    for (int tries = 1; !irp && must_succeed && tries < 64; tries++) irp = allocate_irp(target->StackSize, IrpKind::kThread);
    if (!irp) {
      if (dispatched) dispatched();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->MinorFunction = minor;
    if (fill) fill(sl);
    IoCallDriver(target, irp);
    if (dispatched) dispatched();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = iosb.Information;
    return iosb.Status;
  }

  NTSTATUS pnp(unsigned port, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr) {
    PDEVICE_OBJECT pdo = nodes[port].pdo;
    if (!pdo) return STATUS_NO_SUCH_DEVICE;
    return send_sync(top_of_stack(pdo), IRP_MJ_PNP, minor, fill);
  }

  void query_capabilities(unsigned port) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(pnp(port, IRP_MN_QUERY_CAPABILITIES,
                       [&](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = &caps; })))
      nodes[port].caps = caps;
  }

  void set_state(unsigned port, DeviceState s) {
    std::lock_guard<std::mutex> l(mu);
    nodes[port].state = s;
  }

  void disable_interfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& i : interfaces)
      if (i.pdo == pdo) i.enabled = false;
  }

  // REMOVE_DEVICE, then the bus deletes its PDO; the driver goes when its last device has.
  void remove_node(unsigned port, DeviceState after) {
    {
      std::unique_lock<std::mutex> l(mu);
      nodes[port].io_closed = true;
      io_cv.wait(l, [&] { return nodes[port].dispatching == 0; });
    }
    PDEVICE_OBJECT pdo = nodes[port].pdo;
    disable_interfaces(pdo);
    if (pdo->AttachedDevice) pnp(port, IRP_MN_REMOVE_DEVICE);
    hc.forget_pdo(port);
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& i : interfaces)
        if (i.pdo == pdo) i.pdo = nullptr;
      nodes[port].pdo = nullptr;
      nodes[port].state = after;
      nodes[port].remove_when_closed = false;
    }
    if (pdo->AttachedDevice) {
      fault("REMOVE_DEVICE completed but a device object is still attached to the PDO of port %u", port);
      IoDetachDevice(pdo);
    }
    IoDeleteDevice(pdo);
    unload_if_unused();
  }

  void unload_if_unused() {
    if (!driver || driver->DeviceObject) return;
    for (auto& n : nodes)
      if (n.pdo && n.pdo->AttachedDevice) return;
    if (driver->DriverUnload) driver->DriverUnload(driver);
    if (driver->DeviceObject) fault("DriverUnload returned with device objects left");
    delete_driver_object(driver);
    driver = nullptr;
  }

  NTSTATUS load_driver() {
    if (driver) return STATUS_SUCCESS;
    if (!driver_entry) return STATUS_NOT_FOUND;
    PDRIVER_OBJECT d = create_driver_object(L"\\Driver\\" + service);
    d->DriverInit = driver_entry;
    d->DriverExtension->ServiceKeyName.Buffer = const_cast<PWCH>(service.c_str());
    d->DriverExtension->ServiceKeyName.Length = USHORT(service.size() * sizeof(WCHAR));
    d->DriverExtension->ServiceKeyName.MaximumLength = d->DriverExtension->ServiceKeyName.Length;
    // The driver gets its own copy of the path string each load: it must copy what it keeps.
    path_buffer.assign(reg_path.begin(), reg_path.end());
    path_buffer.push_back(0);
    UNICODE_STRING path;
    path.Buffer = path_buffer.data();
    path.Length = USHORT(reg_path.size() * sizeof(WCHAR));
    path.MaximumLength = USHORT(path.Length + sizeof(WCHAR));
    NTSTATUS s = driver_entry(d, &path);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      fault("DriverEntry returned at IRQL %d", KeGetCurrentIrql());
      KeLowerIrql(PASSIVE_LEVEL);
    }
    entry_status = s;
    if (!NT_SUCCESS(s)) {
      if (d->DeviceObject) fault("DriverEntry failed but left device objects");
      delete_driver_object(d);
      return s;
    }
    driver = d;
    return s;
  }

  NTSTATUS start(unsigned port) {
    NTSTATUS s = pnp(port, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(s)) {
      set_state(port, DeviceState::kStarted);
      query_capabilities(port);
      return s;
    }
    remove_node(port, DeviceState::kStartFailed);
    return s;
  }

  NTSTATUS plug(unsigned port, UsbFunction* function, UsbSpeed speed) {
    std::lock_guard<std::mutex> p(pnp_mu);
    if (port >= nodes.size() || !function) return STATUS_INVALID_PARAMETER;
    if (nodes[port].function_present) return STATUS_DEVICE_BUSY;
    PDEVICE_OBJECT pdo = create_pdo(bus_driver, port);
    if (!pdo) return STATUS_INSUFFICIENT_RESOURCES;
    pdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    hc.attach(port, function, speed, pdo);
    {
      std::lock_guard<std::mutex> l(mu);
      nodes[port] = Node();
      nodes[port].generation = ++generations;
      nodes[port].function_present = true;
      nodes[port].pdo = pdo;
      nodes[port].state = DeviceState::kNoDriver;
    }
    NTSTATUS s = load_driver();
    if (!NT_SUCCESS(s)) return s;
    if (!driver->DriverExtension->AddDevice) return STATUS_NOT_SUPPORTED;
    s = driver->DriverExtension->AddDevice(driver, pdo);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      fault("AddDevice returned at IRQL %d", KeGetCurrentIrql());
      KeLowerIrql(PASSIVE_LEVEL);
    }
    if (!NT_SUCCESS(s)) {
      if (pdo->AttachedDevice) fault("AddDevice failed but left a device attached to the PDO");
      unload_if_unused();
      return s;
    }
    if (!pdo->AttachedDevice) fault("AddDevice succeeded without attaching a device to the PDO");
    set_state(port, DeviceState::kAdded);
    return start(port);
  }

  // The cable is out: the bus fails what is in flight, then the PnP manager tells the stack.
  void surprise_removal(unsigned port) {
    std::lock_guard<std::mutex> p(pnp_mu);
    if (port >= nodes.size() || !nodes[port].function_present) return;
    hc.detach(port);
    bool remove_now;
    {
      std::lock_guard<std::mutex> l(mu);
      nodes[port].function_present = false;
    }
    Node& n = nodes[port];
    if (!n.pdo) {
      set_state(port, DeviceState::kEmpty);
      return;
    }
    if (n.state == DeviceState::kNoDriver || !n.pdo->AttachedDevice) {
      remove_node(port, DeviceState::kEmpty);
      return;
    }
    if (n.state != DeviceState::kSurpriseRemoved) {
      disable_interfaces(n.pdo);
      pnp(port, IRP_MN_SURPRISE_REMOVAL);
    }
    {
      std::lock_guard<std::mutex> l(mu);
      n.state = DeviceState::kSurpriseRemoved;
      remove_now = n.open_handles == 0;
      n.remove_when_closed = !remove_now;
    }
    if (remove_now) remove_node(port, DeviceState::kEmpty);
  }

  void last_handle_closed(unsigned port) {
    std::lock_guard<std::mutex> p(pnp_mu);
    bool go;
    {
      std::lock_guard<std::mutex> l(mu);
      go = nodes[port].remove_when_closed && nodes[port].open_handles == 0 && nodes[port].pdo;
    }
    if (go) remove_node(port, nodes[port].function_present ? DeviceState::kRemoved : DeviceState::kEmpty);
  }

  NTSTATUS remove(unsigned port) {
    std::lock_guard<std::mutex> p(pnp_mu);
    if (port >= nodes.size() || !nodes[port].pdo || !nodes[port].pdo->AttachedDevice) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS s = pnp(port, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(s)) {
      pnp(port, IRP_MN_CANCEL_REMOVE_DEVICE);
      return s;
    }
    remove_node(port, DeviceState::kRemoved);
    return s;
  }

  NTSTATUS stop_and_restart(unsigned port) {
    std::lock_guard<std::mutex> p(pnp_mu);
    if (port >= nodes.size() || !nodes[port].pdo || nodes[port].state != DeviceState::kStarted)
      return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS s = pnp(port, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(s)) {
      pnp(port, IRP_MN_CANCEL_STOP_DEVICE);
      return s;
    }
    pnp(port, IRP_MN_STOP_DEVICE);
    set_state(port, DeviceState::kStopped);
    return start(port);
  }

  // --- I/O manager, user side
  // Under mu (the interfaces, and the PDO they name, stay as they are meanwhile).
  NTSTATUS resolve(const std::wstring& path, PDEVICE_OBJECT* target, int* port, std::wstring* rest) {
    std::wstring lower = core::to_lower(path);
    auto rest_ok = [&](size_t n) { return lower.size() == n || lower[n] == L'\\'; };
    if (lower.compare(0, 4, L"\\\\?\\") == 0 || lower.compare(0, 4, L"\\??\\") == 0) {
      std::wstring tail = lower.substr(4);
      for (auto& i : interfaces) {
        std::wstring name = core::to_lower(i.kernel_name.substr(4));
        if (tail.compare(0, name.size(), name) == 0 && (tail.size() == name.size() || tail[name.size()] == L'\\')) {
          if (!i.enabled || !i.pdo) return STATUS_OBJECT_NAME_NOT_FOUND;
          *target = i.pdo;
          *port = int(i.port);
          *rest = path.substr(4 + name.size());
          return STATUS_SUCCESS;
        }
      }
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    for (size_t n = lower.size(); n > 0; n--) {
      if (!rest_ok(n)) continue;
      if (PDEVICE_OBJECT d = find_named_device(path.substr(0, n))) {
        *target = d;
        PDEVICE_OBJECT bottom = bottom_of_stack(d);
        *port = bottom->DeviceObjectExtension->is_pdo ? int(bottom->DeviceObjectExtension->port) : -1;
        *rest = path.substr(n);
        return STATUS_SUCCESS;
      }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }

  static bool stack_has(PDEVICE_OBJECT top, ULONG flag) {
    for (PDEVICE_OBJECT d = top; d; d = d->DeviceObjectExtension->lower)
      if (d->Flags & flag) return true;
    return false;
  }

  NTSTATUS create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb) {
    *handle = nullptr;
    PDEVICE_OBJECT dev;
    int port;
    std::wstring rest;
    NTSTATUS s;
    iosb->Information = 0;
    PDEVICE_OBJECT top;
    uint64_t generation = 0;
    {
      // The lookup, the checks and the reference in one hold of mu: a removal (which closes the
      // node's I/O under mu first, then waits for the dispatches under way) cannot delete the
      // stack in between.
      std::lock_guard<std::mutex> l(mu);
      s = resolve(path, &dev, &port, &rest);
      if (!NT_SUCCESS(s)) return iosb->Status = s;
      top = top_of_stack(dev);
      if (port >= 0) {
        Node& n = nodes[size_t(port)];
        if (n.state != DeviceState::kStarted && n.state != DeviceState::kAdded && n.state != DeviceState::kStopped)
          return iosb->Status = STATUS_NO_SUCH_DEVICE;
        if (n.io_closed || !n.pdo) return iosb->Status = STATUS_NO_SUCH_DEVICE;
        if (stack_has(top, DO_DEVICE_INITIALIZING)) return iosb->Status = STATUS_NO_SUCH_DEVICE;
        if (stack_has(top, DO_EXCLUSIVE) && n.open_handles > 0) return iosb->Status = STATUS_ACCESS_DENIED;
        n.open_handles++;
        n.dispatching++;  // the create's own dispatch
        generation = n.generation;
      } else if (top->Flags & DO_DEVICE_INITIALIZING) {
        return iosb->Status = STATUS_NO_SUCH_DEVICE;
      }
      reference_device(top);
    }
    auto* fo = new FILE_OBJECT();
    memset(fo, 0, sizeof *fo);
    fo->Type = IO_TYPE_FILE;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = dev;
    fo->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA | GENERIC_ALL)) ? TRUE : FALSE;
    fo->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA | GENERIC_ALL)) ? TRUE : FALSE;
    if (!rest.empty()) {
      fo->FileName.Buffer = new WCHAR[rest.size() + 1];
      wmemcpy(fo->FileName.Buffer, rest.c_str(), rest.size() + 1);
      fo->FileName.Length = USHORT(rest.size() * sizeof(WCHAR));
      fo->FileName.MaximumLength = USHORT(fo->FileName.Length + sizeof(WCHAR));
    }
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    ULONG_PTR info = 0;
    s = send_sync(top, IRP_MJ_CREATE, 0,
                  [&](PIO_STACK_LOCATION sl) {
                    sl->FileObject = fo;
                    sl->Parameters.Create.SecurityContext = &security;
                    sl->Parameters.Create.Options =
                        (FILE_OPEN << 24) | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
                    sl->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
                  },
                  &info, [&] { leave_dispatch(port); });
    iosb->Status = s;
    iosb->Information = info;
    if (!NT_SUCCESS(s)) {
      delete[] fo->FileName.Buffer;
      delete fo;
      dereference_device(top);
      if (port >= 0) release_handle(unsigned(port), generation);
      return s;
    }
    std::lock_guard<std::mutex> l(mu);
    HANDLE h = reinterpret_cast<HANDLE>(ULONG_PTR(0x1000 + 4 * (++next_handle)));
    auto* of = new OpenFile{fo, top, port, generation};
    files[h] = of;
    file_objects.insert(of);
    *handle = h;
    return s;
  }

  // Under mu: whether a request on the file may go to its stack now; if so it counts as
  // dispatching until leave_dispatch.
  bool enter_dispatch(OpenFile* of) {
    if (of->port < 0) return !of->target->DeviceObjectExtension->deleted;
    Node& n = nodes[size_t(of->port)];
    if (n.io_closed || n.generation != of->generation) return false;
    n.dispatching++;
    return true;
  }
  void leave_dispatch(int port) {
    if (port < 0) return;
    std::lock_guard<std::mutex> l(mu);
    if (--nodes[size_t(port)].dispatching == 0) io_cv.notify_all();
  }

  // A handle of the port's device instance `generation` has gone. One of an instance that has
  // been removed since (the port may hold a new one by now) counts for nothing.
  void release_handle(unsigned port, uint64_t generation) {
    bool last;
    {
      std::lock_guard<std::mutex> l(mu);
      if (nodes[port].generation != generation) return;
      last = --nodes[port].open_handles == 0 && nodes[port].remove_when_closed;
    }
    if (last) last_handle_closed(port);
  }

  PFILE_OBJECT file_of_handle(HANDLE h) {
    std::lock_guard<std::mutex> l(mu);
    auto it = files.find(h);
    return it == files.end() ? nullptr : it->second->file;
  }

  // A request on the file is over: the last one of a file whose handle is closed takes it.
  void end_request(OpenFile* of) {
    bool last;
    {
      std::lock_guard<std::mutex> l(mu);
      last = --of->requests == 0 && of->handle_closed;
    }
    if (last) release_file(of);
  }

  // Sends a thread IRP built by `build` (which may fail) for the file and waits for it. The file
  // object and the target device stay referenced until the request has completed.
  NTSTATUS file_request(HANDLE h, IO_STATUS_BLOCK* iosb, const std::function<PIRP(PDEVICE_OBJECT, KEVENT*, IO_STATUS_BLOCK*)>& build) {
    OpenFile* of;
    iosb->Information = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = files.find(h);
      if (it == files.end()) return iosb->Status = STATUS_INVALID_HANDLE;
      of = it->second;
      if (!enter_dispatch(of)) return iosb->Status = STATUS_DELETE_PENDING;
      of->requests++;
    }
    reference_device(of->target);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    PIRP irp = build(of->target, &done, &result);
    if (!irp) {
      leave_dispatch(of->port);
      dereference_device(of->target);
      end_request(of);
      return iosb->Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = of->file;
    IoGetNextIrpStackLocation(irp)->FileObject = of->file;
    track_user_irp(irp, of->file);
    IoCallDriver(of->target, irp);
    leave_dispatch(of->port);
    KeWaitForSingleObject(&done, Executive, UserMode, FALSE, nullptr);
    dereference_device(of->target);
    end_request(of);
    *iosb = result;
    return result.Status;
  }

  NTSTATUS read_write(HANDLE h, UCHAR major, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
    return file_request(h, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) -> PIRP {
      PIRP irp = allocate_irp(target->StackSize, IrpKind::kThread);
      if (!irp) return nullptr;
      IrpBlock* b = block_of(irp);
      irp->UserEvent = done;
      irp->UserIosb = result;
      irp->UserBuffer = buffer;
      PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
      sl->MajorFunction = major;
      sl->Parameters.Read.Length = length;
      if (target->Flags & DO_BUFFERED_IO) {
        if (length) {
          PVOID sb = ExAllocatePoolWithTag(NonPagedPool, length, pool_tag("Iosb"));
          if (!sb) {
            free_irp_block(b);
            return nullptr;
          }
          if (major == IRP_MJ_WRITE) memcpy(sb, buffer, length);
          irp->AssociatedIrp.SystemBuffer = sb;
          b->system_buffer_owned = true;
          b->copy_out = major == IRP_MJ_READ;
          b->out_buffer = buffer;
          b->out_length = length;
        }
      } else if (target->Flags & DO_DIRECT_IO) {
        if (length) {
          PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
          if (!mdl) {
            free_irp_block(b);
            return nullptr;
          }
          MmProbeAndLockPages(mdl, UserMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        }
      }
      return irp;
    });
  }

  // Cleanup or close of the file, unless its device instance has gone.
  void send_file_irp(OpenFile* of, UCHAR major) {
    bool go;
    {
      std::lock_guard<std::mutex> l(mu);
      go = enter_dispatch(of);
    }
    if (!go) return;
    send_sync(of->target, major, 0, [&](PIO_STACK_LOCATION sl) { sl->FileObject = of->file; }, nullptr,
              [&] { leave_dispatch(of->port); });
  }

  void release_file(OpenFile* of) {
    send_file_irp(of, IRP_MJ_CLOSE);
    {
      std::lock_guard<std::mutex> l(mu);
      file_objects.erase(of);
    }
    delete[] of->file->FileName.Buffer;
    delete of->file;
    dereference_device(of->target);
    int port = of->port;
    uint64_t generation = of->generation;
    delete of;
    if (port >= 0) release_handle(unsigned(port), generation);
  }

  NTSTATUS close(HANDLE h) {
    OpenFile* of;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = files.find(h);
      if (it == files.end()) return STATUS_INVALID_HANDLE;
      of = it->second;
      files.erase(it);
      of->requests++;  // held through the cleanup
    }
    send_file_irp(of, IRP_MJ_CLEANUP);
    {
      std::lock_guard<std::mutex> l(mu);
      of->handle_closed = true;
    }
    end_request(of);
    return STATUS_SUCCESS;
  }

  MachineOptions options;
  HostController hc;
  std::mutex pnp_mu;  // one PnP operation at a time
  std::mutex mu;      // nodes, interfaces, handles
  std::vector<Node> nodes;
  std::vector<InterfaceRec> interfaces;
  std::map<HANDLE, OpenFile*> files;          // open handles
  std::set<OpenFile*> file_objects;           // with those whose requests outlive the handle
  std::condition_variable io_cv;              // a node's dispatching count fell to 0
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

namespace {
Machine::Impl* current_impl() {
  std::lock_guard<std::mutex> l(g_current_mu);
  return g_current ? g_current->impl() : nullptr;
}
}  // namespace

void HostController::post_surprise_removal(unsigned port) {
  Machine::Impl* m = owner_;
  m->post_worker([m, port] { m->surprise_removal(port); });
}

// -----------------------------------------------------------------------------------------------
// Machine

Machine::Machine(const MachineOptions& options) : impl_(new Impl(options)) {
  {
    std::lock_guard<std::mutex> l(g_current_mu);
    if (g_current) {
      fprintf(stderr, "sim: a second Machine while one exists\n");
      abort();
    }
    g_current = this;
  }
  Impl& m = *impl_;
  m.nodes.resize(options.ports);
  m.bus_driver = create_driver_object(L"\\Driver\\usbhub");
  HostController::install_pdo_dispatch(m.bus_driver);
  core::set_machine_hooks(&m);
  m.worker = std::thread([&m] { m.worker_main(); });
  m.hc.start(options.ports, options.clock);
}

Machine::~Machine() {
  Impl& m = *impl_;
  m.worker_settle();
  for (unsigned p = 0; p < m.nodes.size(); p++) m.surprise_removal(p);
  m.worker_settle();
  // Handles the test left open keep removed devices pending; close them as process exit would.
  std::vector<HANDLE> open;
  {
    std::lock_guard<std::mutex> l(m.mu);
    for (auto& [h, rec] : m.files) open.push_back(h);
  }
  if (!open.empty()) fault("%zu handle(s) still open when the machine shut down", open.size());
  for (HANDLE h : open) m.close(h);
  m.worker_settle();
  m.hc.stop();
  {
    std::lock_guard<std::mutex> l(m.worker_mu);
    m.worker_stop = true;
    m.worker_cv.notify_all();
  }
  m.worker.join();
  core::set_machine_hooks(nullptr);
  if (m.driver) {
    fault("driver still loaded at shutdown (device objects left)");
  }
  delete_driver_object(m.bus_driver);
  std::lock_guard<std::mutex> l(g_current_mu);
  g_current = nullptr;
}

Machine* Machine::current() {
  std::lock_guard<std::mutex> l(g_current_mu);
  return g_current;
}

void Machine::install_driver(const std::wstring& service, PDRIVER_INITIALIZE driver_entry) {
  impl_->service = service;
  impl_->reg_path = kServicesPath + service;
  impl_->driver_entry = driver_entry;
  impl_->registry.create_key(impl_->reg_path);
}

std::wstring Machine::registry_path() const { return impl_->reg_path; }
bool Machine::driver_loaded() const { return impl_->driver != nullptr; }
NTSTATUS Machine::last_driver_entry_status() const { return impl_->entry_status; }
PDRIVER_OBJECT Machine::driver_object() const { return impl_->driver; }
unsigned Machine::port_count() const { return unsigned(impl_->nodes.size()); }

NTSTATUS Machine::plug(unsigned port, UsbFunction* function, UsbSpeed speed) {
  return impl_->plug(port, function, speed);
}
void Machine::unplug(unsigned port) { impl_->surprise_removal(port); }
NTSTATUS Machine::remove(unsigned port) { return impl_->remove(port); }
NTSTATUS Machine::stop_and_restart(unsigned port) { return impl_->stop_and_restart(port); }

NTSTATUS Machine::send_pnp(unsigned port, UCHAR minor_function) {
  std::lock_guard<std::mutex> p(impl_->pnp_mu);
  if (port >= impl_->nodes.size()) return STATUS_INVALID_PARAMETER;
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  return impl_->pnp(port, minor_function, [&](PIO_STACK_LOCATION sl) {
    if (minor_function == IRP_MN_QUERY_CAPABILITIES) sl->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
}

NTSTATUS Machine::send_power(unsigned port, UCHAR minor_function, POWER_STATE_TYPE type, POWER_STATE state) {
  std::lock_guard<std::mutex> p(impl_->pnp_mu);
  if (port >= impl_->nodes.size() || !impl_->nodes[port].pdo) return STATUS_NO_SUCH_DEVICE;
  return impl_->send_sync(top_of_stack(impl_->nodes[port].pdo), IRP_MJ_POWER, minor_function,
                          [&](PIO_STACK_LOCATION sl) {
                            sl->Parameters.Power.Type = type;
                            sl->Parameters.Power.State = state;
                            sl->Parameters.Power.ShutdownType = PowerActionNone;
                          });
}

DeviceState Machine::device_state(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].state : DeviceState::kEmpty;
}

PDEVICE_OBJECT Machine::pdo(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].pdo : nullptr;
}

DEVICE_CAPABILITIES Machine::capabilities(unsigned port) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return port < impl_->nodes.size() ? impl_->nodes[port].caps : DEVICE_CAPABILITIES{};
}

std::vector<PdoRequest> Machine::pdo_requests(unsigned port) const { return impl_->hc.pdo_requests(port); }
void Machine::clear_pdo_requests(unsigned port) { impl_->hc.clear_pdo_requests(port); }
std::vector<ControlRecord> Machine::control_log(unsigned port) const { return impl_->hc.control_log(port); }
void Machine::clear_control_log(unsigned port) { impl_->hc.clear_control_log(port); }
size_t Machine::transfers_in_flight(unsigned port) const { return impl_->hc.transfers_in_flight(port); }
uint32_t Machine::port_resets(unsigned port) const { return impl_->hc.port_resets(port); }

std::vector<std::wstring> Machine::interfaces(const GUID& interface_class, bool enabled_only) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<std::wstring> out;
  for (auto& i : impl_->interfaces) {
    if (!IsEqualGUID(i.guid, interface_class) || !i.pdo) continue;
    if (enabled_only && !i.enabled) continue;
    out.push_back(L"\\\\?\\" + core::to_lower(i.kernel_name.substr(4)));
  }
  return out;
}

ClockMode Machine::clock_mode() const { return impl_->hc.mode(); }
void Machine::set_clock_mode(ClockMode mode) { impl_->hc.set_mode(mode); }
uint64_t Machine::frame() const { return impl_->hc.frame(); }
void Machine::step(uint64_t frames) { impl_->hc.step(frames); }
int Machine::timed_waits() const { return impl_->hc.timed_waiters(); }

bool Machine::wait_for_timed_waits(int count, int real_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  while (impl_->hc.timed_waiters() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void Machine::settle() {
  for (int i = 0; i < 3; i++) {
    impl_->hc.settle();
    impl_->worker_settle();
  }
}

bool Machine::run_until(const std::function<bool()>& pred, uint64_t max_frames) {
  uint64_t end = frame() + max_frames;
  for (;;) {
    settle();
    if (pred()) return true;
    if (frame() >= end) return false;
    if (clock_mode() == ClockMode::kStepped)
      step(1);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

Registry& Machine::registry() { return impl_->registry; }

void Registry::set_dword(const std::wstring& key, const std::wstring& name, uint32_t value) {
  std::vector<uint8_t> d(4);
  memcpy(d.data(), &value, 4);
  set_value(key, name, REG_DWORD, d);
}

void Registry::set_string(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  std::vector<uint8_t> d((value.size() + 1) * sizeof(WCHAR));
  memcpy(d.data(), value.c_str(), d.size());
  set_value(key, name, REG_SZ, d);
}

// -----------------------------------------------------------------------------------------------
// The I/O manager's user side

namespace io {

NTSTATUS create(const std::wstring& path, ACCESS_MASK access, HANDLE* handle, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_OBJECT_NAME_NOT_FOUND;
  return m->create(path, access, handle, iosb);
}

NTSTATUS device_control(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                        IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->file_request(handle, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) {
    return IoBuildDeviceIoControlRequest(code, target, const_cast<void*>(in), in_length, out, out_length, FALSE, done,
                                         result);
  });
}

NTSTATUS internal_device_control(HANDLE handle, ULONG code, void* argument1, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->file_request(handle, iosb, [&](PDEVICE_OBJECT target, KEVENT* done, IO_STATUS_BLOCK* result) {
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, TRUE, done, result);
    if (irp) IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    return irp;
  });
}

NTSTATUS read(HANDLE handle, void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->read_write(handle, IRP_MJ_READ, buffer, length, iosb);
}

NTSTATUS write(HANDLE handle, const void* buffer, ULONG length, IO_STATUS_BLOCK* iosb) {
  Machine::Impl* m = current_impl();
  if (!m) return iosb->Status = STATUS_INVALID_HANDLE;
  return m->read_write(handle, IRP_MJ_WRITE, const_cast<void*>(buffer), length, iosb);
}

NTSTATUS cancel(HANDLE handle, bool calling_thread_only) {
  Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  PFILE_OBJECT file = m->file_of_handle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  return cancel_user_irps(file, calling_thread_only) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS close(HANDLE handle) {
  Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  return m->close(handle);
}

size_t open_handles() {
  Machine::Impl* m = current_impl();
  if (!m) return 0;
  std::lock_guard<std::mutex> l(m->mu);
  return m->files.size();
}

}  // namespace io

namespace core {
void machine_leak_lines(std::vector<std::string>* out) {
  Machine::Impl* m = current_impl();
  if (!m) return;
  for (auto& k : m->registry.open_keys()) out->push_back("registry key handle open: " + narrow(k));
  std::lock_guard<std::mutex> l(m->mu);
  if (!m->files.empty()) out->push_back(std::to_string(m->files.size()) + " file handle(s) open");
  if (m->file_objects.size() > m->files.size())
    out->push_back(std::to_string(m->file_objects.size() - m->files.size()) +
                   " file object(s) whose handle is closed, with requests still in flight");
}
}  // namespace core

}  // namespace sim

// -----------------------------------------------------------------------------------------------
// Device interfaces and the registry, as drivers call them

using sim::current_impl;

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  sim::Machine::Impl* m = current_impl();
  if (!m || !PhysicalDeviceObject->DeviceObjectExtension->is_pdo) return STATUS_INVALID_DEVICE_REQUEST;
  unsigned port = PhysicalDeviceObject->DeviceObjectExtension->port;
  std::wstring name = m->hc.instance_path(port) + L"#" + sim::core::guid_string(*InterfaceClassGuid);
  if (ReferenceString && ReferenceString->Length)
    name += L"\\" + std::wstring(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  size_t bytes = (name.size() + 1) * sizeof(WCHAR);
  auto* buf = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, sim::kTagInterface));
  if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
  wmemcpy(buf, name.c_str(), name.size() + 1);
  SymbolicLinkName->Buffer = buf;
  SymbolicLinkName->Length = USHORT(name.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = USHORT(bytes);
  std::lock_guard<std::mutex> l(m->mu);
  for (auto& i : m->interfaces) {
    if (sim::core::to_lower(i.kernel_name) == sim::core::to_lower(name)) {
      i.pdo = PhysicalDeviceObject;
      return STATUS_SUCCESS;
    }
  }
  sim::InterfaceRec rec;
  rec.kernel_name = name;
  rec.guid = *InterfaceClassGuid;
  rec.pdo = PhysicalDeviceObject;
  rec.port = port;
  m->interfaces.push_back(rec);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  sim::Machine::Impl* m = current_impl();
  if (!m || !SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::wstring name = sim::core::to_lower(
      std::wstring(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR)));
  std::lock_guard<std::mutex> l(m->mu);
  for (auto& i : m->interfaces) {
    if (sim::core::to_lower(i.kernel_name) == name && i.pdo) {
      i.enabled = Enable != FALSE;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

static std::wstring key_path(POBJECT_ATTRIBUTES oa, sim::Machine::Impl* m, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  std::wstring path;
  if (oa->RootDirectory) {
    if (!m->registry.path_of(oa->RootDirectory, &path)) {
      *status = STATUS_INVALID_HANDLE;
      return path;
    }
    path += L"\\";
  }
  if (oa->ObjectName && oa->ObjectName->Buffer)
    path += std::wstring(oa->ObjectName->Buffer, oa->ObjectName->Length / sizeof(WCHAR));
  return path;
}

extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  (void)DesiredAccess;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::core::fault("ZwOpenKey at IRQL %d", KeGetCurrentIrql());
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS s;
  std::wstring path = key_path(ObjectAttributes, m, &s);
  if (!NT_SUCCESS(s)) return s;
  return m->registry.open(path, false, KeyHandle, nullptr);
}

extern "C" NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  (void)DesiredAccess;
  (void)TitleIndex;
  (void)Class;
  (void)CreateOptions;
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS s;
  std::wstring path = key_path(ObjectAttributes, m, &s);
  if (!NT_SUCCESS(s)) return s;
  return m->registry.open(path, true, KeyHandle, Disposition);
}

extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  std::wstring path;
  if (!m->registry.path_of(KeyHandle, &path)) return STATUS_INVALID_HANDLE;
  std::wstring name = ValueName && ValueName->Buffer ? std::wstring(ValueName->Buffer, ValueName->Length / sizeof(WCHAR))
                                                    : std::wstring();
  ULONG type;
  std::vector<uint8_t> data;
  if (!m->registry.get_value(path, name, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG name_bytes = ULONG(name.size() * sizeof(WCHAR));
  ULONG fixed, need;
  switch (KeyValueInformationClass) {
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      need = fixed + ULONG(data.size());
      break;
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      need = fixed + name_bytes;
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      need = fixed + name_bytes + ULONG(data.size());
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (ResultLength) *ResultLength = need;
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<PUCHAR>(KeyValueInformation);
  memset(out, 0, fixed);
  NTSTATUS s = Length < need ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  switch (KeyValueInformationClass) {
    case KeyValuePartialInformation: {
      auto* p = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
      p->Type = type;
      p->DataLength = ULONG(data.size());
      if (s == STATUS_SUCCESS && !data.empty()) memcpy(out + fixed, data.data(), data.size());
      break;
    }
    case KeyValueBasicInformation: {
      auto* p = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
      p->Type = type;
      p->NameLength = name_bytes;
      if (s == STATUS_SUCCESS) memcpy(out + fixed, name.data(), name_bytes);
      break;
    }
    default: {
      auto* p = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(out);
      p->Type = type;
      p->NameLength = name_bytes;
      p->DataLength = ULONG(data.size());
      p->DataOffset = fixed + name_bytes;
      if (s == STATUS_SUCCESS) {
        memcpy(out + fixed, name.data(), name_bytes);
        if (!data.empty()) memcpy(out + fixed + name_bytes, data.data(), data.size());
      }
      break;
    }
  }
  return s;
}

extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                                  ULONG DataSize) {
  (void)TitleIndex;
  sim::Machine::Impl* m = current_impl();
  if (!m) return STATUS_INVALID_HANDLE;
  std::wstring path;
  if (!m->registry.path_of(KeyHandle, &path)) return STATUS_INVALID_HANDLE;
  std::wstring name = ValueName && ValueName->Buffer ? std::wstring(ValueName->Buffer, ValueName->Length / sizeof(WCHAR))
                                                    : std::wstring();
  const uint8_t* d = static_cast<const uint8_t*>(Data);
  m->registry.set_value(path, name, Type, std::vector<uint8_t>(d, d + DataSize));
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
  sim::Machine::Impl* m = current_impl();
  if (!m || !m->registry.close(Handle)) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}
