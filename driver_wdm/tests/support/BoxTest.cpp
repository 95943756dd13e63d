/*
 * Runs each test on a fresh simulated machine and carries its requests to the driver by two
 * routes. Handles are opened and closed through the Win32 calls, while transfers go through the
 * simulator's I/O layer, which yields an NTSTATUS and a byte count. Opened handles collect in
 * handles_, which teardown empties before it destroys the machine.
 */
#include "BoxTest.h"
#include "sim/interfaces.h"

#include "ZqUsbR.h"

namespace wdmtest {

sim::MachineOptions BoxTest::options() const {
  sim::MachineOptions o;
  o.clock = sim::ClockMode::kFast;
  return o;
}

void BoxTest::SetUp() {
  sim::MachineTest::SetUp();
  machine().install_driver(L"ZQ_USB_R", KDriverEntry);
}

void BoxTest::TearDown() {
  for (HANDLE h : handles_) CloseHandle(h);
  handles_.clear();
  sim::pool_fail_clear();
  // Injected allocation failures are cleared first so that none strikes during shutdown; traces
  // are read afterwards, so output from the shutdown counts too.
  machine_.reset();
  for (const std::string& t : sim::traces()) ADD_FAILURE() << "debugger output: " << t;
  sim::MachineTest::TearDown();
}

// The port also indexes boxes_, so it must be 0 to 3.
NTSTATUS BoxTest::plug(unsigned port) { return machine().plug(port, &boxes_[port]); }

void BoxTest::unplug(unsigned port) { machine().unplug(port); }

std::vector<std::wstring> BoxTest::interface_paths() { return sim::interface_paths(GUID_DEVINTERFACE_ZQUSB); }

HANDLE BoxTest::open(size_t n) {
  std::vector<std::wstring> paths = interface_paths();
  if (n >= paths.size()) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(paths[n].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
  return h;
}

void BoxTest::close(HANDLE handle) {
  // Forget the handle first, or TearDown would close it a second time.
  for (size_t i = 0; i < handles_.size(); i++) {
    if (handles_[i] == handle) {
      handles_.erase(handles_.begin() + long(i));
      break;
    }
  }
  CloseHandle(handle);
}

NTSTATUS BoxTest::ioctl(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                        ULONG_PTR* information) {
  // Zeroed, so the count reads 0 if the call leaves the block untouched.
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::device_control(handle, code, in, in_length, out, out_length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

NTSTATUS BoxTest::read(HANDLE handle, void* buffer, ULONG length, ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::read(handle, buffer, length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

NTSTATUS BoxTest::write(HANDLE handle, const void* buffer, ULONG length, ULONG_PTR* information) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = sim::io::write(handle, buffer, length, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return s;
}

PDEVICE_OBJECT BoxTest::fdo(unsigned port) {
  PDEVICE_OBJECT pdo = machine().pdo(port);
  return pdo ? pdo->AttachedDevice : nullptr;
}

BoxDevice* BoxTest::device(unsigned port) {
  PDEVICE_OBJECT d = fdo(port);
  if (!d || !d->DeviceExtension) return nullptr;
  // The extension begins with a KDevice pointer; the downcast is unchecked and relies on that
  // object being a BoxDevice.
  return static_cast<BoxDevice*>(*static_cast<KDevice**>(d->DeviceExtension));
}

}  // namespace wdmtest
