// The machine: one per process, owning the host controller (with the frame clock), the PnP
// manager, the I/O manager's user side, the system worker and the registry (each in its own
// file, over the state in machine_impl.h). Here: its start and shutdown, the synchronous
// requests both managers send, and the clock and bus figures tests read.
#include <chrono>

#include "machine_impl.h"

namespace sim {

using core::fault;
using namespace io_internal;

namespace {

Machine* g_current = nullptr;
std::mutex g_current_mu;

const wchar_t kServicesPath[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

}  // namespace

Machine::Impl* current_impl() {
  std::lock_guard<std::mutex> l(g_current_mu);
  return g_current ? g_current->impl() : nullptr;
}

// A thread IRP to `target`, waited for. `dispatched` runs once IoCallDriver has returned (or at
// once when no IRP could be made).
NTSTATUS Machine::Impl::send_sync(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                                  const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information,
                                  const std::function<void()>& dispatched) {
  PIRP irp = allocate_irp(target->StackSize, IrpKind::kThread);
  // PnP, power, cleanup and close requests must reach the driver: the PnP manager and the I/O
  // manager try again (a scripted allocation failure is used up by the first try), as Windows
  // does with its reserves, rather than leave a device half removed or a file half closed.
  const bool must_succeed =
      major == IRP_MJ_PNP || major == IRP_MJ_POWER || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
  for (int tries = 1; !irp && must_succeed && tries < 64; tries++)
    irp = allocate_irp(target->StackSize, IrpKind::kThread);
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
  m.start_worker();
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
  m.stop_worker();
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

std::vector<PdoRequest> Machine::pdo_requests(unsigned port) const { return impl_->hc.pdo_requests(port); }
void Machine::clear_pdo_requests(unsigned port) { impl_->hc.clear_pdo_requests(port); }
std::vector<ControlRecord> Machine::control_log(unsigned port) const { return impl_->hc.control_log(port); }
void Machine::clear_control_log(unsigned port) { impl_->hc.clear_control_log(port); }
size_t Machine::transfers_in_flight(unsigned port) const { return impl_->hc.transfers_in_flight(port); }
uint32_t Machine::port_resets(unsigned port) const { return impl_->hc.port_resets(port); }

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
