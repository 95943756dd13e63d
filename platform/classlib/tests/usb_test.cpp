// The USB objects: configuration activation on ordinary and odd descriptors, what it costs in
// the pool, deconfiguration, release, and pipe requests.
#include <algorithm>
#include <cstring>

#include "box/descriptors.h"
#include "box/wire.h"
#include "cl_fixture.h"

namespace cltest {
namespace {

// Holds only the endpoint values that vary between tests. configuration() adds the fixed length
// and type bytes and splits max_packet into low and high bytes to make a 7-byte descriptor.
struct Endpoint {
  uint8_t address;
  uint8_t attributes;
  uint16_t max_packet;
  uint8_t interval;
};

// The order matches the pipe indexes used throughout: pipe 0 is 0x01 (isochronous OUT), pipe 1 is
// 0x82 (isochronous IN) and pipe 2 is 0x83 (interrupt IN). Reordering it would not move the pipes,
// which are found by address.
const std::vector<Endpoint> kBoxEndpoints = {{0x01, 0x01, 16, 1}, {0x82, 0x01, 16, 1}, {0x83, 0x03, 8, 8}};

// A configuration with one interface (number 0, alternate 0) and these endpoints.
std::vector<uint8_t> configuration(const std::vector<Endpoint>& endpoints, uint8_t value = 1, uint8_t interfaces = 1,
                                   int total_length = -1) {
  // Nine bytes of configuration descriptor, nine of interface descriptor and seven for each
  // endpoint. The three box endpoints give 39, stored little-endian as 0x27, 0x00.
  uint16_t total = uint16_t(9 + 9 + 7 * endpoints.size());
  // Changes only the length the header claims, never the bytes that follow. Passing 300 stores
  // 0x2C, 0x01 in front of the same 39 bytes. The default of -1 keeps the computed length, so 0
  // remains usable as an override.
  if (total_length >= 0) total = uint16_t(total_length);
  // The interface count is written as given, but just one interface descriptor follows. Passing 2
  // therefore yields a configuration that promises an interface it does not contain.
  std::vector<uint8_t> d = {9,
                            0x02,
                            uint8_t(total),
                            uint8_t(total >> 8),
                            interfaces,
                            value,
                            0,
                            0x80,
                            50,
                            9,
                            0x04,
                            0,
                            0,
                            uint8_t(endpoints.size()),
                            0xFF,
                            0,
                            0,
                            0};
  // Endpoint descriptors must follow the interface descriptor they belong to, so they are appended
  // last and in list order.
  for (const Endpoint& e : endpoints)
    d.insert(d.end(),
             {7, 0x05, e.address, e.attributes, uint8_t(e.max_packet), uint8_t(e.max_packet >> 8), e.interval});
  return d;
}

std::vector<uint8_t> device_with_configurations(uint8_t n) {
  std::vector<uint8_t> d = box::build_device_descriptor({box::kVendorId, box::kProductId, box::kDeviceRelease});
  // Offset 17 is bNumConfigurations, the last byte of the 18-byte device descriptor. Only the
  // count changes; no further configuration is supplied.
  d[17] = n;
  return d;
}

// Takes its list by value, so the shared constant can be passed in and stays unchanged for the
// other cases.
std::vector<Endpoint> with(std::vector<Endpoint> e, const Endpoint& extra) {
  e.push_back(extra);
  return e;
}

// Drops each entry with this address, and returns the list unchanged when none matches. Like
// with(), it works on its own copy.
std::vector<Endpoint> without(std::vector<Endpoint> e, uint8_t address) {
  e.erase(std::remove_if(e.begin(), e.end(), [&](const Endpoint& x) { return x.address == address; }), e.end());
  return e;
}

using UsbTest = ClassLibTest;

// Counts by URB function alone, whichever pipe or descriptor the request was for. Callers clear
// the request log first when earlier traffic must not count.
size_t urbs(const std::vector<sim::PdoRequest>& r, USHORT function) {
  return size_t(
      std::count_if(r.begin(), r.end(), [&](const sim::PdoRequest& p) { return p.urb_function == function; }));
}

// --- activation at start, on the descriptors a box reports

struct ActivationCase {
  const char* name;
  std::vector<uint8_t> device;         // empty: the box's own
  std::vector<uint8_t> configuration;  // empty: the box's own
  UCHAR interface_number;
  AC_STATUS expected;
  // Needs three entries whenever the expected result is one that selects the configuration,
  // because the test indexes it for each pipe. The failing cases leave it empty, since the test
  // returns before reading it.
  std::vector<bool> open;  // pipes 0x01, 0x82, 0x83
  // Counts the endpoints of the selected interface, not the open pipes. ExtraEndpoint expects 4
  // here although only three pipe objects exist to be opened.
  ULONG interface_pipes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of dumping the descriptor bytes.
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class ActivationTest : public UsbTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(ActivationTest, AtStart) {
  const ActivationCase& c = GetParam();
  // The override and the interface number must be set before plug(), because the start it triggers
  // reads the descriptors and activates straight away.
  if (!c.device.empty() || !c.configuration.empty()) box_.override_descriptors(c.device, c.configuration);
  script().interface_number = c.interface_number;
  // A pipe that cannot be opened is reported only after the select has gone through, so the device
  // still starts and counts as configured. The other failures stop the start.
  bool selects = c.expected == AC_SUCCESS || c.expected == AC_FAILED_TO_OPEN_PIPE_OBJECT;
  NTSTATUS plugged = plug();
  // Asked of the fixture rather than the device, since after a failed start the driver is unloaded
  // and there is no device left to ask.
  EXPECT_EQ(last_start_activation(), c.expected);
  if (!selects) {
    // The start fails; the removal that follows frees everything, and the driver goes.
    EXPECT_EQ(plugged, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStartFailed);
    EXPECT_FALSE(machine().driver_loaded());
    EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
    EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 0u);
    // The box must not have been left in a configuration, even when the failure came from the
    // select itself.
    EXPECT_EQ(box_.state().configuration, 0);
    return;
  }
  ASSERT_EQ(plugged, STATUS_SUCCESS);
  TestDevice* dev = device();
  EXPECT_TRUE(dev->lower().IsConfigured());
  EXPECT_EQ(box_.state().configuration, 1);
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(dev->lower().ConfigurationDescriptor(), nullptr);
  EXPECT_EQ(dev->lower().ConfigurationDescriptor()->bConfigurationValue, 1);
  EXPECT_NE(dev->usb_interface().Handle(), nullptr);
  EXPECT_EQ(dev->usb_interface().NumberOfPipes(), c.interface_pipes);
  for (ULONG i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dev->pipe(i).IsOpen(), c.open[i]);
    // The handle must be non-null exactly when the pipe is open. In MissingEndpoint pipes 0 and 1
    // have handles while pipe 2 has none.
    EXPECT_EQ(dev->pipe(i).Handle() != nullptr, c.open[i]);
  }
}

// LengthPastTheBytes claims 300 bytes where 39 exist and must still activate. ShortConfiguration
// has five bytes, fewer than the nine of a configuration header. NoSuchInterface looks for
// interface 1 where the box only offers 0. SecondConfigurationUnreadable announces two
// configurations but supplies one, carrying value 2. SelectRefused announces two interfaces and
// describes one, so parsing gets as far as the select request, which then fails.
INSTANTIATE_TEST_SUITE_P(
    Usb, ActivationTest,
    ::testing::Values(
        ActivationCase{"TheBox", {}, {}, 0, AC_SUCCESS, {true, true, true}, 3},
        ActivationCase{"ExtraEndpoint",
                       {},
                       configuration(with(kBoxEndpoints, {0x84, 0x02, 64, 0})),
                       0,
                       AC_SUCCESS,
                       {true, true, true},
                       4},
        ActivationCase{"MissingEndpoint",
                       {},
                       configuration(without(kBoxEndpoints, 0x83)),
                       0,
                       AC_FAILED_TO_OPEN_PIPE_OBJECT,
                       {true, true, false},
                       2},
        ActivationCase{
            "LengthPastTheBytes", {}, configuration(kBoxEndpoints, 1, 1, 300), 0, AC_SUCCESS, {true, true, true}, 3},
        ActivationCase{"NoSuchInterface", {}, {}, 1, AC_COULD_NOT_LOCATE_INTERFACE, {}, 0},
        ActivationCase{
            "NoSuchConfigurationValue", {}, configuration(kBoxEndpoints, 2), 0, AC_FAILED_TO_GET_DESCRIPTOR, {}, 0},
        ActivationCase{"NoConfigurations", device_with_configurations(0), {}, 0, AC_FAILED_TO_GET_DESCRIPTOR, {}, 0},
        ActivationCase{"SecondConfigurationUnreadable",
                       device_with_configurations(2),
                       configuration(kBoxEndpoints, 2),
                       0,
                       AC_FAILED_TO_GET_DESCRIPTOR,
                       {},
                       0},
        ActivationCase{"ShortConfiguration", {}, {9, 0x02, 9, 0, 1}, 0, AC_FAILED_TO_GET_DESCRIPTOR, {}, 0},
        ActivationCase{
            "SelectRefused", {}, configuration(kBoxEndpoints, 1, 2), 0, AC_CONFIGURATION_REQUEST_FAILED, {}, 0}),
    [](const ::testing::TestParamInfo<ActivationCase>& i) { return std::string(i.param.name); });

// --- the device's own calls on a started device that has not activated anything yet

class LowerDeviceTest : public UsbTest {
 protected:
  // Activation is switched off before plug() so that each test makes the first activation itself.
  // The pool baseline is taken after the start, and so includes what a started but unconfigured
  // device holds. The request log is cleared last, leaving only the traffic the test causes.
  void SetUp() override {
    UsbTest::SetUp();
    script().activate_at_start = false;
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    dev_ = device();
    base_ = sim::pool_usage(kTag);
    machine().clear_pdo_requests(0);
  }
  // Compares kTag memory with the baseline, in blocks and in bytes, so that a block swapped for
  // one of another size shows too. The kTagUsbd count must be zero outright, since nothing is
  // selected at the baseline.
  void expect_pool_back_to_base() {
    EXPECT_EQ(sim::pool_usage(kTag).blocks, base_.blocks);
    EXPECT_EQ(sim::pool_usage(kTag).bytes, base_.bytes);
    EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 0u);
  }
  TestDevice* dev_ = nullptr;
  sim::PoolUsage base_;
};

TEST_F(LowerDeviceTest, ActivationOpensThePipesWithTheirProperties) {
  // Binding the pipe again has to happen before activation, which opens pipes with the properties
  // they hold by then. Pipe 0 keeps its earlier setup and shows the default size below.
  dev_->pipe(2).Initialize(dev_->lower(), 0x83, 8);  // a smaller transfer size than the stack's
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  struct Want {
    USBD_PIPE_TYPE type;
    USHORT packet;
  };
  // Type and packet size come from the endpoint descriptors: attributes 0x01 give isochronous and
  // 0x03 give interrupt.
  const Want want[3] = {{UsbdPipeTypeIsochronous, 16}, {UsbdPipeTypeIsochronous, 16}, {UsbdPipeTypeInterrupt, 8}};
  for (ULONG i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dev_->pipe(i).Type(), want[i].type);
    EXPECT_EQ(dev_->pipe(i).MaximumPacketSize(), want[i].packet);
    EXPECT_EQ(dev_->pipe(i).LowerDevice(), &dev_->lower());
  }
  EXPECT_EQ(dev_->pipe(2).MaximumTransferSize(), 8u);
  EXPECT_EQ(dev_->pipe(0).MaximumTransferSize(), ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
  // Device descriptor, the configuration, the select: in that order.
  std::vector<sim::PdoRequest> r = machine().pdo_requests(0);
  std::vector<USHORT> functions;
  for (const sim::PdoRequest& p : r)
    if (p.urb_function != 0xFFFF) functions.push_back(p.urb_function);
  // The whole list is compared, so a second read of the configuration, such as a header read
  // followed by a full one, would fail here as well as a changed order.
  EXPECT_EQ(functions,
            (std::vector<USHORT>{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 URB_FUNCTION_SELECT_CONFIGURATION}));
}

TEST_F(LowerDeviceTest, SecondActivationKeepsOnlyOneDescriptorAndSelectRequest) {
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  // Taken after the first activation, so it includes the configuration descriptor that stays
  // allocated. The second activation may replace that copy but not add another.
  sim::PoolUsage once = sim::pool_usage(kTag);
  sim::PoolUsage usbd = sim::pool_usage(sim::kTagUsbd);
  // One kTagUsbd block outlives a successful activation and stays until the resources are
  // released.
  EXPECT_EQ(usbd.blocks, 1u);
  // There is no deactivation in between: activating an already configured device has to dispose of
  // the earlier descriptor and select request itself.
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, once.blocks);
  EXPECT_EQ(sim::pool_usage(kTag).bytes, once.bytes);
  EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, usbd.blocks);
  EXPECT_TRUE(dev_->pipe(1).IsOpen());
}

TEST_F(LowerDeviceTest, ReleaseResourcesLeavesNothingAndForgetsTheHandles) {
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  dev_->lower().ReleaseResources();
  expect_pool_back_to_base();
  EXPECT_FALSE(dev_->lower().IsConfigured());
  EXPECT_EQ(dev_->lower().ConfigurationDescriptor(), nullptr);
  for (ULONG i = 0; i < 3; i++) EXPECT_FALSE(dev_->pipe(i).IsOpen());
  dev_->lower().ReleaseResources();  // again: nothing to free
  expect_pool_back_to_base();
}

TEST_F(LowerDeviceTest, DeactivationSelectsNoConfigurationAndClosesThePipes) {
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  EXPECT_EQ(box_.state().configuration, 1);
  // Removes the select that activation sent, so the count of one below can only come from the
  // deactivation.
  machine().clear_pdo_requests(0);
  EXPECT_EQ(dev_->lower().DeActivateConfiguration(), STATUS_SUCCESS);
  // Deconfiguring uses the same URB function as configuring. What tells them apart is the box,
  // which ends with configuration 0.
  EXPECT_EQ(urbs(machine().pdo_requests(0), URB_FUNCTION_SELECT_CONFIGURATION), 1u);
  EXPECT_EQ(box_.state().configuration, 0);
  EXPECT_FALSE(dev_->lower().IsConfigured());
  EXPECT_EQ(dev_->usb_interface().Handle(), nullptr);
  for (ULONG i = 0; i < 3; i++) EXPECT_FALSE(dev_->pipe(i).IsOpen());
  // A closed pipe sends nothing.
  machine().clear_pdo_requests(0);
  // This pipe was open a moment ago, so the refusal shows that closing it cleared its state. The
  // empty log then proves that the call failed before any request was sent.
  EXPECT_EQ(dev_->pipe(1).Reset(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(dev_->pipe(1).Abort(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(machine().pdo_requests(0).empty());
  // And it activates again.
  EXPECT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  EXPECT_EQ(box_.state().configuration, 1);
  // The second activation allocated a descriptor and a select request again, so they must be
  // released before the pool can match the baseline.
  dev_->lower().ReleaseResources();
  expect_pool_back_to_base();
}

TEST_F(LowerDeviceTest, PipeResetAndAbortSendTheirUrbs) {
  // Never opened: nothing reaches the stack.
  EXPECT_EQ(dev_->pipe(1).Reset(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(machine().pdo_requests(0).empty());
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  machine().clear_pdo_requests(0);
  // Read after activation and used as a starting value, so the check does not depend on how many
  // resets the box has already counted.
  uint32_t resets = box_.state().pipe_resets;
  EXPECT_EQ(dev_->pipe(1).Reset(), STATUS_SUCCESS);
  EXPECT_EQ(urbs(machine().pdo_requests(0), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 1u);
  EXPECT_EQ(box_.state().pipe_resets, resets + 1);
  EXPECT_EQ(dev_->pipe(0).Abort(), STATUS_SUCCESS);
  EXPECT_EQ(urbs(machine().pdo_requests(0), URB_FUNCTION_ABORT_PIPE), 1u);
  // One reset and one abort make two. A total of two shows that neither call sent a further
  // request of its own.
  EXPECT_EQ(machine().pdo_requests(0).size(), 2u);
}

TEST_F(LowerDeviceTest, UnboundPipeStaysClosed) {
  // Activation opens only pipes that Initialize() has tied to the lower device. This one must be
  // unaffected by a successful activation and must refuse requests instead of using a missing
  // device.
  KUsbPipe loose;  // never bound to the lower device
  ASSERT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
  EXPECT_FALSE(loose.IsOpen());
  EXPECT_EQ(loose.Reset(), STATUS_INVALID_DEVICE_STATE);
}

// Each allocation or request of an activation failing in turn: the result names it, nothing stays
// allocated, and the device is left unconfigured.
struct ActivationFailure {
  const char* name;
  ULONG tag;
  // Counts from 1 among allocations with this tag made after pool_fail() is called. With kTag, 3
  // lets the two URBs of the descriptor reads succeed and fails the buffer for the configuration.
  ULONG nth;
  AC_STATUS expected;
};

void PrintTo(const ActivationFailure& c, std::ostream* os) { *os << c.name; }

class ActivationFailureTest : public LowerDeviceTest, public ::testing::WithParamInterface<ActivationFailure> {};

TEST_P(ActivationFailureTest, LeavesNothing) {
  const ActivationFailure& c = GetParam();
  // Armed after SetUp() has started the device, so the allocations made during the start do not
  // use up the count.
  sim::pool_fail(c.tag, c.nth);
  EXPECT_EQ(dev_->lower().ActivateConfiguration(1), c.expected);
  // Disarmed before the retry at the end, which must run without injected failures.
  sim::pool_fail_clear();
  EXPECT_FALSE(dev_->lower().IsConfigured());
  for (ULONG i = 0; i < 3; i++) EXPECT_FALSE(dev_->pipe(i).IsOpen());
  expect_pool_back_to_base();
  // A retry on the same device must succeed, which shows that the failed attempt left no state
  // that blocks a later one.
  EXPECT_EQ(dev_->lower().ActivateConfiguration(1), AC_SUCCESS);
}

// The cases follow the order of allocations in an activation, so adding or moving one there shifts
// the nth values. The results are not uniform: a failed URB for the device descriptor is reported
// as a failed read, while one for the configuration is reported as a failed allocation.
INSTANTIATE_TEST_SUITE_P(
    Usb, ActivationFailureTest,
    ::testing::Values(ActivationFailure{"DeviceDescriptorUrb", kTag, 1, AC_FAILED_TO_GET_DESCRIPTOR},
                      ActivationFailure{"DeviceDescriptorRequest", sim::kTagIrp, 1, AC_FAILED_TO_GET_DESCRIPTOR},
                      ActivationFailure{"ConfigurationUrb", kTag, 2, AC_COULD_NOT_ALLOCATE},
                      ActivationFailure{"ConfigurationBuffer", kTag, 3, AC_COULD_NOT_ALLOCATE},
                      ActivationFailure{"ConfigurationRequest", sim::kTagIrp, 2, AC_FAILED_TO_GET_DESCRIPTOR},
                      ActivationFailure{"SelectUrb", sim::kTagUsbd, 1, AC_COULD_NOT_ALLOCATE},
                      ActivationFailure{"SelectRequest", sim::kTagIrp, 3, AC_CONFIGURATION_REQUEST_FAILED}),
    [](const ::testing::TestParamInfo<ActivationFailure>& i) { return std::string(i.param.name); });

TEST_F(LowerDeviceTest, DeviceDescriptorIsReadWhole) {
  USB_DEVICE_DESCRIPTOR d;
  // The fill pattern differs from each value checked below, so a field that was never written
  // cannot pass by chance. bNumConfigurations is the final byte and proves that the read reached
  // the end.
  memset(&d, 0xAA, sizeof d);
  ASSERT_EQ(dev_->lower().GetDeviceDescriptor(&d), STATUS_SUCCESS);
  EXPECT_EQ(d.bLength, 18);
  EXPECT_EQ(d.idVendor, box::kVendorId);
  EXPECT_EQ(d.idProduct, box::kProductId);
  EXPECT_EQ(d.bNumConfigurations, 1);
  expect_pool_back_to_base();
}

TEST_F(UsbTest, ShortDeviceDescriptorFailsTheRead) {
  // With activation at start enabled, the damaged descriptor would make plug() fail before the
  // reads could be tried separately.
  script().activate_at_start = false;
  std::vector<uint8_t> descriptor = device_with_configurations(1);
  // Leaves the first 8 of 18 bytes. The transfer then delivers less than a whole descriptor, and
  // GetDeviceDescriptor() must report failure rather than a partly filled structure.
  descriptor.resize(8);
  box_.override_descriptors(descriptor, {});
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  USB_DEVICE_DESCRIPTOR d;
  EXPECT_EQ(device()->lower().GetDeviceDescriptor(&d), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device()->lower().ActivateConfiguration(1), AC_FAILED_TO_GET_DESCRIPTOR);
}

// Stop and removal through the PnP manager: the device's handlers deconfigure and release.
TEST_F(UsbTest, StopStartCyclesKeepOneConfigurationsWorth) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  // Activation at start is on here, so this figure already includes one configuration's memory and
  // can be compared directly after each restart.
  sim::PoolUsage started = sim::pool_usage(kTag);
  // Several rounds catch a leak that appears only once an earlier configuration has been torn down
  // and rebuilt.
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
    EXPECT_EQ(box_.state().configuration, 1);
    EXPECT_EQ(sim::pool_usage(kTag).blocks, started.blocks);
    EXPECT_EQ(sim::pool_usage(kTag).bytes, started.bytes);
    EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 1u);
  }
  machine().unplug(0);
  // After removal nothing may remain at all, so this is compared with zero and not with a
  // baseline.
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
  EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 0u);
}

}  // namespace
}  // namespace cltest
