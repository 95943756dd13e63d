// Device objects of KDevice and KPnpDevice: name, type, flags, exclusive opens, the one-pointer
// extension, the device interface on the physical device, and what a failed construction gives.
#include "cl_fixture.h"

namespace cltest {
namespace {

using DeviceTest = ClassLibTest;

std::wstring text(PUNICODE_STRING s) { return std::wstring(s->Buffer, s->Length / sizeof(WCHAR)); }

TEST_F(DeviceTest, NamedTypedFlaggedAndTheExtensionHoldsTheObject) {
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  for (unsigned port : {0u, 1u}) {
    SCOPED_TRACE(port);
    PDEVICE_OBJECT d = fdo(port);
    ASSERT_NE(d, nullptr);
    TestDevice* dev = device(port);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(*static_cast<KDevice**>(d->DeviceExtension), static_cast<KDevice*>(dev));
    EXPECT_EQ(dev->DeviceObject(), d);
    EXPECT_EQ(dev->PhysicalDeviceObject(), machine().pdo(port));
    EXPECT_EQ(text(dev->DeviceName()), L"\\Device\\ClTest" + std::to_wstring(port));
    EXPECT_EQ(d->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
    EXPECT_EQ(d->Flags & (DO_BUFFERED_IO | DO_EXCLUSIVE | DO_DIRECT_IO | DO_DEVICE_INITIALIZING),
              ULONG(DO_BUFFERED_IO | DO_EXCLUSIVE));
    EXPECT_EQ(d->DriverObject, machine().driver_object());
    // The name opens the device, as the interface does.
    HANDLE h;
    EXPECT_EQ(open_path(L"\\Device\\ClTest" + std::to_wstring(port), &h), STATUS_SUCCESS);
    close(h);
  }
}

struct OpenCase {
  const char* name;
  ULONG flags;
  NTSTATUS second_open;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class ExclusiveTest : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ExclusiveTest, SecondOpen) {
  script().flags = GetParam().flags;
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  HANDLE first, second;
  ASSERT_EQ(open(&first), STATUS_SUCCESS);
  EXPECT_EQ(open(&second), GetParam().second_open);
  EXPECT_EQ(open_path(L"\\Device\\ClTest0", &second), GetParam().second_open);
  // As an application sees it.
  HANDLE app = CreateFileW(machine().interfaces(kInterface)[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (NT_SUCCESS(GetParam().second_open)) {
    EXPECT_NE(app, INVALID_HANDLE_VALUE);
    if (app != INVALID_HANDLE_VALUE) keep(app);
  } else {
    EXPECT_EQ(app, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  // Once the first is closed the device opens again.
  close(first);
  EXPECT_EQ(open(&first), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Device, ExclusiveTest,
                         ::testing::Values(OpenCase{"Exclusive", DO_BUFFERED_IO | DO_EXCLUSIVE, STATUS_ACCESS_DENIED},
                                           OpenCase{"Shared", DO_BUFFERED_IO, STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceTest, InterfaceIsRegisteredOnThePhysicalDeviceAndEnabledOnlyWhileStarted) {
  size_t registered_at_start = 99, enabled_at_start = 99;
  script().on_start = [&] {
    registered_at_start = machine().interfaces(kInterface, false).size();
    enabled_at_start = machine().interfaces(kInterface).size();
  };
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  EXPECT_EQ(registered_at_start, 1u);
  EXPECT_EQ(enabled_at_start, 0u);
  std::vector<std::wstring> paths = machine().interfaces(kInterface);
  ASSERT_EQ(paths.size(), 1u);
  // The path names the port's device instance: registered on the PDO, not on the FDO.
  EXPECT_EQ(machine().interfaces(kInterface, false), paths);

  ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(machine().interfaces(kInterface).size(), 1u);  // still started
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(machine().interfaces(kInterface).empty());
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(machine().interfaces(kInterface), paths);

  machine().unplug(0);
  EXPECT_TRUE(machine().interfaces(kInterface).empty());
}

TEST_F(DeviceTest, NoInterfaceClassRegistersNone) {
  script().interface_class = nullptr;
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  EXPECT_TRUE(machine().interfaces(kInterface, false).empty());
  HANDLE h;
  EXPECT_EQ(open_path(L"\\Device\\ClTest0", &h), STATUS_SUCCESS);
}

TEST_F(DeviceTest, UnnamedDeviceHasNoName) {
  script().named = false;
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  EXPECT_EQ(device()->DeviceName()->Length, 0);
  EXPECT_EQ(device()->DeviceName()->Buffer, nullptr);
  HANDLE h;
  EXPECT_EQ(open_path(L"\\Device\\ClTest0", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(&h), STATUS_SUCCESS);
}

// Each thing a construction needs, failing in turn on the second box (the first is plugged
// already, so only the second AddDevice allocates): the constructor status is AddDevice's, and
// nothing of the failed device stays.
struct ConstructionFailure {
  const char* name;
  ULONG tag;
  ULONG nth;
  NTSTATUS expected;
};

void PrintTo(const ConstructionFailure& c, std::ostream* os) { *os << c.name; }

class ConstructionFailureTest : public DeviceTest, public ::testing::WithParamInterface<ConstructionFailure> {};

TEST_P(ConstructionFailureTest, GivesTheConstructorStatusAndLeavesNothing) {
  const ConstructionFailure& c = GetParam();
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  std::map<ULONG, sim::PoolUsage> before = sim::pool_usage_by_tag();
  KDevice* squatter = nullptr;
  if (c.tag == 0) {
    // The name the next device would get is taken already.
    squatter = new (NonPagedPool) KDevice(L"ClTest1", FILE_DEVICE_UNKNOWN, 0, 0);
    ASSERT_NE(squatter, nullptr);
    ASSERT_EQ(squatter->ConstructorStatus(), STATUS_SUCCESS);
    before = sim::pool_usage_by_tag();
  } else {
    sim::pool_fail(c.tag, c.nth);
  }
  EXPECT_EQ(plug(1), c.expected);
  EXPECT_EQ(fdo(1), nullptr);
  int objects = 0;
  for (PDEVICE_OBJECT d = machine().driver_object()->DeviceObject; d; d = d->NextDevice) objects++;
  EXPECT_EQ(objects, squatter ? 2 : 1);
  std::map<ULONG, sim::PoolUsage> after = sim::pool_usage_by_tag();
  for (ULONG tag : {kTag, sim::kTagInterface}) {
    SCOPED_TRACE(sim::tag_name(tag));
    EXPECT_EQ(after[tag].blocks, before[tag].blocks);
    EXPECT_EQ(after[tag].bytes, before[tag].bytes);
  }
  EXPECT_EQ(machine().interfaces(kInterface, true).size(), 1u);
  delete squatter;
  // The first box is untouched.
  HANDLE h;
  EXPECT_EQ(open(&h, 0), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Device, ConstructionFailureTest,
    ::testing::Values(ConstructionFailure{"DeviceObject", sim::kTagDevice, 1, STATUS_INSUFFICIENT_RESOURCES},
                      ConstructionFailure{"Interface", sim::kTagInterface, 1, STATUS_INSUFFICIENT_RESOURCES},
                      ConstructionFailure{"NameBuffer", kTag, 2, STATUS_INSUFFICIENT_RESOURCES},
                      ConstructionFailure{"NameTaken", 0, 0, STATUS_OBJECT_NAME_COLLISION}),
    [](const ::testing::TestParamInfo<ConstructionFailure>& i) { return std::string(i.param.name); });

TEST_F(DeviceTest, IrpOfTheDriversOwnHasTheStackItAskedFor) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  CCHAR stack = CCHAR(device()->lower().StackRequirement() + 1);
  KIrp irp = KIrp::Allocate(stack);
  ASSERT_FALSE(irp.IsNull());
  EXPECT_EQ(PIRP(irp)->StackCount, stack);
  KIrp::Deallocate(irp);
  sim::pool_fail(sim::kTagIrp, 1);
  EXPECT_TRUE(KIrp::Allocate(stack).IsNull());
  KIrp::Deallocate(KIrp());  // a NULL one is ignored
}

TEST_F(DeviceTest, PlainDeviceWithoutADriverIsRefused) {
  // Outside a loaded driver there is no driver object to create a device object on.
  KDevice* d = new (NonPagedPool) KDevice(L"Nowhere", FILE_DEVICE_UNKNOWN, 0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ConstructorStatus(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(d->DeviceObject(), nullptr);
  delete d;
}

}  // namespace
}  // namespace cltest
