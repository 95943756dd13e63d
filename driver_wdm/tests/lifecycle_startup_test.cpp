// ZQ_USB_R from load to a started device: the entry and its registry value, AddDevice and every
// allocation of the construction failing in turn, unit numbers, the device object, and the start
// on boxes whose descriptors are not quite the expected ones.
#include <map>

#include "lifecycle_support.h"

namespace wdmtest {
namespace {

using Startup = BoxTest;

// --- the entry

struct EntryCase {
  const char* name;
  const wchar_t* key;         // subkey of the service key created, or nullptr for none
  const wchar_t* value_name;  // nullptr: the key has no value
  ULONG type;
  std::vector<uint8_t> data;
  ULONG break_on_entry;
};

TEST_F(Startup, TheEntryReadsBreakOnEntryOnlyAsADwordAndAlwaysSucceeds) {
  const EntryCase cases[] = {
      {"no Parameters key", nullptr, nullptr, REG_NONE, {}, 0},
      {"Parameters without the value", L"Parameters", nullptr, REG_NONE, {}, 0},
      {"a DWORD", L"Parameters", L"BreakOnEntry", REG_DWORD, {7, 0, 0, 0}, 7},
      {"a DWORD of all ones", L"Parameters", L"BreakOnEntry", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {"names in other case", L"PARAMETERS", L"breakonentry", REG_DWORD, {3, 0, 0, 0}, 3},
      {"a string", L"Parameters", L"BreakOnEntry", REG_SZ, {'1', 0, 0, 0}, 0},
      {"four bytes of binary", L"Parameters", L"BreakOnEntry", REG_BINARY, {1, 0, 0, 0}, 0},
      {"a QWORD", L"Parameters", L"BreakOnEntry", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"a DWORD of two bytes", L"Parameters", L"BreakOnEntry", REG_DWORD, {1, 0}, 0},
      {"the value on the service key", L"", L"BreakOnEntry", REG_DWORD, {1, 0, 0, 0}, 0},
  };
  const std::wstring service = machine().registry_path();
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine().registry().delete_key(service + L"\\Parameters");
    machine().registry().delete_key(service);
    machine().registry().create_key(service);
    if (c.key) {
      std::wstring key = *c.key ? service + L"\\" + c.key : service;
      machine().registry().create_key(key);
      if (c.value_name) machine().registry().set_value(key, c.value_name, c.type, c.data);
    }
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    EXPECT_EQ(machine().last_driver_entry_status(), STATUS_SUCCESS);
    BoxDriver* d = loaded_driver();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->break_on_entry, c.break_on_entry);
    EXPECT_EQ(d->unit_number, 1u);
    // The library keeps its own copy of the path (the system's buffer is gone after the entry).
    PUNICODE_STRING path = d->RegistryPath();
    EXPECT_NE(path->Buffer, nullptr);
    EXPECT_EQ(std::wstring(path->Buffer, path->Length / sizeof(WCHAR)), service);
    unplug();
    EXPECT_FALSE(machine().driver_loaded());
    EXPECT_EQ(loaded_driver(), nullptr);
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  }
}

// The entry's own allocations failing in turn: the driver object and the registry path's copy
// fail the load and leave nothing; the registry key's path only hides the value (the entry goes
// on with break_on_entry 0).
TEST_F(Startup, EachAllocationOfTheEntryFailingInTurn) {
  const std::wstring key = machine().registry_path() + L"\\Parameters";
  machine().registry().set_dword(key, L"BreakOnEntry", 5);
  unsigned load_failures = 0, value_hidden = 0;
  for (uint32_t nth = 1;; nth++) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    ASSERT_LT(nth, 10u);
    sim::pool_fail(kWdmTag, nth);
    NTSTATUS s = plug();
    sim::pool_fail_clear();
    if (!NT_SUCCESS(machine().last_driver_entry_status())) {
      load_failures++;
      EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(machine().last_driver_entry_status(), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_FALSE(machine().driver_loaded());
      EXPECT_EQ(loaded_driver(), nullptr);
      EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
      unplug();
      continue;
    }
    // Past the entry: AddDevice's first allocation (and the driver goes again), or the value read.
    bool past = !machine().driver_loaded() || loaded_driver()->break_on_entry == 5;
    unplug();
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
    if (past) break;
    value_hidden++;
  }
  EXPECT_EQ(load_failures, 2u);
  EXPECT_EQ(value_hidden, 1u);
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  EXPECT_EQ(loaded_driver()->break_on_entry, 5u);
}

// --- AddDevice

struct PoolTotals {
  std::map<ULONG, sim::PoolUsage> by_tag;
  explicit PoolTotals(std::map<ULONG, sim::PoolUsage> m) : by_tag(std::move(m)) {}
  bool operator==(const PoolTotals& o) const {
    auto same = [](const std::map<ULONG, sim::PoolUsage>& a, const std::map<ULONG, sim::PoolUsage>& b) {
      for (auto& [tag, u] : a) {
        auto it = b.find(tag);
        size_t blocks = it == b.end() ? 0 : it->second.blocks, bytes = it == b.end() ? 0 : it->second.bytes;
        if (u.blocks != blocks || u.bytes != bytes) return false;
      }
      return true;
    };
    return same(by_tag, o.by_tag) && same(o.by_tag, by_tag);
  }
};

std::ostream& operator<<(std::ostream& os, const PoolTotals& p) {
  for (auto& [tag, u] : p.by_tag)
    if (u.blocks) os << sim::tag_name(tag) << ": " << u.blocks << " blocks, " << u.bytes << " bytes; ";
  return os;
}

// Every "Wdm " allocation of a second box's arrival fails in turn, until the box starts. Those
// of AddDevice fail it with STATUS_INSUFFICIENT_RESOURCES and use no unit number; those of the
// start fail the start (the device was added, so its unit number is used up). Either way the
// failure leaves the pool as it was.
TEST_F(Startup, EachAllocationOfAnArrivalFailingLeavesNothingAndKeepsTheUnitNumbers) {
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ULONG unit = 1;
  unsigned add_failures = 0, start_failures = 0;
  for (uint32_t nth = 1;; nth++) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    ASSERT_LT(nth, 100u) << "the box never started";
    const PoolTotals before(sim::pool_usage_by_tag());
    const sim::PoolUsage wdm_before = sim::pool_usage(kWdmTag);
    sim::pool_fail(kWdmTag, nth);
    NTSTATUS s = plug(1);
    sim::pool_fail_clear();
    if (s == STATUS_SUCCESS) break;
    if (machine().device_state(1) == sim::DeviceState::kNoDriver) {
      add_failures++;
      EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(fdo(1), nullptr);
    } else {
      start_failures++;
      EXPECT_EQ(machine().device_state(1), sim::DeviceState::kStartFailed);
      EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
      unit++;
    }
    EXPECT_EQ(loaded_driver()->unit_number, unit);
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, wdm_before.blocks);
    EXPECT_EQ(sim::pool_usage(kWdmTag).bytes, wdm_before.bytes);
    EXPECT_EQ(machine().interfaces(GUID_DEVINTERFACE_ZQUSB).size(), 1u);
    unplug(1);
    EXPECT_EQ(PoolTotals(sim::pool_usage_by_tag()), before);
  }
  // The BoxDevice, its name, three FIFOs with their storage, two buffers and two events.
  EXPECT_EQ(add_failures, 12u);
  EXPECT_GE(start_failures, 1u);
  ASSERT_NE(device(1), nullptr);
  EXPECT_EQ(device_name(device(1)), unit_name(unit));
  EXPECT_EQ(loaded_driver()->unit_number, unit + 1);
  EXPECT_EQ(device_name(device(0)), unit_name(0));
}

struct KernelFailure {
  const char* name;
  ULONG tag;
  uint32_t nth;
  sim::DeviceState state;
  NTSTATUS status;
};

TEST_F(Startup, TheKernelsFailuresDuringAnArrivalGiveTheirStatus) {
  const KernelFailure cases[] = {
      // The bus's physical device object is the arrival's first device object.
      {"device object", sim::kTagDevice, 2, sim::DeviceState::kNoDriver, STATUS_INSUFFICIENT_RESOURCES},
      {"interface registration", sim::kTagInterface, 1, sim::DeviceState::kNoDriver, STATUS_INSUFFICIENT_RESOURCES},
      {"select request", sim::kTagUsbd, 1, sim::DeviceState::kStartFailed, STATUS_UNSUCCESSFUL},
  };
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ULONG unit = 1;
  for (const KernelFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const PoolTotals before(sim::pool_usage_by_tag());
    sim::pool_fail(c.tag, c.nth);
    EXPECT_EQ(plug(1), c.status);
    sim::pool_fail_clear();
    EXPECT_EQ(machine().device_state(1), c.state);
    if (c.state == sim::DeviceState::kStartFailed) unit++;
    EXPECT_EQ(loaded_driver()->unit_number, unit);
    unplug(1);
    EXPECT_EQ(PoolTotals(sim::pool_usage_by_tag()), before);
  }
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  EXPECT_EQ(device_name(device(1)), unit_name(unit));
}

// The first box's failure unloads the driver again; the next load starts over.
TEST_F(Startup, AFirstBoxThatCannotBeAddedLeavesTheDriverUnloaded) {
  sim::pool_fail(sim::kTagInterface, 1);
  EXPECT_EQ(plug(0), STATUS_INSUFFICIENT_RESOURCES);
  sim::pool_fail_clear();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kNoDriver);
  EXPECT_FALSE(machine().driver_loaded());
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  unplug(0);
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  EXPECT_EQ(device_name(device(1)), unit_name(0));
}

// --- unit numbers

TEST_F(Startup, UnitNumbersCountUpAndStartOverOnlyWhenTheDriverIsUnloaded) {
  auto open_by_name = [&](unsigned unit, HANDLE* h) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = sim::io::create(unit_name(unit), GENERIC_READ | GENERIC_WRITE, h, &iosb);
    if (NT_SUCCESS(s)) handles_.push_back(*h);
    return s;
  };
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  EXPECT_EQ(device_name(device(0)), unit_name(0));
  EXPECT_EQ(device_name(device(1)), unit_name(1));
  unplug(0);
  ASSERT_EQ(plug(2), STATUS_SUCCESS);
  EXPECT_EQ(device_name(device(2)), unit_name(2));
  EXPECT_EQ(loaded_driver()->unit_number, 3u);

  // The names lead to the devices (one handle at a time each).
  HANDLE h = nullptr;
  EXPECT_EQ(open_by_name(0, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  for (unsigned unit : {1u, 2u}) {
    SCOPED_TRACE(unit);
    ASSERT_EQ(open_by_name(unit, &h), STATUS_SUCCESS);
    UCHAR version = 0;
    EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &version, 1), STATUS_SUCCESS);
    EXPECT_EQ(version, ZQ_USB_R_WDM_VERSION);
    close(h);
  }

  unplug(1);
  unplug(2);
  EXPECT_FALSE(machine().driver_loaded());
  ASSERT_EQ(plug(3), STATUS_SUCCESS);
  EXPECT_EQ(device_name(device(3)), unit_name(0));
}

// --- the device object

TEST_F(Startup, TheDeviceObjectIsNamedTypedFlaggedAndExclusive) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  PDEVICE_OBJECT d = fdo();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
  EXPECT_EQ(d->DeviceType, 0x22u);
  EXPECT_EQ(d->Characteristics, 0u);
  EXPECT_EQ(d->Flags & (DO_DIRECT_IO | DO_EXCLUSIVE | DO_POWER_PAGABLE), 0x2018u);
  EXPECT_EQ(d->Flags & (DO_BUFFERED_IO | DO_POWER_INRUSH | DO_DEVICE_INITIALIZING), 0u);
  // The extension holds the pointer to the BoxDevice and nothing else.
  EXPECT_EQ(d->Size, sizeof(DEVICE_OBJECT) + sizeof(void*));
  EXPECT_EQ(device(), static_cast<BoxDevice*>(*static_cast<KDevice**>(d->DeviceExtension)));
  EXPECT_EQ(device_name(device()), L"\\Device\\ZQ_USB_R0");

  // The interface is the class's, with no reference string after it.
  std::vector<std::wstring> paths = interface_paths();
  ASSERT_EQ(paths.size(), 1u);
  const std::wstring guid = L"{49769aa9-7493-443b-a9c3-1eb6781f326d}";
  ASSERT_GE(paths[0].size(), guid.size());
  EXPECT_EQ(paths[0].substr(paths[0].size() - guid.size()), guid);

  // One handle at a time, by the interface or by the name.
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  HANDLE named = nullptr;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(sim::io::create(unit_name(0), GENERIC_READ, &named, &iosb), STATUS_ACCESS_DENIED);
  close(h);
  h = open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
}

// A stand-in for the PnP manager's AddDevice call that looks at the stack between AddDevice and
// the start, and can give the physical device object DO_POWER_INRUSH first.
struct AddDeviceProbe {
  static inline PDRIVER_ADD_DEVICE add = nullptr;
  static inline bool inrush = false;
  static inline size_t registered = 0, enabled = 0;
  static inline ULONG flags = 0;
  static inline KernelRequest* held = nullptr;

  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NTSTATUS s = KDriverEntry(driver, path);
    add = driver->DriverExtension->AddDevice;
    driver->DriverExtension->AddDevice = AddDevice;
    return s;
  }
  static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (inrush) pdo->Flags |= DO_POWER_INRUSH;
    NTSTATUS s = add(driver, pdo);
    if (!NT_SUCCESS(s)) return s;
    sim::Machine* m = sim::Machine::current();
    registered = m->interfaces(GUID_DEVINTERFACE_ZQUSB, false).size();
    enabled = m->interfaces(GUID_DEVINTERFACE_ZQUSB, true).size();
    flags = pdo->AttachedDevice->Flags;
    // A request reaching the added device waits for its start.
    held = new KernelRequest(pdo->AttachedDevice, IRP_MJ_SYSTEM_CONTROL);
    return s;
  }
};

TEST_F(Startup, AnAddedDeviceHoldsRequestsAndShowsItsInterfaceOnlyOnceStarted) {
  for (bool inrush : {false, true}) {
    SCOPED_TRACE(inrush ? "inrush" : "pagable");
    AddDeviceProbe::inrush = inrush;
    machine().install_driver(L"ZQ_USB_R", AddDeviceProbe::Entry);
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    EXPECT_EQ(AddDeviceProbe::registered, 1u);
    EXPECT_EQ(AddDeviceProbe::enabled, 0u);
    EXPECT_EQ(AddDeviceProbe::flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(AddDeviceProbe::flags & DO_POWER_INRUSH, inrush ? ULONG(DO_POWER_INRUSH) : 0u);
    EXPECT_EQ(fdo()->Flags & (DO_DIRECT_IO | DO_EXCLUSIVE | DO_POWER_PAGABLE), 0x2018u);
    EXPECT_EQ(machine().interfaces(GUID_DEVINTERFACE_ZQUSB).size(), 1u);
    // The held request went down once the device had started.
    ASSERT_NE(AddDeviceProbe::held, nullptr);
    EXPECT_TRUE(eventually([] { return AddDeviceProbe::held->completed(); }));
    EXPECT_EQ(count_requests(machine().pdo_requests(0), IRP_MJ_SYSTEM_CONTROL), 1u);
    delete AddDeviceProbe::held;
    AddDeviceProbe::held = nullptr;
    unplug();
  }
}

// --- the start on odd boxes

struct StartCase {
  const char* name;
  std::vector<uint8_t> device;
  std::vector<uint8_t> configuration;
  NTSTATUS status;
};

std::vector<StartCase> start_cases() {
  ConfigurationShape extra, no_events, no_play, value2, interface1, alternate1, two_interfaces;
  extra.endpoints.push_back(kBulkOutEndpoint);
  no_events.endpoints = {kPlayEndpoint, kRecordEndpoint};
  no_play.endpoints = {kRecordEndpoint, kEventEndpoint};
  value2.value = 2;
  interface1.interface_number = 1;
  alternate1.alternate = 1;
  two_interfaces.interfaces = 2;  // claims a second interface it does not describe
  std::vector<uint8_t> header_only = configuration_descriptor(ConfigurationShape());
  header_only.resize(5);
  std::vector<uint8_t> short_device = device_descriptor();
  short_device.resize(8);
  return {
      {"an extra endpoint", device_descriptor(), configuration_descriptor(extra), STATUS_SUCCESS},
      {"no interrupt endpoint", device_descriptor(), configuration_descriptor(no_events), STATUS_SUCCESS},
      {"no play endpoint", device_descriptor(), configuration_descriptor(no_play), STATUS_SUCCESS},
      {"only configuration value 2", device_descriptor(), configuration_descriptor(value2), STATUS_UNSUCCESSFUL},
      // The second configuration's descriptor cannot be read (the box stalls it).
      {"value 2, then an unreadable one", device_descriptor(2), configuration_descriptor(value2), STATUS_UNSUCCESSFUL},
      {"a short device descriptor", short_device, configuration_descriptor(ConfigurationShape()), STATUS_UNSUCCESSFUL},
      {"a configuration cut short", device_descriptor(), header_only, STATUS_UNSUCCESSFUL},
      {"no interface 0", device_descriptor(), configuration_descriptor(interface1), STATUS_UNSUCCESSFUL},
      {"only alternate setting 1", device_descriptor(), configuration_descriptor(alternate1), STATUS_UNSUCCESSFUL},
      {"a select the bus refuses", device_descriptor(), configuration_descriptor(two_interfaces), STATUS_UNSUCCESSFUL},
  };
}

TEST_F(Startup, TheStartSelectsConfigurationOneWhateverTheEndpointsAndFailsWithoutIt) {
  for (const StartCase& c : start_cases()) {
    SCOPED_TRACE(c.name);
    box_.override_descriptors(c.device, c.configuration);
    EXPECT_EQ(plug(), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
      EXPECT_EQ(box_.state().configuration, 1);
      EXPECT_EQ(interface_paths().size(), 1u);
      HANDLE h = open();
      UCHAR version = 0;
      EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &version, 1), STATUS_SUCCESS);
      EXPECT_EQ(version, ZQ_USB_R_WDM_VERSION);
      close(h);
    } else {
      // The removal that follows a failed start has released what the attempt allocated.
      EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStartFailed);
      EXPECT_EQ(box_.state().configuration, 0);
      EXPECT_TRUE(interface_paths().empty());
      EXPECT_FALSE(machine().driver_loaded());
      EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
      EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 0u);
    }
    unplug();
    EXPECT_EQ(sim::pool_usage().blocks, 0u);
  }
}

// A pipe whose endpoint the interface lacks stays unbound; the others work.
TEST_F(Startup, ABoxWithoutAPlayEndpointRecordsButPlaysNothing) {
  ConfigurationShape no_play;
  no_play.endpoints = {kRecordEndpoint, kEventEndpoint};
  box_.override_descriptors(device_descriptor(), configuration_descriptor(no_play));
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  machine().clear_pdo_requests(0);
  ioctl(h, ZQ_USB_R_IOCTL_START_PLAY, nullptr, 0, nullptr, 0);
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(machine().run_until([&] { return box_.in_packets() >= 20; }, 1000));
  ioctl(h, ZQ_USB_R_IOCTL_STOP_PLAY, nullptr, 0, nullptr, 0);
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_STOP_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(box_.out_packets(), 0u);
  // The record pipe's reset at the stop went out; the unbound play pipe sent none.
  EXPECT_EQ(count_urbs(machine().pdo_requests(0), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 1u);
  close(h);
}

}  // namespace
}  // namespace wdmtest
