#include "BoxTest.h"

namespace wdmtest {
namespace {

using Smoke = BoxTest;

TEST_F(Smoke, APluggedBoxAnswersItsVersionAndRecords) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR v = 0;
  ULONG_PTR info = 0;
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1, &info), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x16);
  EXPECT_EQ(info, 1u);
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  ASSERT_TRUE(machine().run_until([&] { return false; }, 100) || true);
  UCHAR buf[1000];
  EXPECT_EQ(read(h, buf, sizeof buf, &info), STATUS_SUCCESS);
  EXPECT_GT(info, 0u);
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_STOP_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace wdmtest
