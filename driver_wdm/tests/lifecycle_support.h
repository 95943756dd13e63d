// Helpers of the lifecycle tests: the loaded driver, devices opened by name, requests sent from
// the kernel side, calls that block on another thread, and descriptors of odd boxes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BoxDriver.h"
#include "BoxTest.h"
#include "box/descriptors.h"
#include "box/wire.h"

namespace wdmtest {

inline BoxDriver* loaded_driver() { return static_cast<BoxDriver*>(KDriver::DriverInstance()); }

inline std::wstring unit_name(unsigned unit) { return L"\\Device\\ZQ_USB_R" + std::to_wstring(unit); }

inline std::wstring device_name(BoxDevice* d) {
  PUNICODE_STRING n = d->DeviceName();
  return std::wstring(n->Buffer, n->Length / sizeof(WCHAR));
}

// Real-time wait for a condition another thread brings about.
inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A call that may block (a held request), run on a thread of its own.
class Blocking {
 public:
  explicit Blocking(std::function<NTSTATUS()> call)
      : thread_([this, call] {
          status_ = call();
          done_.store(true);
        }) {}
  ~Blocking() { join(); }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
  bool done() const { return done_.load(); }
  NTSTATUS result() {
    join();
    return status_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  NTSTATUS status_ = STATUS_PENDING;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A request of major function `major` sent to a device object from the kernel side, as another
// driver or the system would; the completion is caught before the IRP goes back to the pool.
class KernelRequest {
 public:
  KernelRequest(PDEVICE_OBJECT target, UCHAR major) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    irp_ = IoAllocateIrp(target->StackSize, FALSE);
    irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp_);
    sl->MajorFunction = major;
    IoSetCompletionRoutine(irp_, &KernelRequest::Completed, this, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp_);
  }
  ~KernelRequest() {
    wait();
    IoFreeIrp(irp_);
  }
  KernelRequest(const KernelRequest&) = delete;
  KernelRequest& operator=(const KernelRequest&) = delete;
  bool completed() const { return completed_.load(); }
  NTSTATUS wait() {
    KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
    return irp_->IoStatus.Status;
  }

 private:
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* self = static_cast<KernelRequest*>(context);
    self->completed_.store(true);
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  KEVENT done_;
  PIRP irp_;
  std::atomic<bool> completed_{false};
};

inline size_t count_requests(const std::vector<sim::PdoRequest>& log, UCHAR major) {
  size_t n = 0;
  for (const sim::PdoRequest& r : log) n += r.major == major;
  return n;
}

inline size_t count_urbs(const std::vector<sim::PdoRequest>& log, USHORT function) {
  size_t n = 0;
  for (const sim::PdoRequest& r : log) n += r.urb_function == function;
  return n;
}

// --- descriptors of odd boxes

using Endpoint = std::vector<uint8_t>;
inline const Endpoint kPlayEndpoint{7, 0x05, box::kEndpointPlay, 0x01, 16, 0, 1};
inline const Endpoint kRecordEndpoint{7, 0x05, box::kEndpointRecord, 0x01, 16, 0, 1};
inline const Endpoint kEventEndpoint{7, 0x05, box::kEndpointEvents, 0x03, 8, 0, 8};
inline const Endpoint kBulkOutEndpoint{7, 0x05, 0x04, 0x02, 64, 0, 0};

struct ConfigurationShape {
  uint8_t value = 1;
  uint8_t interfaces = 1;  // bNumInterfaces
  uint8_t interface_number = 0;
  uint8_t alternate = 0;
  std::vector<Endpoint> endpoints{kPlayEndpoint, kRecordEndpoint, kEventEndpoint};
};

inline std::vector<uint8_t> configuration_descriptor(const ConfigurationShape& s) {
  std::vector<uint8_t> d{9,    0x02, 0, 0,    s.interfaces,       s.value,     0,
                         0x80, 50,   9, 0x04, s.interface_number, s.alternate, uint8_t(s.endpoints.size()),
                         0xFF, 0,    0, 0};
  for (const Endpoint& e : s.endpoints) d.insert(d.end(), e.begin(), e.end());
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

inline std::vector<uint8_t> device_descriptor(uint8_t configurations = 1) {
  std::vector<uint8_t> d = box::build_device_descriptor({box::kVendorId, box::kProductId, box::kDeviceRelease});
  d[17] = configurations;
  return d;
}

}  // namespace wdmtest
