// The fixture of the driver's tests: a simulated machine (fast clock) with ZqUsb installed, a
// virtual box to plug in, and the application's view (interface lookup, handles). Teardown closes
// what is open, shuts the machine down (unplugging the box) and fails the test on any kernel
// fault, anything left in the pool, or any framework object still alive.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "Private.h"
#include "box/voice_box.h"
#include "sim/kmdf.h"
#include "sim/machine.h"
#include "sim/test_support.h"

namespace zqtest {

class ZqUsbTest : public sim::MachineTest {
 protected:
  sim::MachineOptions options() const override;
  void SetUp() override;
  void TearDown() override;

  // The box arrives on the port: DriverEntry (first time), device add, start. Set the box's
  // traits before.
  NTSTATUS plug(unsigned port = 0);
  void unplug(unsigned port = 0);

  // The first interface path of the driver's class, as SetupDi gives it (empty if none).
  std::wstring interface_path();
  // CreateFileW on the interface path followed by `name` (e.g. L"\\PIPE01"); kept for teardown.
  HANDLE open(const std::wstring& name = L"");
  void close(HANDLE handle);

  // The NT view of a handle's requests: the status exactly as the driver completed the request,
  // and its information count in *information.
  NTSTATUS ioctl(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                 ULONG_PTR* information = nullptr);
  NTSTATUS read(HANDLE handle, void* buffer, ULONG length, ULONG_PTR* information = nullptr);
  NTSTATUS write(HANDLE handle, const void* buffer, ULONG length, ULONG_PTR* information = nullptr);

  // The framework device on the port's stack and its context (NULL when there is none).
  WDFDEVICE device(unsigned port = 0);
  PDEVICE_CONTEXT context(unsigned port = 0);

  // A trace entry equal to `text`, printed right after its own "ZqUsb: " prefix.
  bool traced(const std::string& text) const;
  // Any trace entry containing `part`.
  bool trace_contains(const std::string& part) const;

  box::VoiceBox box_;
  std::vector<HANDLE> handles_;
};

}  // namespace zqtest
