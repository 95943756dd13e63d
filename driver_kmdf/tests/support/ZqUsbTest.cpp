#include "ZqUsbTest.h"
#include "sim/interfaces.h"

namespace zqtest {

sim::MachineOptions ZqUsbTest::options() const {
  sim::MachineOptions o;
  o.clock = sim::ClockMode::kFast;
  return o;
}

void ZqUsbTest::SetUp() {
  sim::kmdf::clear_call_failures();
  sim::MachineTest::SetUp();
  machine().install_driver(L"ZqUsb", DriverEntry);
}

void ZqUsbTest::TearDown() {
  for (HANDLE h : handles_) CloseHandle(h);
  handles_.clear();
  sim::pool_fail_clear();
  sim::kmdf::clear_call_failures();
  machine_.reset();
  for (const std::string& o : sim::kmdf::objects_alive()) ADD_FAILURE() << "framework object alive at the end: " << o;
  sim::MachineTest::TearDown();
}

NTSTATUS ZqUsbTest::plug(unsigned port) { return machine().plug(port, &box_); }

void ZqUsbTest::unplug(unsigned port) { machine().unplug(port); }

std::wstring ZqUsbTest::interface_path() {
  const std::vector<std::wstring> paths = sim::interface_paths(GUID_DEVINTERFACE_ZQUSB);
  return paths.empty() ? std::wstring() : paths[0];
}

HANDLE ZqUsbTest::open(const std::wstring& name) {
  std::wstring path = interface_path() + name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
  return h;
}

void ZqUsbTest::close(HANDLE handle) {
  for (size_t i = 0; i < handles_.size(); i++) {
    if (handles_[i] == handle) {
      handles_.erase(handles_.begin() + long(i));
      break;
    }
  }
  CloseHandle(handle);
}

NTSTATUS ZqUsbTest::ioctl(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                          ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::device_control(handle, code, in, in_length, out, out_length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

NTSTATUS ZqUsbTest::read(HANDLE handle, void* buffer, ULONG length, ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::read(handle, buffer, length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

NTSTATUS ZqUsbTest::write(HANDLE handle, const void* buffer, ULONG length, ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::write(handle, buffer, length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

WDFDEVICE ZqUsbTest::device(unsigned port) {
  PDEVICE_OBJECT pdo = machine().pdo(port);
  if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
  return static_cast<WDFDEVICE>(sim::kmdf::device_of(pdo->AttachedDevice));
}

PDEVICE_CONTEXT ZqUsbTest::context(unsigned port) {
  WDFDEVICE d = device(port);
  return d != nullptr ? GetDeviceContext(d) : nullptr;
}

bool ZqUsbTest::traced(const std::string& text) const {
  std::vector<std::string> t = sim::traces();
  for (size_t i = 1; i < t.size(); i++) {
    if (t[i] == text && t[i - 1] == "ZqUsb: ") return true;
  }
  return false;
}

bool ZqUsbTest::trace_contains(const std::string& part) const {
  for (const std::string& t : sim::traces()) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zqtest
