// The codes the driver answers itself (configuration descriptor, version, per-channel play), the
// codes it rejects, the entry text the dispatcher prints for each code, and the dispatcher's
// refusal of everything once the box has gone.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ioctl_support.h"

namespace {

using zqtest::IoctlTest;
using zqtest::Reply;

TEST_F(IoctlTest, HeaderCodesHaveTheirWireValues) {
  struct Row {
    ULONG code;
    ULONG value;
  };
  const Row rows[] = {
      {ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, 0x220000},
      {ZQ_USB_R_IOCTL_RESET_DEVICE, 0x220004},
      {ZQ_USB_R_IOCTL_RESET_PIPE, 0x220008},
      {ZQ_USB_R_IOCTL_RESERVED_800, 0x222001},
      {ZQ_USB_R_IOCTL_RESERVED_801, 0x222006},
      {ZQ_USB_R_IOCTL_GET_DTMF, 0x222008},
      {ZQ_USB_R_IOCTL_GET_FSK, 0x22200C},
      {ZQ_USB_R_IOCTL_LEGACY_804, 0x222010},
      {ZQ_USB_R_IOCTL_RESERVED_805, 0x222014},
      {ZQ_USB_R_IOCTL_OFFHOOK, 0x222018},
      {ZQ_USB_R_IOCTL_ONHOOK, 0x22201C},
      {ZQ_USB_R_IOCTL_START_RECORD, 0x222020},
      {ZQ_USB_R_IOCTL_START_PLAY, 0x222024},
      {ZQ_USB_R_IOCTL_STOP_RECORD, 0x222028},
      {ZQ_USB_R_IOCTL_STOP_PLAY, 0x22202C},
      {ZQ_USB_R_IOCTL_READ_STATUS, 0x222030},
      {ZQ_USB_R_IOCTL_RESERVED_80D, 0x222034},
      {ZQ_USB_R_IOCTL_RESERVED_811, 0x222044},
      {ZQ_USB_R_IOCTL_GET_SHK2SHK1, 0x222048},
      {ZQ_USB_R_IOCTL_STOP_FSK, 0x22204C},
      {ZQ_USB_R_IOCTL_START_FSK, 0x222050},
      {ZQ_USB_R_IOCTL_GET_BOARD_CODE, 0x222058},
      {ZQ_USB_R_IOCTL_GET_BOARD_TYPE, 0x22205C},
      {ZQ_USB_R_IOCTL_SWITCH, 0x222060},
      {ZQ_USB_R_IOCTL_ENABLE_DTMF, 0x222064},
      {ZQ_USB_R_IOCTL_DISABLE_DTMF, 0x222068},
      {ZQ_USB_R_IOCTL_ENABLE_TONE, 0x22206C},
      {ZQ_USB_R_IOCTL_DISABLE_TONE, 0x222070},
      {ZQ_USB_R_IOCTL_WRITE_EEPROM, 0x222074},
      {ZQ_USB_R_IOCTL_READ_EEPROM, 0x222078},
      {ZQ_USB_R_IOCTL_GET_VERSION, 0x22207C},
      {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, 0x222080},
      {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, 0x222084},
      {ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET, 0x222088},
      {ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET, 0x22208C},
      {ZQ_USB_R_IOCTL_RESET_USB, 0x222090},
  };
  for (const Row& row : rows) EXPECT_EQ(row.code, row.value) << std::hex << row.value;
}

TEST_F(IoctlTest, AnApplicationSeesTheWin32Results) {
  box().set_dtmf_report(1, {0x31, 0x32});
  UCHAR line = 1;
  UCHAR report[8] = {};
  DWORD returned = 99;
  EXPECT_TRUE(DeviceIoControl(handle(), ZQ_USB_R_IOCTL_GET_DTMF, &line, 1, report, sizeof report, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(report[0], 0x31);
  EXPECT_EQ(report[1], 0x32);

  EXPECT_FALSE(
      DeviceIoControl(handle(), ZQ_USB_R_IOCTL_GET_DTMF, nullptr, 0, report, sizeof report, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(returned, 0u);

  EXPECT_FALSE(DeviceIoControl(handle(), ZQ_USB_R_IOCTL_LEGACY_804, &line, 1, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
}

TEST_F(IoctlTest, GetVersionAnswersWithoutAskingTheBox) {
  machine().clear_control_log(port());
  std::vector<uint8_t> out(4, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_GET_VERSION, {}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 1u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x3E, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(traced("Entering ZQ_USB_R_IOCTL_GET_VERSION_Handler\n "));

  std::vector<uint8_t> none;
  r = ioctl(ZQ_USB_R_IOCTL_GET_VERSION, {}, &none);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_GET_VERSION_Handler: User's output buffer is too small for this IOCTL.\n"));

  EXPECT_TRUE(machine().control_log(port()).empty());
  EXPECT_TRUE(box().setup_log().empty());
}

TEST_F(IoctlTest, ConfigurationDescriptorIsCopiedWhole) {
  const std::vector<uint8_t> descriptor = box().configuration_descriptor();
  ASSERT_EQ(descriptor.size(), size_t(descriptor[2] | descriptor[3] << 8));

  std::vector<uint8_t> out(descriptor.size() + 10, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, {}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, descriptor.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + descriptor.size()), descriptor);

  std::vector<uint8_t> short_out(descriptor.size() - 1, 0xEE);
  r = ioctl(ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, {}, &short_out);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("WdfRequestRetrieveInputBuffer failed\n"));
}

TEST_F(IoctlTest, ConfigurationDescriptorWithoutOneHeld) {
  PUSB_CONFIGURATION_DESCRIPTOR held = device_context()->UsbConfigurationDescriptor;
  device_context()->UsbConfigurationDescriptor = NULL;
  std::vector<uint8_t> out(64, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, {}, &out);
  device_context()->UsbConfigurationDescriptor = held;
  EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(r.information, 0u);
}

TEST_F(IoctlTest, RejectedCodesReachNothing) {
  // The codes only the WDM edition answers, the neighbours of the table and codes of other
  // device types or methods.
  const ULONG codes[] = {0x222001, 0x222006, 0x222010, 0x222014, 0x222034, 0x222038, 0x22203C, 0x222040, 0x222044,
                         0x222000, 0x222004, 0x222054, 0x222094, 0x22000C, 0x220003, 0x22200B, 0x122008, 0x0};
  for (ULONG code : codes) {
    SCOPED_TRACE(code);
    clear_traces();
    std::vector<uint8_t> out(8, 0xEE);
    Reply r = ioctl(code, {1, 2, 3}, &out);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(traced_bare("Entered ZqUsb_DispatchDevCtrl\n"));
    EXPECT_TRUE(traced("Exit ZqUsb_DispatchDevCtrl\n"));
  }
  EXPECT_TRUE(box().setup_log().empty());
}

// Every code's handler begins with its entry text, right after the dispatcher's first line, and
// before anything else the handler prints (here, with no buffers, its complaint about them). The
// USB maintenance codes print none. The streams started on the way are stopped at once and
// drained.
TEST_F(IoctlTest, EachCodesEntryTextComesFirst) {
  struct Case {
    ULONG code;
    const char* entry;
  } cases[] = {
      {ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, nullptr},
      {ZQ_USB_R_IOCTL_RESET_DEVICE, nullptr},
      {ZQ_USB_R_IOCTL_RESET_PIPE, nullptr},
      {ZQ_USB_R_IOCTL_GET_DTMF, "Entering ZQ_USB_R_IOCTL_GET_DTMF_Handler\n "},
      {ZQ_USB_R_IOCTL_GET_FSK, "Entering ZQ_USB_R_IOCTL_GET_FSK_Handler\n "},
      {ZQ_USB_R_IOCTL_OFFHOOK, "Entering ZQ_USB_R_IOCTL_OFFHOOK_Handler\n "},
      {ZQ_USB_R_IOCTL_ONHOOK, "Entering ZQ_USB_R_IOCTL_ONHOOK_Handler\n "},
      {ZQ_USB_R_IOCTL_START_RECORD, "Entering ZQ_USB_R_IOCTL_START_RECORD_Handler.\n"},
      {ZQ_USB_R_IOCTL_STOP_RECORD, "Entering ZQ_USB_R_IOCTL_STOP_RECORD_Handler.\n"},
      {ZQ_USB_R_IOCTL_START_PLAY, "Entering ZQ_USB_R_IOCTL_START_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_STOP_PLAY, "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_READ_STATUS, "Entering ZQ_USB_R_IOCTL_READ_STATUS_Handler\n "},
      {ZQ_USB_R_IOCTL_GET_SHK2SHK1, "Entering ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler\n "},
      {ZQ_USB_R_IOCTL_STOP_FSK, "Entering ZQ_USB_R_IOCTL_STOP_FSK_Handler\n "},
      {ZQ_USB_R_IOCTL_START_FSK, "Entering ZQ_USB_R_IOCTL_START_FSK_Handler\n "},
      {ZQ_USB_R_IOCTL_GET_BOARD_CODE, "Entering ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler\n "},
      {ZQ_USB_R_IOCTL_GET_BOARD_TYPE, "Entering ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler\n "},
      {ZQ_USB_R_IOCTL_SWITCH, "Entering ZQ_USB_R_IOCTL_SWITCH_Handler\n "},
      {ZQ_USB_R_IOCTL_ENABLE_DTMF, "Entering ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler\n "},
      {ZQ_USB_R_IOCTL_DISABLE_DTMF, "Entering ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler\n "},
      {ZQ_USB_R_IOCTL_ENABLE_TONE, "Entering ZQ_USB_R_IOCTL_ENABLE_TONE_Handler\n "},
      {ZQ_USB_R_IOCTL_DISABLE_TONE, "Entering ZQ_USB_R_IOCTL_DISABLE_TONE_Handler\n "},
      {ZQ_USB_R_IOCTL_WRITE_EEPROM, "Entering ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler\n "},
      {ZQ_USB_R_IOCTL_READ_EEPROM, "Entering ZQ_USB_R_IOCTL_READ_EEPROM_Handler\n "},
      {ZQ_USB_R_IOCTL_GET_VERSION, "Entering ZQ_USB_R_IOCTL_GET_VERSION_Handler\n "},
      {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, "Entering ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET, "Entering ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler\n "},
      {ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET, "Entering ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler\n "},
      {ZQ_USB_R_IOCTL_RESET_USB, "Entering ZQ_USB_R_IOCTL_RESET_USB_Handler\n "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    clear_traces();
    ioctl(c.code, {}, nullptr);
    if (c.code == ZQ_USB_R_IOCTL_STOP_RECORD || c.code == ZQ_USB_R_IOCTL_STOP_PLAY) {
      // The drain's traces would run in among the next code's.
      ASSERT_TRUE(machine().run_until([&] { return machine().transfers_in_flight(port()) == 0; }, 200));
      machine().settle();
    }
    const std::vector<std::string> t = sim::traces();
    auto entered = std::find(t.begin(), t.end(), "Entered ZqUsb_DispatchDevCtrl\n");
    ASSERT_NE(entered, t.end());
    auto entering = std::find_if(entered, t.end(), [](const std::string& s) { return s.rfind("Entering ", 0) == 0; });
    if (c.entry == nullptr) {
      EXPECT_EQ(entering, t.end()) << *entering;
      continue;
    }
    ASSERT_GE(t.end() - entered, 3);
    EXPECT_EQ(entered[1], "ZqUsb: ");
    EXPECT_EQ(entered[2], c.entry);
    EXPECT_EQ(std::count(t.begin(), t.end(), std::string(c.entry)), 1);
  }
}

TEST_F(IoctlTest, ChannelPlayCodesEmptyTheChosenFifo) {
  struct Case {
    ULONG code;
    uint8_t selector;
    int emptied;  // play FIFO expected empty afterwards
    const char* entry;
  };
  const Case cases[] = {
      {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, 0, 0, "Entering ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, 1, 1, "Entering ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, 0, 0, "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"},
      {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, 0x80, 1, "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + std::to_string(c.selector));
    clear_traces();
    fill_play_fifos(100);
    Reply r = ioctl(c.code, {c.selector}, nullptr);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(play_fifo(0)->NumberOfItemsAvailableForRead(), c.emptied == 0 ? 0 : 100);
    EXPECT_EQ(play_fifo(1)->NumberOfItemsAvailableForRead(), c.emptied == 1 ? 0 : 100);
    EXPECT_TRUE(traced(c.entry));
  }
  EXPECT_TRUE(box().setup_log().empty());
}

TEST_F(IoctlTest, ChannelPlayCodesNeedTheChannelByte) {
  struct Case {
    ULONG code;
    const char* text;
  };
  const Case cases[] = {
      {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY,
       "ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler: User's input buffer is too small for this IOCTL.\n"},
      {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY,
       "ZQ_USB_R_IOCTL_STOP_PLAY_Handler: User's input buffer is too small for this IOCTL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fill_play_fifos(10);
    Reply r = ioctl(c.code, {}, nullptr);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(traced(c.text));
    EXPECT_EQ(play_fifo(0)->NumberOfItemsAvailableForRead(), 10);
    EXPECT_EQ(play_fifo(1)->NumberOfItemsAvailableForRead(), 10);
  }
}

TEST_F(IoctlTest, StartingARunningStreamIsBusy) {
  struct Case {
    ULONG code;
    UCHAR DEVICE_CONTEXT::*running;
    const char* entry;
  };
  const Case cases[] = {
      {ZQ_USB_R_IOCTL_START_RECORD, &DEVICE_CONTEXT::recording, "Entering ZQ_USB_R_IOCTL_START_RECORD_Handler.\n"},
      {ZQ_USB_R_IOCTL_START_PLAY, &DEVICE_CONTEXT::playing, "Entering ZQ_USB_R_IOCTL_START_PLAY_Handler.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    clear_traces();
    fill_play_fifos(10);
    device_context()->*c.running = 1;
    Reply r = ioctl(c.code, {}, nullptr);
    device_context()->*c.running = 0;
    EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(traced(c.entry));
    // Nothing of the running stream is touched.
    EXPECT_EQ(play_fifo(0)->NumberOfItemsAvailableForRead(), 10);
    EXPECT_EQ(play_fifo(1)->NumberOfItemsAvailableForRead(), 10);
  }
  EXPECT_EQ(machine().transfers_in_flight(port()), 0u);
}

TEST_F(IoctlTest, EveryCodeIsRefusedOnceTheBoxHasGone) {
  // The stream completions mark the box gone when a transfer finds it unplugged.
  device_context()->device_moved = 1;
  const ULONG codes[] = {0x220000, 0x220004, 0x220008, 0x222008, 0x22200C, 0x222018, 0x22201C, 0x222020,
                         0x222024, 0x222028, 0x22202C, 0x222030, 0x222048, 0x22204C, 0x222050, 0x222058,
                         0x22205C, 0x222060, 0x222064, 0x222068, 0x22206C, 0x222070, 0x222074, 0x222078,
                         0x22207C, 0x222080, 0x222084, 0x222088, 0x22208C, 0x222090, 0x222010, 0x123456};
  for (ULONG code : codes) {
    SCOPED_TRACE(code);
    clear_traces();
    std::vector<uint8_t> out(64, 0xEE);
    Reply r = ioctl(code, {0, 0, 1, 0}, &out);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(traced_bare("Entered ZqUsb_DispatchDevCtrl\n"));
    EXPECT_TRUE(traced("ZqUsb_EvtIoDeviceControl: The Device is moved! \n"));
  }
  EXPECT_TRUE(box().setup_log().empty());
  EXPECT_EQ(machine().port_resets(port()), 0u);
}

TEST_F(IoctlTest, NothingReachesAnUnpluggedBox) {
  machine().unplug(port());
  std::vector<uint8_t> out(8, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_GET_DTMF, {0}, &out);
  EXPECT_FALSE(NT_SUCCESS(r.status));
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(box().setup_log().empty());
}

}  // namespace
