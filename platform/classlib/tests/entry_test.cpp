// The library's driver entry (static objects, the driver object, the registry-path copy, the
// dispatch table, AddDevice and unload), registry access and the pool-tagged new.
#include <cstring>

#include "cl_fixture.h"

namespace cltest {
namespace {

using Events = std::vector<std::string>;

// A plus marks a construction and a minus a destruction. The list is compared whole, so a changed
// order, an extra event or a missing one fails a test.
const Events kLoadEvents = {"static A+", "static B+", "driver+", "entry"};
// The mirror of the load: the unload override runs while the driver object still exists, then the
// driver object goes, then the static objects in reverse order, B before A.
const Events kUnloadEvents = {"unload", "driver-", "static B-", "static A-"};

// Takes the first list by value, so the shared constants stay as they are and calls can be nested.
Events join(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const UCHAR kTenMajors[] = {IRP_MJ_CREATE,  IRP_MJ_CLOSE,          IRP_MJ_READ,
                            IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                            IRP_MJ_CLEANUP, IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
                            IRP_MJ_PNP};

// Takes an int because the caller walks the whole table by index, past the values listed above.
bool is_one_of_ten(int major) {
  for (UCHAR m : kTenMajors)
    if (m == major) return true;
  return false;
}

// The entry called the way the system calls it, on a driver object of the test's own.
class EntryTest : public sim::KernelTest {
 protected:
  void SetUp() override {
    reset();
    sim::KernelTest::SetUp();
    // The zeroing matters to the dispatch table test: it expects null in the slots the library
    // leaves alone, which only holds if they were null before the entry.
    memset(&object_, 0, sizeof object_);
    memset(&extension_, 0, sizeof extension_);
    object_.DriverExtension = &extension_;
    extension_.DriverObject = &object_;
    path_ = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ClTest";
    // The string points into path_, so path_ must not be resized while an entry uses it.
    // Overwriting a character in place is fine, and one test does that.
    path_string_.Buffer = &path_[0];
    // The length is in bytes, not characters: the 58 characters of the path give 116 with a
    // two-byte WCHAR.
    path_string_.Length = USHORT(path_.size() * sizeof(WCHAR));
    path_string_.MaximumLength = path_string_.Length;  // no terminator: the copy must add one
  }
  void TearDown() override {
    sim::KernelTest::TearDown();
    reset();
  }
  NTSTATUS enter() { return KDriverEntry(&object_, &path_string_); }
  // The cast holds because the driver object made in these tests is a TestDriver. A null instance
  // stays null, so callers check before they use it.
  TestDriver* driver() { return static_cast<TestDriver*>(KDriver::DriverInstance()); }

  DRIVER_OBJECT object_;
  DRIVER_EXTENSION extension_;
  std::wstring path_;
  UNICODE_STRING path_string_;
};

TEST_F(EntryTest, StaticObjectsComeFirstAndGoLastAroundTheDriverObject) {
  ASSERT_EQ(enter(), STATUS_SUCCESS);
  EXPECT_EQ(events(), kLoadEvents);
  ASSERT_NE(object_.DriverUnload, nullptr);
  // No system unloads this driver object, so a test that entered successfully calls the unload
  // routine itself, or the driver and its pool blocks would outlive it.
  object_.DriverUnload(&object_);
  EXPECT_EQ(events(), join(kLoadEvents, kUnloadEvents));
  // Follows from the order of events: the static objects are built before the driver object and
  // destroyed after it, so neither end may find a driver instance.
  EXPECT_TRUE(statics_saw_no_driver());
  EXPECT_EQ(KDriver::DriverInstance(), nullptr);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);

  // A second load constructs them again.
  clear_events();
  // Entering again on the same driver object shows that the unload left nothing behind that would
  // suppress the static constructors or add an event.
  ASSERT_EQ(enter(), STATUS_SUCCESS);
  object_.DriverUnload(&object_);
  EXPECT_EQ(events(), join(kLoadEvents, kUnloadEvents));
}

TEST_F(EntryTest, DriverObjectAndRegistryPathCopyAreInThePoolUnderTheDriversTag) {
  ASSERT_EQ(enter(), STATUS_SUCCESS);
  TestDriver* d = driver();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DriverObject(), &object_);
  sim::PoolUsage use = sim::pool_usage(kTag);
  // One block is the driver object, the other the characters of the path copy. A further
  // allocation in the entry breaks this count and also shifts the allocation numbers that the
  // failure tests below count on.
  EXPECT_EQ(use.blocks, 2u);
  // Exact sizes: the object, the 116 bytes of the path and 2 for the terminator, again with a
  // two-byte WCHAR.
  EXPECT_EQ(use.bytes, sizeof(TestDriver) + path_string_.Length + sizeof(WCHAR));

  // The override got the library's copy, terminated, not the system's string.
  PUNICODE_STRING copy = d->RegistryPath();
  // Compares pointers, not text: the override must be handed the very string that RegistryPath()
  // gives later, so a driver may keep the pointer it got.
  EXPECT_EQ(d->entry_path, copy);
  ASSERT_NE(copy->Buffer, path_string_.Buffer);
  EXPECT_EQ(copy->Length, path_string_.Length);
  // Length leaves the terminator out, so index 116 / 2 = 58 is the character just behind the path.
  EXPECT_EQ(copy->Buffer[copy->Length / sizeof(WCHAR)], L'\0');
  path_[0] = L'X';  // the system's string is gone after the entry
  // Building the string from the bare pointer relies on the terminator, and the text still starts
  // with a backslash only if the copy has a buffer of its own.
  EXPECT_EQ(std::wstring(copy->Buffer), L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ClTest");

  object_.DriverUnload(&object_);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

TEST_F(EntryTest, TheTenMajorsShareOneDispatchRoutineAndNoOtherIsSet) {
  ASSERT_EQ(enter(), STATUS_SUCCESS);
  PDRIVER_DISPATCH routine = object_.MajorFunction[IRP_MJ_CREATE];
  ASSERT_NE(routine, nullptr);
  // The bound is inclusive because the table has IRP_MJ_MAXIMUM_FUNCTION + 1 slots.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
    SCOPED_TRACE(major);
    EXPECT_EQ(object_.MajorFunction[major], is_one_of_ten(major) ? routine : nullptr);
  }
  EXPECT_NE(extension_.AddDevice, nullptr);
  object_.DriverUnload(&object_);
}

struct FailingEntry {
  const char* name;
  ULONG fail_nth;         // allocation with the driver's tag that fails (0: none)
  NTSTATUS entry_status;  // what the override returns
  NTSTATUS expected;
  // The complete sequence expected, including the teardown of whatever had been built when the
  // entry failed.
  Events events;
};

void PrintTo(const FailingEntry& c, std::ostream* os) { *os << c.name; }

class FailingEntryTest : public EntryTest, public ::testing::WithParamInterface<FailingEntry> {};

TEST_P(FailingEntryTest, LeavesNothing) {
  const FailingEntry& c = GetParam();
  script().entry_status = c.entry_status;
  // The count starts at the entry's first allocation with the tag: 1 is the driver object, 2 the
  // path copy. With 0 the pool is left alone and the failure comes from the override's status.
  if (c.fail_nth) sim::pool_fail(kTag, c.fail_nth);
  EXPECT_EQ(enter(), c.expected);
  EXPECT_EQ(events(), c.events);
  // After a failed entry the system does not call the unload routine, so the entry itself must
  // have undone its work by the time it returns.
  EXPECT_EQ(KDriver::DriverInstance(), nullptr);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
  // A later load works and finds its statics unconstructed.
  sim::pool_fail_clear();
  // The script still holds the failing status of this case, so it is set back before the entry
  // that has to succeed.
  script().entry_status = STATUS_SUCCESS;
  clear_events();
  ASSERT_EQ(enter(), STATUS_SUCCESS);
  EXPECT_EQ(events(), kLoadEvents);
  object_.DriverUnload(&object_);
}

// The events show how far the entry got. Without pool for the driver there is no driver event at
// all. Without pool for the path copy the driver object is built and destroyed, but the override
// is never called. When the override fails, its status comes back unchanged, which is why two
// different codes are tried.
INSTANTIATE_TEST_SUITE_P(
    Entry, FailingEntryTest,
    ::testing::Values(FailingEntry{"Override",
                                   0,
                                   STATUS_UNSUCCESSFUL,
                                   STATUS_UNSUCCESSFUL,
                                   {"static A+", "static B+", "driver+", "entry", "driver-", "static B-", "static A-"}},
                      FailingEntry{"OverrideWithOtherStatus",
                                   0,
                                   STATUS_NO_SUCH_DEVICE,
                                   STATUS_NO_SUCH_DEVICE,
                                   {"static A+", "static B+", "driver+", "entry", "driver-", "static B-", "static A-"}},
                      FailingEntry{"NoPoolForTheDriver",
                                   1,
                                   STATUS_SUCCESS,
                                   STATUS_INSUFFICIENT_RESOURCES,
                                   {"static A+", "static B+", "static B-", "static A-"}},
                      FailingEntry{"NoPoolForThePathCopy",
                                   2,
                                   STATUS_SUCCESS,
                                   STATUS_INSUFFICIENT_RESOURCES,
                                   {"static A+", "static B+", "driver+", "driver-", "static B-", "static A-"}}),
    [](const ::testing::TestParamInfo<FailingEntry>& i) { return std::string(i.param.name); });

// --- the entry on the machine: AddDevice and unload

using MachineEntryTest = ClassLibTest;

TEST_F(MachineEntryTest, AddDeviceClearsInitializingOnEveryDeviceObjectOfTheDriver) {
  script().side_device = true;
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  int objects = 0;
  // Walks the list the driver object keeps, so it also reaches the side devices, which are not the
  // ones the machine started.
  for (PDEVICE_OBJECT d = machine().driver_object()->DeviceObject; d; d = d->NextDevice, objects++)
    EXPECT_EQ(d->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_EQ(objects, 4);  // two function devices, two side devices
  ASSERT_NE(device(1), nullptr);
  ASSERT_NE(device(1)->side_device(), nullptr);
}

TEST_F(MachineEntryTest, UnloadComesWithTheLastDeviceAndLeavesNothing) {
  ASSERT_EQ(plug(0), STATUS_SUCCESS);
  ASSERT_EQ(plug(1), STATUS_SUCCESS);
  machine().unplug(0);
  EXPECT_TRUE(machine().driver_loaded());
  machine().unplug(1);
  EXPECT_FALSE(machine().driver_loaded());
  Events e = events();
  // Keeps the iterator subtraction below from stepping in front of the list when too few events
  // were recorded.
  ASSERT_GE(e.size(), kUnloadEvents.size());
  // Only the tail is compared, because adding, starting and removing two devices records events of
  // its own between load and unload.
  EXPECT_EQ(Events(e.end() - long(kUnloadEvents.size()), e.end()), kUnloadEvents);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

TEST_F(MachineEntryTest, FailedAddDeviceUnloadsTheDriver) {
  sim::pool_fail(kTag, 3);  // driver, path copy, then the device
  EXPECT_EQ(plug(0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(machine().driver_loaded());
  // The "add" event shows that the override was entered before its allocation failed. The unload
  // then runs in full, as after a normal removal.
  EXPECT_EQ(events(), join(join(kLoadEvents, {"add"}), kUnloadEvents));
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

// --- registry

struct RegistryCase {
  const char* name;
  // Kept apart from the value so that a missing key and a missing value can be told from each
  // other: the first fails the open, the second only the query.
  bool create_key;
  ULONG type;  // REG_NONE: no value
  std::vector<uint8_t> data;
  NTSTATUS open_status;
  NTSTATUS query_status;
  // What the output variable holds afterwards. In the failing cases this is the marker it started
  // with, so a query that fails must not write to it.
  ULONG value;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class RegistryTest : public ClassLibTest, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(RegistryTest, QueryValue) {
  const RegistryCase& c = GetParam();
  std::wstring service = machine().registry_path();
  if (c.create_key) machine().registry().create_key(service + L"\\Parameters");
  if (c.type != REG_NONE) machine().registry().set_value(service + L"\\Parameters", L"Value", c.type, c.data);
  UNICODE_STRING base;
  // The base string borrows the buffer of service and is not terminated by its stated length, so
  // service has to outlive the key.
  base.Buffer = &service[0];
  base.Length = base.MaximumLength = USHORT(service.size() * sizeof(WCHAR));
  // A marker unlike the one value that is read successfully, so an untouched output can be
  // recognised.
  ULONG value = 0xDEADBEEF;
  {
    // The inner scope destroys the key before the pool is checked, so a path buffer still held by
    // the key is not mistaken for a leak.
    KRegistryKey key(&base, L"Parameters", KEY_READ);
    EXPECT_EQ(key.LastError(), c.open_status);
    // The query is made even when the open failed: it must then give the status of the open
    // instead of using a key that is not there.
    EXPECT_EQ(key.QueryValue(L"Value", &value), c.query_status);
  }
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

constexpr ULONG kUntouched = 0xDEADBEEF;

// The bytes 7, 0, 0, 1 are little-endian and read as 0x01000007. For success both type and size
// must fit: four bytes of REG_BINARY have the right size but the wrong type, two bytes of
// REG_DWORD the right type but the wrong size. The twelve-byte value is larger than the ULONG it
// would be read into and must be refused in the same way.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryTest,
    ::testing::Values(
        RegistryCase{"Dword", true, REG_DWORD, {7, 0, 0, 1}, STATUS_SUCCESS, STATUS_SUCCESS, 0x01000007},
        RegistryCase{
            "KeyMissing", false, REG_NONE, {}, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        RegistryCase{"ValueMissing", true, REG_NONE, {}, STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        RegistryCase{"String", true, REG_SZ, {'1', 0, 0, 0}, STATUS_SUCCESS, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        RegistryCase{"BinaryOfFourBytes",
                     true,
                     REG_BINARY,
                     {1, 0, 0, 0},
                     STATUS_SUCCESS,
                     STATUS_OBJECT_TYPE_MISMATCH,
                     kUntouched},
        RegistryCase{"ShortDword", true, REG_DWORD, {1, 0}, STATUS_SUCCESS, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        RegistryCase{"LongBinary",
                     true,
                     REG_BINARY,
                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                     STATUS_SUCCESS,
                     STATUS_OBJECT_TYPE_MISMATCH,
                     kUntouched}),
    [](const ::testing::TestParamInfo<RegistryCase>& i) { return std::string(i.param.name); });

TEST_F(ClassLibTest, RegistryKeyWithoutPoolForItsPathSaysSo) {
  std::wstring service = machine().registry_path();
  // The value really exists, so the failures below can only come from the pool and not from a
  // missing key.
  machine().registry().set_dword(service + L"\\Parameters", L"Value", 1);
  UNICODE_STRING base;
  base.Buffer = &service[0];
  base.Length = base.MaximumLength = USHORT(service.size() * sizeof(WCHAR));
  sim::pool_fail(kTag, 1);
  KRegistryKey key(&base, L"Parameters");
  EXPECT_EQ(key.LastError(), STATUS_INSUFFICIENT_RESOURCES);
  ULONG value = 5;
  // The constructor cannot return a status, so the query has to repeat the one it stored, with the
  // output left at 5.
  EXPECT_EQ(key.QueryValue(L"Value", &value), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(value, 5u);
}

// --- the pool-tagged new

struct Counted : KPoolObject {
  // Static, so that a test can still tell whether the constructor ran when new gave null and there
  // is no object to ask.
  static int constructed;
  Counted() { constructed++; }
  // The constructor leaves these bytes alone on purpose of the test: zeros found here can only
  // come from new.
  UCHAR bytes[40];
};
int Counted::constructed = 0;

using PoolNewTest = sim::KernelTest;

TEST_F(PoolNewTest, ZeroFillsUnderTheDriversTag) {
  // The pool fills fresh blocks with a pattern; new hands them out zeroed.
  for (size_t size : {size_t(1), size_t(37), size_t(4096)}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<UCHAR*>(::operator new(size, NonPagedPool));
    ASSERT_NE(p, nullptr);
    // The usage equals the size asked for, even for 1 and 37 bytes, so new adds neither a header
    // nor rounding of its own.
    EXPECT_EQ(sim::pool_usage(kTag).bytes, size);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << i;
    ::operator delete(p, NonPagedPool);
    EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
  }
  // UCHAR has no destructor, so the array form stores no element count and the pointer can go
  // straight to the matching operator delete[] below.
  auto* a = new (NonPagedPool) UCHAR[100];
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(a[i], 0) << i;
  ::operator delete[](a, NonPagedPool);
}

TEST_F(PoolNewTest, ClassNewZeroFillsAndDeleteReturnsTheBlock) {
  // The counter outlives a single test, so it is set to zero before it is used.
  Counted::constructed = 0;
  Counted* c = new (NonPagedPool) Counted;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Counted::constructed, 1);
  // Counted has a constructor of its own, so the language zeroes nothing here. The zeros are those
  // of the class's operator new.
  for (UCHAR b : c->bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 1u);
  delete c;
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

TEST_F(PoolNewTest, NullAndNoConstructionWhenThePoolHasNone) {
  Counted::constructed = 0;
  // Three allocations fail in a row, starting with the next one: one for each of the three calls
  // below.
  sim::pool_fail(kTag, 1, 3);
  EXPECT_EQ(new (NonPagedPool) Counted, nullptr);
  EXPECT_EQ(new (NonPagedPool) Counted[3], nullptr);
  EXPECT_EQ(::operator new(8, NonPagedPool), nullptr);
  // A new expression skips the constructor when the operator gives null. Neither the single object
  // nor the array of three may have been constructed in place.
  EXPECT_EQ(Counted::constructed, 0);
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

}  // namespace
}  // namespace cltest
