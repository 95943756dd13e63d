// Driver start-up: DriverEntry, device add with its context, FIFOs, queue and interface; prepare
// hardware with the descriptors, configuration 1 and the power policy; each failure on the way.
#include "ZqUsbTest.h"
#include "fifo_probe.h"
#include "sim/kernel.h"

namespace zqtest {
namespace {

using sim::kmdf::Call;

class Startup : public ZqUsbTest {};

TEST_F(Startup, LoadsAndAddsTheDeviceWithItsContextFifosAndInterface) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
  EXPECT_TRUE(traced("ZqUsb Driver. 2.1.0.9 \n"));
  EXPECT_TRUE(traced("ZqUsb_EvtDeviceAdd routine\n"));
  EXPECT_TRUE(traced("EvtDriverDeviceAdd - ends\n"));
  EXPECT_TRUE(traced("EvtDevicePrepareHardware - begins\n"));
  EXPECT_TRUE(traced("EvtDevicePrepareHardware - ends\n"));

  PDEVICE_CONTEXT c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(WdfObjectContextGetObject(c), static_cast<WDFOBJECT>(device()));
  EXPECT_FALSE(c->device_moved);
  EXPECT_FALSE(c->record_stop_requested || c->recording || c->play_stop_requested || c->playing);
  EXPECT_FALSE(c->channel0_play || c->channel1_play);
  EXPECT_EQ(c->Device, nullptr);  // set only when a stream starts

  struct {
    SampleFifo* fifo;
    LONG capacity;
  } fifos[] = {{c->m_pReadFifo, 64000}, {c->m_pWriteFifo0, 32000}, {c->m_pWriteFifo1, 32000}};
  for (auto& f : fifos) {
    ASSERT_NE(f.fifo, nullptr);
    EXPECT_TRUE(SampleFifoProbe::initialized(f.fifo));
    EXPECT_EQ(SampleFifoProbe::item_size(f.fifo), 1u);
    EXPECT_EQ(f.fifo->ItemsAvailableForWrite(), f.capacity);
    EXPECT_EQ(f.fifo->NumberOfItemsAvailableForRead(), 0);
  }
  size_t bytes = 0;
  ASSERT_NE(WdfMemoryGetBuffer(c->m_buffer_temp, &bytes), nullptr);
  EXPECT_EQ(bytes, 64u);
  ASSERT_NE(WdfMemoryGetBuffer(c->m_buffer, &bytes), nullptr);
  EXPECT_EQ(bytes, 64u);

  // What the pool holds, by the driver's tags.
  EXPECT_EQ(sim::pool_usage(ZQUSB_FIFO_TAG).blocks, 3u);
  EXPECT_EQ(sim::pool_usage(ZQUSB_FIFO_TAG).bytes, 64001u + 2 * 32001u);
  EXPECT_EQ(sim::pool_usage(ZQUSB_BUFFER_TAG).blocks, 2u);
  EXPECT_EQ(sim::pool_usage(ZQUSB_BUFFER_TAG).bytes, 128u);
  EXPECT_EQ(sim::pool_usage(ZQUSB_POOL_TAG).blocks, 4u);  // three FIFO objects, the configuration descriptor

  EXPECT_EQ(machine().interfaces(GUID_DEVINTERFACE_ZQUSB).size(), 1u);
  EXPECT_FALSE(interface_path().empty());
}

TEST_F(Startup, PrepareHardwareReadsTheDescriptorsAndSelectsConfigurationOne) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  PDEVICE_CONTEXT c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->UsbDeviceDescriptor.bLength, 18);
  EXPECT_EQ(c->UsbDeviceDescriptor.idVendor, box::kVendorId);
  EXPECT_EQ(c->UsbDeviceDescriptor.idProduct, box::kProductId);
  ASSERT_NE(c->UsbConfigurationDescriptor, nullptr);
  EXPECT_EQ(c->UsbConfigurationDescriptor->wTotalLength, box::kConfigurationTotalLength);
  EXPECT_EQ(c->UsbConfigurationDescriptor->bConfigurationValue, 1);
  std::vector<uint8_t> expected = box_.configuration_descriptor();
  EXPECT_EQ(memcmp(c->UsbConfigurationDescriptor, expected.data(), expected.size()), 0);
  EXPECT_EQ(box_.state().configuration, 1);

  ASSERT_NE(c->WdfUsbTargetDevice, nullptr);
  ASSERT_NE(c->UsbInterface, nullptr);
  EXPECT_EQ(c->NumberConfiguredPipes, 3);
  const UCHAR endpoints[] = {0x01, 0x82, 0x83};
  for (UCHAR i = 0; i < 3; i++) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(c->UsbInterface, i, &info);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(info.EndpointAddress, endpoints[i]);
    EXPECT_NE(WdfUsbTargetPipeWdmGetPipeHandle(pipe), nullptr);
  }
  EXPECT_FALSE(c->IsDeviceHighSpeed);
  EXPECT_FALSE(c->WaitWakeEnable);
}

// The traits as traced, and the power policy only for a box that can wake the system.
struct TraitsCase {
  bool self_powered;
  bool remote_wake;
  bool high_speed;
};
void PrintTo(const TraitsCase& c, std::ostream* os) {
  *os << (c.self_powered ? "self-powered" : "bus-powered") << (c.remote_wake ? ", remote wake" : "")
      << (c.high_speed ? ", high speed" : "");
}

class Traits : public ZqUsbTest, public ::testing::WithParamInterface<TraitsCase> {};

TEST_P(Traits, AreTracedAndOnlyARemoteWakeBoxGetsThePowerPolicy) {
  TraitsCase t = GetParam();
  box_.set_self_powered(t.self_powered);
  box_.set_remote_wake(t.remote_wake);
  box_.set_high_speed(t.high_speed);
  ASSERT_EQ(machine().plug(0, &box_, t.high_speed ? sim::UsbSpeed::kHigh : sim::UsbSpeed::kFull), STATUS_SUCCESS);
  EXPECT_TRUE(traced(std::string("DeviceIsHighSpeed: ") + (t.high_speed ? "TRUE" : "FALSE") + "\n"));
  EXPECT_EQ(context()->IsDeviceHighSpeed, t.high_speed);
  EXPECT_TRUE(traced(std::string("IsDeviceSelfPowered: ") + (t.self_powered ? "TRUE" : "FALSE") + "\n"));
  EXPECT_TRUE(traced(std::string("IsDeviceRemoteWakeable: ") + (t.remote_wake ? "TRUE" : "FALSE") + "\n"));
  EXPECT_EQ(context()->WaitWakeEnable, t.remote_wake ? 1u : 0u);

  sim::kmdf::PowerPolicy p = sim::kmdf::power_policy(device());
  EXPECT_EQ(p.idle_assigned, t.remote_wake);
  EXPECT_EQ(p.wake_assigned, t.remote_wake);
  if (t.remote_wake) {
    EXPECT_EQ(p.idle_caps, IdleUsbSelectiveSuspend);
    EXPECT_EQ(p.idle_timeout_ms, 30000u);
    EXPECT_EQ(p.idle_dx_state, PowerDeviceMaximum);
    EXPECT_EQ(p.idle_user_control, IdleAllowUserControl);
    EXPECT_EQ(p.idle_enabled, WdfUseDefault);
    EXPECT_EQ(p.idle_power_up_on_system_wake, WdfUseDefault);
    EXPECT_EQ(p.wake_dx_state, PowerDeviceMaximum);
    EXPECT_EQ(p.wake_user_control, WakeAllowUserControl);
    EXPECT_EQ(p.wake_enabled, WdfUseDefault);
  } else {
    EXPECT_EQ(sim::kmdf::call_count(Call::kDeviceAssignS0IdleSettings), 0u);
    EXPECT_EQ(sim::kmdf::call_count(Call::kDeviceAssignSxWakeSettings), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, Traits,
                         ::testing::Values(TraitsCase{false, false, false}, TraitsCase{true, false, false},
                                           TraitsCase{false, true, false}, TraitsCase{true, true, true},
                                           TraitsCase{false, false, true}));

// A failure while the device is added: AddDevice fails with its status, after its trace.
struct AddFailure {
  const char* name;
  Call call;  // a framework call to fail, or kCount for a pool tag
  uint32_t nth;
  ULONG tag;        // with kCount: the nth allocation with this tag fails
  NTSTATUS status;  // what the add returns
  const char* trace;
};
void PrintTo(const AddFailure& c, std::ostream* os) { *os << c.name; }

class AddFailures : public ZqUsbTest, public ::testing::WithParamInterface<AddFailure> {};

TEST_P(AddFailures, FailTheAddWithTheirTrace) {
  const AddFailure& f = GetParam();
  if (f.call == Call::kCount) {
    sim::pool_fail(f.tag, f.nth);
  } else {
    sim::kmdf::fail_call(f.call, f.status, f.nth);
  }
  EXPECT_EQ(plug(), f.status);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kNoDriver);
  EXPECT_TRUE(traced(f.trace)) << sim::trace_text();
  EXPECT_FALSE(traced("EvtDriverDeviceAdd - ends\n"));
  EXPECT_TRUE(machine().interfaces(GUID_DEVINTERFACE_ZQUSB, false).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AddFailures,
    ::testing::Values(AddFailure{"DeviceCreate", Call::kDeviceCreate, 1, 0, STATUS_INSUFFICIENT_RESOURCES,
                                 "WdfDeviceCreate failed with Status code 0xc000009a\n"},
                      AddFailure{"ReadFifoObject", Call::kCount, 1, ZQUSB_POOL_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Read FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"ReadFifoStorage", Call::kCount, 1, ZQUSB_FIFO_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Read FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"ReadFifoLock", Call::kSpinLockCreate, 1, 0, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Read FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"WriteFifo0Storage", Call::kCount, 2, ZQUSB_FIFO_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Write FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"WriteFifo1Object", Call::kCount, 3, ZQUSB_POOL_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Write FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"WriteFifo1Lock", Call::kSpinLockCreate, 3, 0, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of Write FIFO failed with Status code 0xc000009a\n"},
                      AddFailure{"BufferTemp", Call::kCount, 1, ZQUSB_BUFFER_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of m_buffer_temp failed with Status code 0xc000009a\n"},
                      AddFailure{"Buffer", Call::kCount, 2, ZQUSB_BUFFER_TAG, STATUS_INSUFFICIENT_RESOURCES,
                                 "Allocation of m_buffer failed with Status code 0xc000009a\n"},
                      AddFailure{"Queue", Call::kIoQueueCreate, 1, 0, STATUS_INSUFFICIENT_RESOURCES,
                                 "WdfIoQueueCreate failed  for Default Queue 0xC000009A\n"},
                      AddFailure{"Interface", Call::kDeviceCreateDeviceInterface, 1, 0, STATUS_INVALID_DEVICE_REQUEST,
                                 "WdfDeviceCreateDeviceInterface failed  0xc0000010\n"}),
    [](const ::testing::TestParamInfo<AddFailure>& i) { return std::string(i.param.name); });

// A failure while the hardware is prepared fails the start, after its traces; the device is
// removed with nothing left behind.
struct StartFailure {
  const char* name;
  Call call;
  uint32_t nth;
  NTSTATUS scripted;  // what the framework call returns
  NTSTATUS status;    // what the start fails with
  bool remote_wake;
  std::vector<const char*> traces;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFailures : public ZqUsbTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, FailTheStartWithTheirTraces) {
  const StartFailure& f = GetParam();
  box_.set_remote_wake(f.remote_wake);
  if (f.call == Call::kCount) {
    sim::pool_fail(ZQUSB_POOL_TAG, f.nth);  // the configuration descriptor's memory
  } else {
    sim::kmdf::fail_call(f.call, f.scripted, f.nth);
  }
  EXPECT_EQ(plug(), f.status);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStartFailed);
  for (const char* t : f.traces) EXPECT_TRUE(traced(t)) << t << "\n" << sim::trace_text();
  EXPECT_FALSE(traced("EvtDevicePrepareHardware - ends\n"));
  EXPECT_TRUE(machine().interfaces(GUID_DEVINTERFACE_ZQUSB).empty());
}

const char* const kDescriptorsFailed = "ReadandSelectDescriptors failed\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailures,
    ::testing::Values(
        StartFailure{"UsbDevice",
                     Call::kUsbTargetDeviceCreate,
                     1,
                     STATUS_INSUFFICIENT_RESOURCES,
                     STATUS_INSUFFICIENT_RESOURCES,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{"SizeQueryFails",
                     Call::kUsbTargetDeviceRetrieveConfigDescriptor,
                     1,
                     STATUS_UNSUCCESSFUL,
                     STATUS_UNSUCCESSFUL,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{"SizeQueryGivesNoSize",
                     Call::kUsbTargetDeviceRetrieveConfigDescriptor,
                     1,
                     STATUS_BUFFER_TOO_SMALL,
                     STATUS_BUFFER_TOO_SMALL,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{"SizeQueryClaimsSuccess",
                     Call::kUsbTargetDeviceRetrieveConfigDescriptor,
                     1,
                     STATUS_TIMEOUT,
                     STATUS_INVALID_DEVICE_STATE,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{
            "DescriptorMemory", Call::kCount, 4, 0, STATUS_INSUFFICIENT_RESOURCES, false, {kDescriptorsFailed}},
        StartFailure{"DescriptorRead",
                     Call::kUsbTargetDeviceRetrieveConfigDescriptor,
                     2,
                     STATUS_UNSUCCESSFUL,
                     STATUS_UNSUCCESSFUL,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{"SelectConfig",
                     Call::kUsbTargetDeviceSelectConfig,
                     1,
                     STATUS_INVALID_PARAMETER,
                     STATUS_INVALID_PARAMETER,
                     false,
                     {kDescriptorsFailed}},
        StartFailure{"Traits",
                     Call::kUsbTargetDeviceRetrieveInformation,
                     1,
                     STATUS_UNSUCCESSFUL,
                     STATUS_UNSUCCESSFUL,
                     true,
                     {"DeviceIsHighSpeed: FALSE\n", "IsDeviceSelfPowered: FALSE\n", "IsDeviceRemoteWakeable: FALSE\n"}},
        StartFailure{"IdleSettings",
                     Call::kDeviceAssignS0IdleSettings,
                     1,
                     STATUS_UNSUCCESSFUL,
                     STATUS_UNSUCCESSFUL,
                     true,
                     {"WdfDeviceSetPowerPolicyS0IdlePolicy failed  0xC0000001\n", "ZqUsbSetPowerPolicy failed\n"}},
        StartFailure{"WakeSettings",
                     Call::kDeviceAssignSxWakeSettings,
                     1,
                     STATUS_INVALID_DEVICE_REQUEST,
                     STATUS_INVALID_DEVICE_REQUEST,
                     true,
                     {"WdfDeviceAssignSxWakeSettings failed  0xC0000010\n", "ZqUsbSetPowerPolicy failed\n"}}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

TEST_F(Startup, AFailedDriverCreateFailsDriverEntryWithItsTrace) {
  sim::kmdf::fail_call(Call::kDriverCreate, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(plug(), STATUS_SUCCESS);
  EXPECT_EQ(machine().last_driver_entry_status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(machine().driver_loaded());
  EXPECT_TRUE(traced("WdfDriverCreate failed with status 0xc000009a\n"));
}

TEST_F(Startup, ARebalanceRestartsOnTheSameUsbDevice) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  WDFUSBDEVICE usb = context()->WdfUsbTargetDevice;
  const sim::PoolUsage before = sim::pool_usage(sim::pool_tag("ZQUS"));
  sim::clear_traces();
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
  // The configuration descriptor read at the first start serves again.
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("ZQUS")).blocks, before.blocks);
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("ZQUS")).bytes, before.bytes);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
  EXPECT_TRUE(traced("EvtDevicePrepareHardware - ends\n"));
  EXPECT_EQ(context()->WdfUsbTargetDevice, usb);
  EXPECT_EQ(sim::kmdf::call_count(Call::kUsbTargetDeviceCreate), 1u);
  EXPECT_EQ(context()->NumberConfiguredPipes, 3);
  EXPECT_FALSE(interface_path().empty());
}

}  // namespace
}  // namespace zqtest
