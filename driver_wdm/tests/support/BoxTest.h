// The fixture of ZQ_USB_R's tests: a simulated machine (fast clock) with the driver installed,
// virtual boxes to plug in, and the application's view (interface lookup, handles). Teardown
// closes what is open, shuts the machine down (unplugging every box) and fails the test on any
// kernel fault or anything left in the pool, and on any debugger output (this edition prints
// nothing).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <array>
#include <string>
#include <vector>

#include "BoxDevice.h"
#include "ZqUsbIoctl.h"
#include "ZqUsbPublic.h"
#include "box/voice_box.h"
#include "sim/machine.h"
#include "sim/test_support.h"

namespace wdmtest {

constexpr ULONG kWdmTag = sim::pool_tag("Wdm ");

class BoxTest : public sim::MachineTest {
 protected:
  sim::MachineOptions options() const override;
  void SetUp() override;
  void TearDown() override;

  // A box arrives on the port: DriverEntry (first time), AddDevice, start.
  NTSTATUS plug(unsigned port = 0);
  void unplug(unsigned port = 0);

  // Interface paths of the driver's class, as SetupDi gives them, in port order.
  std::vector<std::wstring> interface_paths();
  // CreateFileW on the n-th interface path; kept for teardown (INVALID_HANDLE_VALUE on failure).
  HANDLE open(size_t n = 0);
  void close(HANDLE handle);

  // The NT view of a handle's requests: the status as the driver completed the request, and its
  // information count in *information.
  NTSTATUS ioctl(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                 ULONG_PTR* information = nullptr);
  NTSTATUS read(HANDLE handle, void* buffer, ULONG length, ULONG_PTR* information = nullptr);
  NTSTATUS write(HANDLE handle, const void* buffer, ULONG length, ULONG_PTR* information = nullptr);

  // The driver's device object on the port's stack, and its BoxDevice (NULL when there is none).
  PDEVICE_OBJECT fdo(unsigned port = 0);
  BoxDevice* device(unsigned port = 0);

  std::array<box::VoiceBox, 4> boxes_;
  box::VoiceBox& box_ = boxes_[0];
  std::vector<HANDLE> handles_;
};

}  // namespace wdmtest
