// The host controller: the frame loop, URB processing, standard requests answered from the
// function's descriptors, isochronous scheduling (one packet per frame per endpoint), control
// transfers handed to the function, and the bus's physical device objects.
#include "host_controller.h"

#include <usbbusif.h>
#include <usbdlib.h>

#include <algorithm>
#include <chrono>

#include "io_internal.h"

namespace sim {

using core::fault;

namespace {
HostController* g_hc = nullptr;
std::mutex g_hc_mu;

HostController* hc_of_machine() {
  std::lock_guard<std::mutex> l(g_hc_mu);
  return g_hc;
}

// The bus interface's context is the port number + 1.
VOID BusReference(PVOID) {}
VOID BusDereference(PVOID) {}
VOID BusGetVersion(PVOID, PUSBD_VERSION_INFORMATION v, PULONG caps) {
  if (v) {
    v->USBDI_Version = 0x600;
    v->Supported_USB_Version = 0x200;
  }
  if (caps) *caps = 0;
}
NTSTATUS BusQueryTime(PVOID, PULONG frame);
NTSTATUS BusSubmitIsoOut(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
NTSTATUS BusQueryInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }
BOOLEAN BusIsHighSpeed(PVOID context);

NTSTATUS nt_from_usbd(USBD_STATUS u) {
  if (USBD_SUCCESS(u)) return STATUS_SUCCESS;
  switch (u) {
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BAD_START_FRAME:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_BUFFER_TOO_SMALL:
      return STATUS_BUFFER_TOO_SMALL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

PVOID buffer_of(PVOID buffer, PMDL mdl) {
  if (buffer) return buffer;
  return mdl ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
}

}  // namespace

struct HostController::Pipe {
  uint8_t address = 0;
  uint8_t type = 0;  // USB_ENDPOINT_TYPE_*
  uint16_t max_packet = 0;
  uint8_t interval = 0;
  uint8_t interface = 0;
  bool halted = false;
  uint64_t next_free_frame = 0;  // iso: first frame after the last scheduled packet
  std::deque<Transfer*> queue;
};

struct HostController::Transfer {
  uint64_t id = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  unsigned port = 0;
  Pipe* pipe = nullptr;
  enum Kind { kControl, kIso, kInterrupt } kind = kControl;
  // control
  bool in = false;
  uint64_t due = 0;
  ControlAnswer answer;
  std::vector<uint8_t> data;
  PVOID buffer = nullptr;
  ULONG buffer_length = 0;
  ULONG* length_field = nullptr;  // TransferBufferLength of the URB
  // iso
  uint64_t start = 0;
  ULONG next = 0;
};

class PortControlImpl : public UsbPortControl {
 public:
  PortControlImpl(HostController* hc, std::atomic<bool>* flag) : hc_(hc), flag_(flag) {}
  uint64_t current_frame() const override { return hc_->frame(); }
  void request_unplug() override { flag_->store(true); }

 private:
  HostController* hc_;
  std::atomic<bool>* flag_;
};

struct HostController::Port {
  explicit Port(HostController* hc) : control(hc, &unplug_requested) {}
  UsbFunction* fn = nullptr;
  UsbSpeed speed = UsbSpeed::kFull;
  PDEVICE_OBJECT pdo = nullptr;
  bool connected = false;
  bool pdo_removed = false;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> configuration_descriptor;
  uint8_t configuration = 0;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::atomic<bool> unplug_requested{false};
  PortControlImpl control;
  // under log_mu_
  std::vector<PdoRequest> pdo_log;
  std::vector<ControlRecord> control_log;
  uint32_t resets = 0;
  uint16_t vid = 0, pid = 0;
  bool high_speed = false;
  std::atomic<size_t> in_flight{0};
};

HostController::HostController(Machine::Impl* owner) : owner_(owner) {}
HostController::~HostController() { stop(); }

// -----------------------------------------------------------------------------------------------
// Thread and clock

void HostController::start(unsigned ports, ClockMode mode) {
  for (unsigned i = 0; i < ports; i++) ports_.push_back(std::make_unique<Port>(this));
  mode_ = mode;
  {
    std::lock_guard<std::mutex> l(g_hc_mu);
    g_hc = this;
  }
  thread_ = std::thread([this] { main(); });
}

void HostController::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
  std::lock_guard<std::mutex> l(g_hc_mu);
  if (g_hc == this) g_hc = nullptr;
}

void HostController::set_mode(ClockMode mode) {
  std::lock_guard<std::mutex> l(mu_);
  mode_ = mode;
  cv_.notify_all();
}

void HostController::post(std::function<void()> task) {
  std::lock_guard<std::mutex> l(mu_);
  post_locked(std::move(task));
}

void HostController::post_locked(std::function<void()> task) {
  queue_.push_back(std::move(task));
  cv_.notify_all();
}

void HostController::run_sync(std::function<void()> task) {
  if (std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire)) {
    task();
    flush_completions();
    return;
  }
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  post([&] {
    task();
    std::lock_guard<std::mutex> l(m);
    done = true;
    c.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  c.wait(l, [&] { return done; });
}

void HostController::step(uint64_t frames) {
  std::unique_lock<std::mutex> l(mu_);
  if (mode_.load() != ClockMode::kStepped) {
    fault("Machine::step() while the clock is not in stepped mode");
    return;
  }
  steps_wanted_ += frames;
  uint64_t target = steps_wanted_;
  cv_.notify_all();
  idle_cv_.wait(l, [&] { return (steps_done_ >= target && queue_.empty() && !busy_) || stopping_; });
}

void HostController::settle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void HostController::timed_wait(int delta) {
  timed_waiters_ += delta;
  if (delta > 0) {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
}

bool HostController::has_time_work() {
  if (iso_queued_ || !delayed_.empty() || timed_waiters_.load() > 0) return true;
  std::lock_guard<std::mutex> l(timer_mu_);
  return !timers_.empty();
}

void HostController::main() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  auto epoch = std::chrono::steady_clock::now();
  uint64_t epoch_frame = 0;
  ClockMode last_mode = mode_.load();
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    bool run = false;
    for (;;) {
      if (stopping_ && queue_.empty()) return;
      if (!queue_.empty()) break;
      ClockMode m = mode_.load();
      if (m != last_mode) {
        last_mode = m;
        epoch = std::chrono::steady_clock::now();
        epoch_frame = frame();
      }
      if (m == ClockMode::kStepped && steps_done_ < steps_wanted_) {
        run = true;
        break;
      }
      if (m == ClockMode::kFast) {
        l.unlock();
        bool work = has_time_work();
        l.lock();
        if (work) {
          run = true;
          break;
        }
        cv_.wait_for(l, std::chrono::milliseconds(20));
        continue;
      }
      if (m == ClockMode::kRealTime) {
        auto due = epoch + std::chrono::milliseconds(frame() - epoch_frame + 1);
        if (std::chrono::steady_clock::now() >= due) {
          run = true;
          break;
        }
        cv_.wait_until(l, due);
        continue;
      }
      idle_cv_.notify_all();
      cv_.wait(l);
    }
    std::deque<std::function<void()>> tasks;
    tasks.swap(queue_);
    busy_ = true;
    l.unlock();
    for (auto& t : tasks) {
      t();
      flush_completions();
    }
    // DPCs queued by drivers run before the next frame.
    for (;;) {
      PKDPC dpc;
      {
        std::lock_guard<std::mutex> tl(timer_mu_);
        if (dpcs_.empty()) break;
        dpc = dpcs_.front();
        dpcs_.pop_front();
      }
      __atomic_store_n(&dpc->DpcData, nullptr, __ATOMIC_RELEASE);
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
      KeLowerIrql(old);
      flush_completions();
    }
    if (run) {
      run_frame();
      flush_completions();
    }
    check_unplugs();
    flush_completions();
    l.lock();
    busy_ = false;
    if (run && mode_.load() == ClockMode::kStepped) steps_done_++;
    idle_cv_.notify_all();
  }
}

void HostController::queue_dpc(PKDPC dpc) {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    dpcs_.push_back(dpc);
  }
  post([] {});
}

bool HostController::remove_dpc(PKDPC dpc) {
  std::lock_guard<std::mutex> l(timer_mu_);
  auto it = std::find(dpcs_.begin(), dpcs_.end(), dpc);
  if (it == dpcs_.end()) return false;
  dpcs_.erase(it);
  __atomic_store_n(&dpc->DpcData, nullptr, __ATOMIC_RELEASE);
  return true;
}

void HostController::set_timer(PKTIMER timer, int64_t due, LONG period, PKDPC dpc) {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    timers_[timer] = TimerRec{due, period, dpc};
  }
  std::lock_guard<std::mutex> l(mu_);
  cv_.notify_all();
}

bool HostController::cancel_timer(PKTIMER timer) {
  std::lock_guard<std::mutex> l(timer_mu_);
  return timers_.erase(timer) != 0;
}

void HostController::run_timers() {
  int64_t now = int64_t(frame()) * 10000;
  std::vector<std::pair<PKTIMER, PKDPC>> fired;
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.due <= now) {
        fired.push_back({it->first, it->second.dpc});
        if (it->second.period > 0) {
          it->second.due += int64_t(it->second.period) * 10000;
          ++it;
        } else {
          it = timers_.erase(it);
        }
      } else {
        ++it;
      }
    }
  }
  if (fired.empty()) return;
  {
    std::lock_guard<std::mutex> l(core::dispatcher_lock());
    for (auto& f : fired) f.first->Header.SignalState = 1;
    core::dispatcher_cv().notify_all();
  }
  for (auto& f : fired) {
    if (!f.second) continue;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    f.second->DeferredRoutine(f.second, f.second->DeferredContext, nullptr, nullptr);
    KeLowerIrql(old);
    flush_completions();
  }
}

void HostController::run_frame() {
  uint64_t f = frame_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (unsigned i = 0; i < ports_.size(); i++) {
    Port& p = *ports_[i];
    if (!p.connected) continue;
    for (auto& pipe : p.pipes) {
      if (pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS || pipe->queue.empty()) continue;
      Transfer* t = pipe->queue.front();
      if (t->start + t->next > f) continue;
      iso_packet(p, pipe.get(), t);
      if (!p.connected) break;
    }
  }
  for (size_t i = 0; i < delayed_.size();) {
    Transfer* t = delayed_[i];
    if (t->due <= f) {
      delayed_.erase(delayed_.begin() + long(i));
      const ControlAnswer& a = t->answer;
      if (t->in && USBD_SUCCESS(a.status)) {
        uint32_t n = std::min<uint32_t>(a.length, uint32_t(t->data.size()));
        if (n > t->buffer_length) {
          finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BUFFER_OVERRUN);
          continue;
        }
        if (n) memcpy(t->buffer, t->data.data(), n);
        *t->length_field = n;
      } else {
        *t->length_field = USBD_SUCCESS(a.status) ? std::min<uint32_t>(a.length, uint32_t(t->data.size())) : 0;
      }
      finish(t, nt_from_usbd(USBD_STATUS(a.status)), USBD_STATUS(a.status));
    } else {
      i++;
    }
  }
  run_timers();
  if (timed_waiters_.load() > 0) core::notify_waiters();
}

void HostController::check_unplugs() {
  for (unsigned i = 0; i < ports_.size(); i++) {
    Port& p = *ports_[i];
    if (p.unplug_requested.exchange(false) && p.connected) {
      disconnect(p);
      post_surprise_removal(i);
    }
  }
}

// Completion routines run here, on this thread at DISPATCH_LEVEL, with no lock of ours held.
void HostController::flush_completions() {
  while (!completions_.empty()) {
    std::vector<std::pair<PIRP, NTSTATUS>> batch;
    batch.swap(completions_);
    for (auto& [irp, status] : batch) {
      irp->IoStatus.Status = status;
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      IoCompleteRequest(irp, IO_USB_INCREMENT);
      KeLowerIrql(old);
    }
  }
}

// The TransferBufferLength of a control URB (the bytes its data stage moved), NULL for others.
static ULONG* control_length(PURB urb) {
  if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return nullptr;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
      return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_TRANSFER) ? &urb->UrbControlTransfer.TransferBufferLength
                                                                            : nullptr;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)
                 ? &urb->UrbControlDescriptorRequest.TransferBufferLength
                 : nullptr;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
      return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST)
                 ? &urb->UrbControlGetStatusRequest.TransferBufferLength
                 : nullptr;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
      return urb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)
                 ? &urb->UrbControlVendorClassRequest.TransferBufferLength
                 : nullptr;
    default:
      return nullptr;
  }
}

void HostController::finish(Transfer* t, NTSTATUS status, USBD_STATUS usbd) {
  if (t->urb) t->urb->UrbHeader.Status = usbd;
  // A control transfer that failed, was cancelled or lost its device moved nothing the caller
  // may count on: it never reports the length it asked for, whenever it ended.
  if (!NT_SUCCESS(status) && t->urb) {
    if (ULONG* length = control_length(t->urb)) *length = 0;
  }
  PIRP irp = t->irp;
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
    // The cancel routine has run or is running; it only reads the IRP under the cancel lock.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
  }
  irp->IoStatus.Information = 0;
  if (t->id) active_.erase(t->id);
  if (t->kind == Transfer::kIso && t->pipe) iso_queued_--;
  ports_[t->port]->in_flight--;
  completions_.push_back({irp, status});
  delete t;
}

// -----------------------------------------------------------------------------------------------
// Ports

void HostController::attach(unsigned port, UsbFunction* function, UsbSpeed speed, PDEVICE_OBJECT pdo) {
  run_sync([=] {
    Port& p = *ports_[port];
    p.fn = function;
    p.speed = speed;
    p.pdo = pdo;
    p.connected = true;
    p.pdo_removed = false;
    p.configuration = 0;
    p.pipes.clear();
    p.unplug_requested = false;
    p.device_descriptor = function->device_descriptor();
    p.configuration_descriptor = function->configuration_descriptor();
    {
      std::lock_guard<std::mutex> l(log_mu_);
      p.pdo_log.clear();
      p.control_log.clear();
      p.resets = 0;
      p.high_speed = speed == UsbSpeed::kHigh;
      if (p.device_descriptor.size() >= 12) {
        p.vid = uint16_t(p.device_descriptor[8] | p.device_descriptor[9] << 8);
        p.pid = uint16_t(p.device_descriptor[10] | p.device_descriptor[11] << 8);
      }
    }
    function->attached(&p.control);
  });
}

void HostController::disconnect(Port& p) {
  if (!p.connected) return;
  fail_port(p, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  p.pipes.clear();
  p.connected = false;
  p.configuration = 0;
  UsbFunction* fn = p.fn;
  p.fn = nullptr;
  if (fn) fn->detached();
}

void HostController::detach(unsigned port) {
  run_sync([=] { disconnect(*ports_[port]); });
}

void HostController::forget_pdo(unsigned port) {
  run_sync([=] {
    Port& p = *ports_[port];
    fail_port(p, STATUS_DEVICE_REMOVED, USBD_STATUS_DEVICE_GONE);
    p.pdo = nullptr;
  });
}

std::wstring HostController::instance_path(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  wchar_t buf[96];
  swprintf(buf, 96, L"\\??\\USB#VID_%04X&PID_%04X#%u", ports_[port]->vid, ports_[port]->pid, port + 1);
  return buf;
}

std::vector<PdoRequest> HostController::pdo_requests(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() ? ports_[port]->pdo_log : std::vector<PdoRequest>();
}
void HostController::clear_pdo_requests(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  if (port < ports_.size()) ports_[port]->pdo_log.clear();
}
std::vector<ControlRecord> HostController::control_log(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() ? ports_[port]->control_log : std::vector<ControlRecord>();
}
void HostController::clear_control_log(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  if (port < ports_.size()) ports_[port]->control_log.clear();
}
size_t HostController::transfers_in_flight(unsigned port) {
  return port < ports_.size() ? ports_[port]->in_flight.load() : 0;
}
uint32_t HostController::port_resets(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() ? ports_[port]->resets : 0;
}

void HostController::fail_port(Port& p, NTSTATUS status, USBD_STATUS usbd) {
  std::vector<Transfer*> victims;
  for (auto& [id, t] : active_)
    if (ports_[t->port].get() == &p) victims.push_back(t);
  for (Transfer* t : victims) {
    if (t->pipe) {
      auto& q = t->pipe->queue;
      q.erase(std::remove(q.begin(), q.end(), t), q.end());
    }
    delayed_.erase(std::remove(delayed_.begin(), delayed_.end(), t), delayed_.end());
    if (t->kind == Transfer::kIso) {
      auto& x = t->urb->UrbIsochronousTransfer;
      for (ULONG k = t->next; k < x.NumberOfPackets; k++) x.IsoPacket[k].Status = usbd;
    }
    finish(t, status, usbd);
  }
}

void HostController::clear_pipes(Port& p, NTSTATUS status, USBD_STATUS usbd) {
  for (auto& pipe : p.pipes) {
    while (!pipe->queue.empty()) {
      Transfer* t = pipe->queue.front();
      pipe->queue.pop_front();
      finish(t, status, usbd);
    }
  }
  p.pipes.clear();
}

// A port reset: what was queued on the pipes is cancelled and their state starts afresh, but
// the pipes themselves (and so the handles the client holds) stay, as the stack restores the
// configuration after the reset.
void HostController::reset_pipes(Port& p) {
  for (auto& pipe : p.pipes) {
    while (!pipe->queue.empty()) {
      Transfer* t = pipe->queue.front();
      pipe->queue.pop_front();
      finish(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    pipe->halted = false;
    pipe->next_free_frame = 0;
  }
}

HostController::Pipe* HostController::find_pipe(Port& p, USBD_PIPE_HANDLE handle) {
  for (auto& pipe : p.pipes)
    if (pipe.get() == handle) return pipe.get();
  return nullptr;
}

// -----------------------------------------------------------------------------------------------
// The physical device objects

static NTSTATUS PdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  HostController* hc = hc_of_machine();
  if (!hc) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  return hc->pdo_dispatch(DeviceObject, Irp);
}

static VOID PdoCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  (void)DeviceObject;
  uint64_t id = uint64_t(reinterpret_cast<ULONG_PTR>(Irp->Tail.Overlay.DriverContext[0]));
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  if (HostController* hc = hc_of_machine()) hc->cancel(id);
}

namespace {
NTSTATUS BusQueryTime(PVOID, PULONG frame) {
  HostController* hc = hc_of_machine();
  if (!hc || !frame) return STATUS_INVALID_PARAMETER;
  *frame = ULONG(hc->frame());
  return STATUS_SUCCESS;
}
BOOLEAN BusIsHighSpeed(PVOID context) {
  HostController* hc = hc_of_machine();
  return hc && hc->high_speed(unsigned(reinterpret_cast<ULONG_PTR>(context) - 1)) ? TRUE : FALSE;
}
}  // namespace

bool HostController::high_speed(unsigned port) {
  std::lock_guard<std::mutex> l(log_mu_);
  return port < ports_.size() && ports_[port]->high_speed;
}

void HostController::install_pdo_dispatch(PDRIVER_OBJECT bus_driver) {
  for (auto& f : bus_driver->MajorFunction) f = PdoDispatch;
}

void HostController::cancel(uint64_t id) {
  post([this, id] {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already finished
    Transfer* t = it->second;
    if (t->pipe) {
      auto& q = t->pipe->queue;
      q.erase(std::remove(q.begin(), q.end(), t), q.end());
    }
    delayed_.erase(std::remove(delayed_.begin(), delayed_.end(), t), delayed_.end());
    finish(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  });
}

NTSTATUS HostController::pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  unsigned port = pdo->DeviceObjectExtension->port;
  Port& p = *ports_[port];
  PdoRequest rec;
  rec.major = sl->MajorFunction;
  rec.minor = sl->MinorFunction;
  if (sl->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL || sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    rec.io_control_code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (rec.io_control_code == IOCTL_INTERNAL_USB_SUBMIT_URB && sl->Parameters.Others.Argument1)
      rec.urb_function = static_cast<PURB>(sl->Parameters.Others.Argument1)->UrbHeader.Function;
  }
  {
    std::lock_guard<std::mutex> l(log_mu_);
    p.pdo_log.push_back(rec);
  }
  NTSTATUS status = irp->IoStatus.Status;
  switch (sl->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
      if (code != IOCTL_INTERNAL_USB_SUBMIT_URB && code != IOCTL_INTERNAL_USB_RESET_PORT &&
          code != IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        status = STATUS_NOT_SUPPORTED;
        break;
      }
      KIRQL irql = KeGetCurrentIrql();
      if (code == IOCTL_INTERNAL_USB_RESET_PORT && irql != PASSIVE_LEVEL)
        fault("IOCTL_INTERNAL_USB_RESET_PORT sent at IRQL %d", irql);
      uint64_t id = ++next_id_;
      irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(ULONG_PTR(id));
      IoMarkIrpPending(irp);
      p.in_flight++;
      std::lock_guard<std::mutex> l(mu_);
      post_locked([this, port, irp, id, irql] { process(port, irp, id, irql); });
      IoSetCancelRoutine(irp, PdoCancel);
      if (io_internal::irp_cancelled(irp) && IoSetCancelRoutine(irp, nullptr)) post_locked([this, id] { cancel(id); });
      return STATUS_PENDING;
    }
    case IRP_MJ_PNP:
      switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
          status = STATUS_SUCCESS;
          break;
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          run_sync([this, port] {
            ports_[port]->pdo_removed = true;
            fail_port(*ports_[port], STATUS_DEVICE_REMOVED, USBD_STATUS_DEVICE_GONE);
          });
          status = STATUS_SUCCESS;
          break;
        case IRP_MN_QUERY_INTERFACE: {
          auto& q = sl->Parameters.QueryInterface;
          if (q.InterfaceType && IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID) && q.Interface &&
              q.Version <= USB_BUSIF_USBDI_VERSION_1 &&
              q.Size >= (q.Version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                                 : sizeof(USB_BUS_INTERFACE_USBDI_V1))) {
            auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
            bi->Size = q.Size;
            bi->Version = q.Version;
            bi->BusContext = reinterpret_cast<PVOID>(ULONG_PTR(port + 1));
            bi->InterfaceReference = BusReference;
            bi->InterfaceDereference = BusDereference;
            bi->GetUSBDIVersion = BusGetVersion;
            bi->QueryBusTime = BusQueryTime;
            bi->SubmitIsoOutUrb = BusSubmitIsoOut;
            bi->QueryBusInformation = BusQueryInformation;
            if (q.Version == USB_BUSIF_USBDI_VERSION_1) bi->IsDeviceHighSpeed = BusIsHighSpeed;
            status = STATUS_SUCCESS;
          }
          break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
          PDEVICE_CAPABILITIES c = sl->Parameters.DeviceCapabilities.Capabilities;
          if (c) {
            c->Removable = 1;
            c->Address = port;
            c->UINumber = port + 1;
            c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; s++) c->DeviceState[s] = PowerDeviceD3;
            c->SystemWake = PowerSystemUnspecified;
            c->DeviceWake = PowerDeviceUnspecified;
          }
          status = STATUS_SUCCESS;
          break;
        }
        default:
          break;  // not the bus's: the status stays as it came
      }
      break;
    case IRP_MJ_POWER:
      PoStartNextPowerIrp(irp);
      if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) {
        if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
          PoSetPowerState(pdo, DevicePowerState, sl->Parameters.Power.State);
        status = STATUS_SUCCESS;
      } else if (sl->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
      }
      break;
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      status = STATUS_SUCCESS;
      break;
    case IRP_MJ_SYSTEM_CONTROL:
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// -----------------------------------------------------------------------------------------------
// Requests on the host-controller thread

void HostController::process(unsigned port, PIRP irp, uint64_t id, KIRQL submit_irql) {
  Port& p = *ports_[port];
  auto* t = new Transfer();
  t->id = id;
  t->irp = irp;
  t->port = port;
  active_[id] = t;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  if (io_internal::irp_cancelled(irp) && !io_internal::irp_has_cancel_routine(irp)) {
    // Cancelled before it got here; the cancel notice follows and finds it.
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    return;
  }
  if (!p.connected || p.pdo != sl->DeviceObject) {
    bool removed = p.pdo_removed || p.pdo != sl->DeviceObject;
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS && sl->Parameters.Others.Argument1) {
      *static_cast<PULONG>(sl->Parameters.Others.Argument1) = 0;
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    }
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    finish(t, removed ? STATUS_DEVICE_REMOVED : STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    return;
  }
  switch (code) {
    case IOCTL_INTERNAL_USB_RESET_PORT:
      reset_pipes(p);
      {
        std::lock_guard<std::mutex> l(log_mu_);
        p.resets++;
      }
      p.fn->port_reset();
      // The stack restores the configuration after the reset; the pipe handles stay valid.
      if (p.configuration) p.fn->set_configuration(p.configuration);
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      if (!sl->Parameters.Others.Argument1) {
        finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        return;
      }
      *static_cast<PULONG>(sl->Parameters.Others.Argument1) = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    default:
      break;
  }
  t->urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
  if (!t->urb || t->urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
    t->urb = nullptr;
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  USHORT fn = t->urb->UrbHeader.Function;
  if ((fn == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL || fn == URB_FUNCTION_SYNC_RESET_PIPE ||
       fn == URB_FUNCTION_SYNC_CLEAR_STALL || fn == URB_FUNCTION_SELECT_CONFIGURATION) &&
      submit_irql != PASSIVE_LEVEL)
    fault("URB function 0x%02x submitted at IRQL %d; it needs PASSIVE_LEVEL", fn, submit_irql);
  process_urb(p, t);
}

void HostController::process_urb(Port& p, Transfer* t) {
  PURB urb = t->urb;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      select_configuration(p, t);
      return;
    case URB_FUNCTION_SELECT_INTERFACE:
      select_interface(p, t);
      return;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      Pipe* pipe = find_pipe(p, urb->UrbPipeRequest.PipeHandle);
      if (!pipe) {
        finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
      }
      if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        while (!pipe->queue.empty()) {
          Transfer* x = pipe->queue.front();
          pipe->queue.pop_front();
          finish(x, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        }
      } else {
        pipe->halted = false;
        pipe->next_free_frame = 0;
        p.fn->pipe_reset(pipe->address);
      }
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(frame());
      finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      return;
    case URB_FUNCTION_CONTROL_TRANSFER: {
      auto& c = urb->UrbControlTransfer;
      SetupPacket s;
      s.bmRequestType = c.SetupPacket[0];
      s.bRequest = c.SetupPacket[1];
      s.wValue = uint16_t(c.SetupPacket[2] | c.SetupPacket[3] << 8);
      s.wIndex = uint16_t(c.SetupPacket[4] | c.SetupPacket[5] << 8);
      s.wLength = uint16_t(c.SetupPacket[6] | c.SetupPacket[7] << 8);
      t->length_field = &c.TransferBufferLength;
      start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
      return;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& c = urb->UrbControlDescriptorRequest;
      SetupPacket s{0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(c.DescriptorType << 8 | c.Index), c.LanguageId,
                    uint16_t(std::min<ULONG>(c.TransferBufferLength, 0xFFFF))};
      t->length_field = &c.TransferBufferLength;
      start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
      return;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
      auto& c = urb->UrbControlGetStatusRequest;
      uint8_t recipient = uint8_t(urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
      SetupPacket s{uint8_t(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, c.Index, 2};
      t->length_field = &c.TransferBufferLength;
      start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
      return;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: {
      auto& c = urb->UrbControlFeatureRequest;
      SetupPacket s{0x00,
                    uint8_t(urb->UrbHeader.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ? USB_REQUEST_SET_FEATURE
                                                                                          : USB_REQUEST_CLEAR_FEATURE),
                    c.FeatureSelector, c.Index, 0};
      static ULONG no_length;
      no_length = 0;
      t->length_field = &no_length;
      start_control(p, t, s, nullptr, 0);
      return;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
      auto& c = urb->UrbControlVendorClassRequest;
      t->length_field = &c.TransferBufferLength;
      USHORT f = urb->UrbHeader.Function;
      uint8_t type, recipient;
      if (f == URB_FUNCTION_VENDOR_OTHER) {
        type = BMREQUEST_VENDOR;
        recipient = BMREQUEST_TO_OTHER;
      } else if (f >= URB_FUNCTION_CLASS_DEVICE) {
        type = BMREQUEST_CLASS;
        recipient = uint8_t(f - URB_FUNCTION_CLASS_DEVICE);
      } else {
        type = BMREQUEST_VENDOR;
        recipient = uint8_t(f - URB_FUNCTION_VENDOR_DEVICE);
      }
      if (c.TransferBufferLength > 0xFFFF) {
        finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        return;
      }
      bool in = USBD_TRANSFER_DIRECTION(c.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
      SetupPacket s{uint8_t((in ? 0x80 : 0) | type << 5 | recipient | c.RequestTypeReservedBits), c.Request, c.Value,
                    c.Index, uint16_t(c.TransferBufferLength)};
      start_control(p, t, s, buffer_of(c.TransferBuffer, c.TransferBufferMDL), c.TransferBufferLength);
      return;
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
      Pipe* pipe = find_pipe(p, urb->UrbIsochronousTransfer.PipeHandle);
      if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
      }
      start_iso(p, pipe, t);
      return;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      Pipe* pipe = find_pipe(p, urb->UrbBulkOrInterruptTransfer.PipeHandle);
      if (!pipe || pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS || pipe->type == USB_ENDPOINT_TYPE_CONTROL) {
        finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
      }
      // The function model has no bulk or interrupt data: the transfer waits until it is
      // aborted, cancelled or the device goes.
      t->kind = Transfer::kInterrupt;
      t->pipe = pipe;
      pipe->queue.push_back(t);
      return;
    }
    default:
      finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
      return;
  }
}

// The configuration descriptor's interface (number, alternate) and its endpoint descriptors.
static bool find_interface(const std::vector<uint8_t>& cfg, UCHAR number, UCHAR alternate,
                           const USB_INTERFACE_DESCRIPTOR** iface, std::vector<const USB_ENDPOINT_DESCRIPTOR*>* eps) {
  size_t total = cfg.size() >= 4 ? std::min<size_t>(cfg.size(), size_t(cfg[2] | cfg[3] << 8)) : 0;
  const USB_INTERFACE_DESCRIPTOR* found = nullptr;
  for (size_t pos = 0; pos + 2 <= total;) {
    uint8_t len = cfg[pos], type = cfg[pos + 1];
    if (len < 2 || pos + len > total) break;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      if (found) break;
      auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&cfg[pos]);
      if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate) found = d;
    } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
      eps->push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&cfg[pos]));
    }
    pos += len;
  }
  *iface = found;
  return found != nullptr;
}

static USBD_STATUS fill_interface(const std::vector<uint8_t>& cfg, PUSBD_INTERFACE_INFORMATION info, size_t room,
                                  std::vector<std::unique_ptr<HostController::Pipe>>* pipes,
                                  HostController::Pipe* (*make)(std::vector<std::unique_ptr<HostController::Pipe>>*)) {
  const USB_INTERFACE_DESCRIPTOR* d;
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
  if (!find_interface(cfg, info->InterfaceNumber, info->AlternateSetting, &d, &eps))
    return USBD_STATUS_INTERFACE_NOT_FOUND;
  size_t need = GET_USBD_INTERFACE_SIZE(eps.empty() ? 1 : eps.size());
  if (info->Length < need || room < need) return USBD_STATUS_BUFFER_TOO_SMALL;
  info->Class = d->bInterfaceClass;
  info->SubClass = d->bInterfaceSubClass;
  info->Protocol = d->bInterfaceProtocol;
  info->InterfaceHandle = const_cast<USB_INTERFACE_DESCRIPTOR*>(d);
  info->NumberOfPipes = ULONG(eps.size());
  for (size_t k = 0; k < eps.size(); k++) {
    HostController::Pipe* pipe = make(pipes);
    const USB_ENDPOINT_DESCRIPTOR* e = eps[k];
    pipe->address = e->bEndpointAddress;
    pipe->type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    pipe->max_packet = uint16_t(e->wMaxPacketSize & 0x7FF);
    pipe->interval = e->bInterval;
    pipe->interface = d->bInterfaceNumber;
    USBD_PIPE_INFORMATION& pi = info->Pipes[k];
    pi.MaximumPacketSize = pipe->max_packet;
    pi.EndpointAddress = pipe->address;
    pi.Interval = pipe->interval;
    pi.PipeType = USBD_PIPE_TYPE(pipe->type);
    pi.PipeHandle = pipe;
    if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  }
  return USBD_STATUS_SUCCESS;
}

static HostController::Pipe* make_pipe(std::vector<std::unique_ptr<HostController::Pipe>>* pipes) {
  pipes->push_back(std::make_unique<HostController::Pipe>());
  return pipes->back().get();
}

void HostController::select_configuration(Port& p, Transfer* t) {
  auto& u = t->urb->UrbSelectConfiguration;
  if (!u.ConfigurationDescriptor) {
    clear_pipes(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    p.configuration = 0;
    p.fn->set_configuration(0);
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return;
  }
  const std::vector<uint8_t>& cfg = p.configuration_descriptor;
  if (cfg.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      u.ConfigurationDescriptor->bConfigurationValue != cfg[5]) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    return;
  }
  std::vector<std::unique_ptr<Pipe>> pipes;
  size_t end = t->urb->UrbHeader.Length;
  size_t pos = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  UCHAR count = u.ConfigurationDescriptor->bNumInterfaces;
  for (UCHAR i = 0; i < count; i++) {
    if (pos + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end) {
      finish(t, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL);
      return;
    }
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(t->urb) + pos);
    USBD_STATUS s = fill_interface(cfg, info, end - pos, &pipes, make_pipe);
    if (!USBD_SUCCESS(s)) {
      finish(t, nt_from_usbd(s), s);
      return;
    }
    pos += info->Length;
  }
  clear_pipes(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  p.pipes = std::move(pipes);
  p.configuration = cfg[5];
  u.ConfigurationHandle = &p.configuration;
  p.fn->set_configuration(p.configuration);
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void HostController::select_interface(Port& p, Transfer* t) {
  auto& u = t->urb->UrbSelectInterface;
  if (!p.configuration || u.ConfigurationHandle != &p.configuration) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  size_t pos = offsetof(struct _URB_SELECT_INTERFACE, Interface);
  if (pos + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > t->urb->UrbHeader.Length) {
    finish(t, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL);
    return;
  }
  std::vector<std::unique_ptr<Pipe>> fresh;
  USBD_STATUS s = fill_interface(p.configuration_descriptor, &u.Interface, t->urb->UrbHeader.Length - pos, &fresh, make_pipe);
  if (!USBD_SUCCESS(s)) {
    finish(t, nt_from_usbd(s), s);
    return;
  }
  for (auto it = p.pipes.begin(); it != p.pipes.end();) {
    if ((*it)->interface == u.Interface.InterfaceNumber) {
      while (!(*it)->queue.empty()) {
        Transfer* x = (*it)->queue.front();
        (*it)->queue.pop_front();
        finish(x, STATUS_CANCELLED, USBD_STATUS_CANCELED);
      }
      it = p.pipes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : fresh) p.pipes.push_back(std::move(f));
  finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

bool HostController::standard_request(Port& p, const SetupPacket& s, uint8_t* data, uint32_t* length,
                                      uint32_t* usbd) {
  *length = 0;
  *usbd = USBD_STATUS_SUCCESS;
  uint8_t recipient = s.bmRequestType & 0x1F;
  auto give = [&](const uint8_t* src, size_t n) {
    n = std::min<size_t>(n, s.wLength);
    if (n) memcpy(data, src, n);
    *length = uint32_t(n);
  };
  switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
      if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        give(p.device_descriptor.data(), p.device_descriptor.size());
      } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        const auto& c = p.configuration_descriptor;
        size_t total = c.size() >= 4 ? std::min<size_t>(c.size(), size_t(c[2] | c[3] << 8)) : c.size();
        give(c.data(), total);
      } else {
        *usbd = USBD_STATUS_STALL_PID;
      }
      return true;
    }
    case USB_REQUEST_GET_STATUS: {
      uint8_t st[2] = {0, 0};
      if (recipient == BMREQUEST_TO_DEVICE && p.configuration_descriptor.size() > 7)
        st[0] = (p.configuration_descriptor[7] & USB_CONFIG_SELF_POWERED) ? USB_GETSTATUS_SELF_POWERED : 0;
      if (recipient == BMREQUEST_TO_ENDPOINT) {
        for (auto& pipe : p.pipes)
          if (pipe->address == uint8_t(s.wIndex) && pipe->halted) st[0] = 1;
      }
      give(st, 2);
      return true;
    }
    case USB_REQUEST_GET_CONFIGURATION:
      give(&p.configuration, 1);
      return true;
    case USB_REQUEST_GET_INTERFACE: {
      uint8_t zero = 0;
      give(&zero, 1);
      return true;
    }
    case USB_REQUEST_CLEAR_FEATURE:
      if (recipient == BMREQUEST_TO_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
        for (auto& pipe : p.pipes)
          if (pipe->address == uint8_t(s.wIndex)) pipe->halted = false;
        p.fn->pipe_reset(uint8_t(s.wIndex));
      }
      return true;
    case USB_REQUEST_SET_FEATURE:
      return true;
    default:
      // SET_ADDRESS, SET_CONFIGURATION and SET_INTERFACE belong to the stack (URBs), not to clients.
      *usbd = USBD_STATUS_INVALID_PARAMETER;
      return true;
  }
}

void HostController::start_control(Port& p, Transfer* t, const SetupPacket& setup, PVOID buffer, ULONG length) {
  t->kind = Transfer::kControl;
  t->in = (setup.bmRequestType & 0x80) != 0;
  t->buffer = buffer;
  t->buffer_length = length;
  if (setup.wLength && !buffer) {
    *t->length_field = 0;
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  t->data.assign(setup.wLength, 0);
  if (!t->in) {
    if (setup.wLength > length) {
      *t->length_field = 0;
      finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return;
    }
    if (setup.wLength) memcpy(t->data.data(), buffer, setup.wLength);
  }
  uint8_t type = (setup.bmRequestType >> 5) & 3;
  if (type == BMREQUEST_STANDARD) {
    uint32_t n, usbd;
    standard_request(p, setup, t->data.data(), &n, &usbd);
    t->answer.status = usbd;
    t->answer.length = n;
  } else {
    t->answer = p.fn->control(setup, t->data.data());
    ControlRecord rec;
    rec.frame = frame();
    rec.setup = setup;
    size_t shown = t->in ? std::min<size_t>(t->answer.length, t->data.size()) : t->data.size();
    rec.data.assign(t->data.begin(), t->data.begin() + long(shown));
    rec.usbd_status = t->answer.status;
    std::lock_guard<std::mutex> l(log_mu_);
    p.control_log.push_back(std::move(rec));
  }
  if (t->answer.never) return;  // pending until cancelled or the device goes
  t->due = frame() + t->answer.delay_frames;
  delayed_.push_back(t);
  if (t->answer.delay_frames == 0) {
    // Answered in the current frame: deliver now rather than at the next frame boundary.
    delayed_.pop_back();
    const ControlAnswer& a = t->answer;
    if (t->in && USBD_SUCCESS(a.status)) {
      uint32_t n = std::min<uint32_t>(a.length, uint32_t(t->data.size()));
      if (n > t->buffer_length) {
        finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BUFFER_OVERRUN);
        return;
      }
      if (n) memcpy(t->buffer, t->data.data(), n);
      *t->length_field = n;
    } else {
      *t->length_field = USBD_SUCCESS(a.status) ? std::min<uint32_t>(a.length, uint32_t(t->data.size())) : 0;
    }
    finish(t, nt_from_usbd(USBD_STATUS(a.status)), USBD_STATUS(a.status));
  }
}

void HostController::start_iso(Port& p, Pipe* pipe, Transfer* t) {
  (void)p;
  auto& x = t->urb->UrbIsochronousTransfer;
  ULONG n = x.NumberOfPackets;
  size_t need = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + size_t(n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  PVOID buffer = buffer_of(x.TransferBuffer, x.TransferBufferMDL);
  bool ok = n >= 1 && n <= 1024 && t->urb->UrbHeader.Length >= need && buffer;
  for (ULONG k = 0; ok && k < n; k++) {
    ULONG end = k + 1 < n ? x.IsoPacket[k + 1].Offset : x.TransferBufferLength;
    if (x.IsoPacket[k].Offset > end || end > x.TransferBufferLength) ok = false;
    if (ok && !USB_ENDPOINT_DIRECTION_IN(pipe->address) && end - x.IsoPacket[k].Offset > pipe->max_packet) ok = false;
  }
  if (!ok) {
    finish(t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  uint64_t now = frame();
  uint64_t start;
  if (x.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    start = std::max(pipe->next_free_frame, now + 1);
  } else {
    uint64_t want = (now & ~uint64_t(0xFFFFFFFF)) | x.StartFrame;
    if (want <= now || want > now + USBD_ISO_START_FRAME_RANGE) {
      finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME);
      return;
    }
    start = std::max(want, pipe->next_free_frame);
  }
  t->kind = Transfer::kIso;
  t->pipe = pipe;
  t->start = start;
  t->next = 0;
  t->buffer = buffer;
  x.StartFrame = ULONG(start);
  x.ErrorCount = 0;
  pipe->next_free_frame = start + n;
  pipe->queue.push_back(t);
  iso_queued_++;
}

void HostController::iso_packet(Port& p, Pipe* pipe, Transfer* t) {
  auto& x = t->urb->UrbIsochronousTransfer;
  ULONG k = t->next;
  ULONG offset = x.IsoPacket[k].Offset;
  ULONG end = k + 1 < x.NumberOfPackets ? x.IsoPacket[k + 1].Offset : x.TransferBufferLength;
  uint8_t* at = static_cast<uint8_t*>(t->buffer) + offset;
  uint32_t room = end - offset;
  PacketAnswer a;
  bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
  if (p.unplug_requested.load()) {
    a.status = USBD_STATUS_DEVICE_GONE;
  } else if (in) {
    a = p.fn->iso_in(pipe->address, frame(), at, std::min<uint32_t>(room, pipe->max_packet));
    if (a.length > std::min<uint32_t>(room, pipe->max_packet)) {
      a.status = USBD_STATUS_BUFFER_OVERRUN;
      a.length = 0;
    }
  } else {
    a = p.fn->iso_out(pipe->address, frame(), at, room);
    if (a.length > room) a.length = room;
  }
  x.IsoPacket[k].Status = USBD_STATUS(a.status);
  if (in) x.IsoPacket[k].Length = USBD_SUCCESS(a.status) ? a.length : 0;
  if (!USBD_SUCCESS(a.status)) x.ErrorCount++;
  t->next++;
  if (t->next < x.NumberOfPackets) return;
  pipe->queue.pop_front();
  ULONG moved = 0;
  for (ULONG i = 0; i < x.NumberOfPackets; i++) {
    if (!USBD_SUCCESS(x.IsoPacket[i].Status)) continue;
    if (in) {
      moved += x.IsoPacket[i].Length;
    } else {
      ULONG e = i + 1 < x.NumberOfPackets ? x.IsoPacket[i + 1].Offset : x.TransferBufferLength;
      moved += e - x.IsoPacket[i].Offset;
    }
  }
  x.TransferBufferLength = moved;
  if (x.ErrorCount == x.NumberOfPackets)
    finish(t, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
  else
    finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

}  // namespace sim
