// The application side: finding the device path by interface class, opening it with and without
// a trailing name, device control with its buffering methods and results, reads and writes, and
// cancelling a call blocked in another thread, the NTSTATUS to Win32 error mapping.
#include <setupapi.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "expect_fault.h"
#include "fake_function.h"
#include "sim/test_support.h"
#include "test_driver.h"

using testkit::g_config;
using testkit::g_record;
using testkit::kTestInterface;

namespace {

class WinApi : public sim::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    testkit::reset_driver();
    machine().install_driver(L"ZqTest", testkit::DriverEntry);
  }
  void plug() { ASSERT_EQ(machine().plug(0, &fn_), STATUS_SUCCESS); }

  // The device path as an application finds it.
  std::wstring find_path() {
    HDEVINFO set = SetupDiGetClassDevsW(&kTestInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof data;
    std::wstring path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterface, 0, &data)) {
      DWORD need = 0;
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
      std::vector<BYTE> buf(need);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need - 1, nullptr, nullptr));
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr));
      path = detail->DevicePath;
    }
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterface, 1, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return path;
  }

  HANDLE open(const std::wstring& suffix = L"") {
    return CreateFileW((find_path() + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }

  testkit::FakeFunction fn_;
};

TEST_F(WinApi, FindsAndOpensTheDeviceWithATrailingName) {
  plug();
  std::wstring path = find_path();
  EXPECT_EQ(path, machine().interfaces(kTestInterface).at(0));
  HANDLE h = open(L"\\01");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_record.last_file_name, L"\\01");
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The narrow form reaches the same device.
  std::string narrow(path.begin(), path.end());
  h = CreateFileA(narrow.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(WinApi, OpenFailuresSetTheLastError) {
  EXPECT_EQ(CreateFileW(L"\\\\?\\usb#nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  g_config.exclusive = true;
  plug();
  HANDLE first = open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseHandle(first);
}

TEST_F(WinApi, DeviceIoControlCopiesBackTheInformationCount) {
  plug();
  HANDLE h = open();
  BYTE in[5] = {1, 2, 3, 4, 5}, out[8] = {0};
  DWORD got = 99;
  ASSERT_TRUE(DeviceIoControl(h, testkit::IOCTL_TEST_ECHO, in, 5, out, 8, &got, nullptr));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(out[5], 0);
  BYTE direct[32] = {0};
  ASSERT_TRUE(DeviceIoControl(h, testkit::IOCTL_TEST_FILL_DIRECT, nullptr, 0, direct, 20, &got, nullptr));
  EXPECT_EQ(got, 20u);
  EXPECT_EQ(direct[19], 0xAB);
  EXPECT_EQ(direct[20], 0);
  EXPECT_FALSE(DeviceIoControl(h, 0x22FFFC, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
}

TEST_F(WinApi, NtViewGivesTheExactStatusAndCount) {
  plug();
  HANDLE h = open();
  // Completed later from a work item with a warning status: Win32 says FALSE and ERROR_MORE_DATA,
  // the NT view shows the status and the 3 bytes.
  BYTE out[8] = {0};
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, testkit::IOCTL_TEST_LATER, nullptr, 0, out, 8, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(got, 3u);
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, testkit::IOCTL_TEST_LATER, nullptr, 0, out, 8),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(iosb.Status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(WinApi, OversizedInformationNeverWritesPastTheCallersBuffer) {
  plug();
  HANDLE h = open();
  BYTE out[12];
  memset(out, 0xEE, sizeof out);
  DWORD got = 0;
  auto f =
      testkit::faults_of([&] { DeviceIoControl(h, testkit::IOCTL_TEST_OVERSIZED, nullptr, 0, out, 4, &got, nullptr); });
  EXPECT_TRUE(testkit::mentions(f, "more than its output buffer"));
  EXPECT_EQ(out[4], 0xEE);
  CloseHandle(h);
}

bool wait_held(int n) {
  for (int i = 0; i < 5000 && testkit::held_requests() != n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return testkit::held_requests() == n;
}

TEST_F(WinApi, CancelIoExEndsTheCallBlockedInAnotherThread) {
  plug();
  HANDLE h = open();
  BOOL ok = TRUE;
  DWORD error = 0, got = 77;
  std::thread blocked([&] {
    ok = DeviceIoControl(h, testkit::IOCTL_TEST_HOLD, nullptr, 0, nullptr, 0, &got, nullptr);
    error = GetLastError();
  });
  ASSERT_TRUE(wait_held(1));
  // Nothing of this thread's is pending, and no overlapped request can be: both leave it held.
  EXPECT_TRUE(CancelIo(h));
  OVERLAPPED ov{};
  EXPECT_FALSE(CancelIoEx(h, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_EQ(testkit::held_requests(), 1);
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  blocked.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  CloseHandle(h);
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CancelIo(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

struct IoCase {
  bool buffered;
};

class WinApiIo : public WinApi, public testing::WithParamInterface<IoCase> {};

TEST_P(WinApiIo, ReadAndWriteMoveTheBytes) {
  g_config.buffered_io = GetParam().buffered;
  plug();
  HANDLE h = open();
  BYTE buf[100] = {0};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, 100, &got, nullptr));
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(buf[99], 99);
  ASSERT_TRUE(ReadFile(h, buf, 0, &got, nullptr));
  EXPECT_EQ(got, 0u);
  BYTE data[3] = {1, 2, 253};  // sums to 256: the test driver takes all
  ASSERT_TRUE(WriteFile(h, data, 3, &got, nullptr));
  EXPECT_EQ(got, 3u);
  EXPECT_FALSE(ReadFile(h, buf, 10, &got, reinterpret_cast<LPOVERLAPPED>(buf)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Buffering, WinApiIo, testing::Values(IoCase{false}, IoCase{true}),
                         [](const testing::TestParamInfo<IoCase>& i) {
                           return i.param.buffered ? "Buffered" : "Direct";
                         });

TEST(NtStatusToWin32, FollowsTheSystemMapping) {
  const std::pair<NTSTATUS, DWORD> cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_TIMEOUT, 1460},
      {STATUS_PENDING, 997},
      {STATUS_BUFFER_OVERFLOW, 234},
      {STATUS_DEVICE_BUSY, 170},
      {STATUS_UNSUCCESSFUL, 31},
      {STATUS_INVALID_PARAMETER, 87},
      {STATUS_INVALID_DEVICE_REQUEST, 1},
      {STATUS_MORE_PROCESSING_REQUIRED, 234},
      {STATUS_BUFFER_TOO_SMALL, 122},
      {STATUS_DELETE_PENDING, 5},
      {STATUS_INSUFFICIENT_RESOURCES, 1450},
      {STATUS_DEVICE_NOT_CONNECTED, 1167},
      {STATUS_IO_TIMEOUT, 121},
      {STATUS_DEVICE_DOES_NOT_EXIST, 55},
      {STATUS_CANCELLED, 995},
      {STATUS_INVALID_DEVICE_STATE, 22},
      {STATUS_DEVICE_REMOVED, 1617},
      {STATUS_ACCESS_DENIED, 5},
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {NTSTATUS(0xC0FFEE00), 317},
  };
  for (auto& [status, error] : cases) EXPECT_EQ(RtlNtStatusToDosError(status), error) << std::hex << status;
}

}  // namespace
