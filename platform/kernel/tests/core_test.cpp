// Pool accounting and scripted failures, spin locks and IRQL, waits on the frame clock, traces.
#include <usbdlib.h>
#include <wdm.h>

#include <chrono>
#include <thread>

#include "expect_fault.h"
#include "sim/test_support.h"

using testkit::faults_of;
using testkit::mentions;

namespace {

// Checks the basic services of the simulated kernel: pool accounting by tag, spin locks and IRQL,
// events, timers and timed waits, debug traces, registry queries, descriptor parsing and work
// items. Deliberate misuse runs inside faults_of, which returns the reported faults so that a test
// can search their text and carry on. The clock tests that need a blocked waiter put it on a
// second thread, wait until the machine knows of its timed wait, and only then step frames of one
// millisecond.
class Pool : public sim::KernelTest {};

TEST_F(Pool, CountsLiveBlocksAndBytesByTag) {
  const ULONG a = sim::pool_tag("ZQUS"), b = sim::pool_tag("zqff");
  void* p1 = ExAllocatePoolWithTag(NonPagedPool, 32, a);
  void* p2 = ExAllocatePoolWithTag(NonPagedPool, 100, a);
  void* p3 = ExAllocatePoolWithTag(NonPagedPoolNx, 7, b);
  ASSERT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(sim::pool_usage(a).blocks, 2u);
  // Sizes are counted as requested, without rounding: 32 + 100 = 132, and the 7-byte block stays
  // 7.
  EXPECT_EQ(sim::pool_usage(a).bytes, 132u);
  EXPECT_EQ(sim::pool_usage(b).bytes, 7u);
  EXPECT_EQ(sim::tag_name(a), "ZQUS");
  ExFreePoolWithTag(p1, a);
  // Freed without naming a tag, yet it still has to come off the count of the tag it was allocated
  // with.
  ExFreePool(p2);
  EXPECT_EQ(sim::pool_usage(a).blocks, 0u);
  EXPECT_FALSE(sim::leaks().empty());  // p3 is still alive
  ExFreePoolWithTag(p3, b);
  EXPECT_TRUE(sim::leaks().empty());
}

TEST_F(Pool, FailsTheScriptedAllocationsOfOneTagOnly) {
  const ULONG a = sim::pool_tag("zqus"), other = sim::pool_tag("zqsu");
  sim::pool_fail(a, 2, 2);  // the 2nd and 3rd allocation with "zqus" from now
  void* ok1 = ExAllocatePoolWithTag(NonPagedPool, 8, a);
  void* bad1 = ExAllocatePoolWithTag(NonPagedPool, 8, a);
  // Sits between the two scripted failures to show that another tag neither fails nor uses up a
  // count: for the scripted tag, ok1 is the 1st, bad1 the 2nd, bad2 the 3rd and ok2 the 4th.
  void* unrelated = ExAllocatePoolWithTag(NonPagedPool, 8, other);
  void* bad2 = ExAllocatePoolWithTag(NonPagedPool, 8, a);
  void* ok2 = ExAllocatePoolWithTag(NonPagedPool, 8, a);
  EXPECT_NE(ok1, nullptr);
  EXPECT_EQ(bad1, nullptr);
  EXPECT_NE(unrelated, nullptr);
  EXPECT_EQ(bad2, nullptr);
  EXPECT_NE(ok2, nullptr);
  EXPECT_EQ(sim::pool_usage(a).blocks, 2u);
  ExFreePool(ok1);
  ExFreePool(ok2);
  ExFreePool(unrelated);
}

TEST_F(Pool, DoubleFreeAndWrongTagAreFaults) {
  const ULONG a = sim::pool_tag("Wdm ");
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, a);
  // The mismatch is reported but the block is freed all the same, which is why the plain free
  // after it finds no live block.
  auto wrong = faults_of([&] { ExFreePoolWithTag(p, sim::pool_tag("ZQUS")); });
  EXPECT_TRUE(mentions(wrong, "freed with tag 'ZQUS'"));
  auto twice = faults_of([&] { ExFreePool(p); });
  EXPECT_TRUE(mentions(twice, "not a live pool block"));
}

class Locks : public sim::KernelTest {};

TEST_F(Locks, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Locks, ReleaseOnAnotherThreadAndRecursionAreFaults) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // The second acquire reports a fault and returns instead of spinning forever on a lock its own
  // thread holds.
  auto recursive = faults_of([&] {
    KIRQL again;
    KeAcquireSpinLock(&lock, &again);
  });
  EXPECT_TRUE(mentions(recursive, "acquired again"));
  KeLowerIrql(DISPATCH_LEVEL);
  // The thread is joined inside the lambda, so its fault has been raised before faults_of returns.
  auto other = faults_of([&] { std::thread([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).join(); });
  EXPECT_TRUE(mentions(other, "does not hold it"));
  // This thread never released the lock, so the IRQL has to be lowered by hand.
  KeLowerIrql(old);
}

TEST_F(Locks, BlockingWaitAtDispatchLevelIsAFault) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER timeout;
  // Negative values are relative, in units of 100 ns: 500000 of them are 50 ms.
  timeout.QuadPart = -500000;
  NTSTATUS s = STATUS_SUCCESS;
  auto f = faults_of([&] { s = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout); });
  KeLowerIrql(old);
  EXPECT_TRUE(mentions(f, "KeWaitForSingleObject at IRQL 2"));
  // Despite the fault the wait still returns, with the event unsignalled.
  EXPECT_EQ(s, STATUS_TIMEOUT);
  // A zero time-out only tests the state and is allowed there.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  timeout.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  KeLowerIrql(old);
}

TEST_F(Locks, SynchronizationEventReleasesOneWaiterNotificationEventAll) {
  KEVENT sync, note;
  KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
  KeInitializeEvent(&note, NotificationEvent, TRUE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // The first successful wait resets the synchronization event, so the second times out; the
  // notification event stays signalled through both of its waits.
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // Both calls return the state before the change: 0 for the event a wait has consumed, 1 for the
  // one still set.
  EXPECT_EQ(KeSetEvent(&sync, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeResetEvent(&note), 1);
}

TEST_F(Locks, InterlockedListsReturnTheFormerFirstEntry) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head, a, b;
  InitializeListHead(&head);
  // An empty list has no former first entry, hence null. Inserting b at the head then returns a
  // and leaves b, a, the order in which the removals take them.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &b, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

class Clock : public sim::MachineTest {};

// A 50 ms time-out expires after exactly 50 stepped frames, without real sleeping.
TEST_F(Clock, RelativeTimeOutFollowsTheSteppedClock) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER t;
    t.QuadPart = -500000;  // 50 ms
    result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
  });
  // Without this the frames could be stepped before the wait begins, and its deadline would then
  // fall after frame 50.
  ASSERT_TRUE(machine().wait_for_timed_waits(1));
  machine().step(49);
  // Real time for a waiter woken one frame early to store its result; checking at once could miss
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), STATUS_PENDING);
  machine().step(1);
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
  EXPECT_EQ(machine().frame(), 50u);
}

TEST_F(Clock, SignalBeforeTheTimeOutEndsTheWait) {
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER t;
    t.QuadPart = -2000000;  // 200 ms
    result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
  });
  ASSERT_TRUE(machine().wait_for_timed_waits(1));
  // Half of the 200 frames, so the event rather than the time-out must end the wait.
  machine().step(100);
  KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&e), 0);  // consumed by the waiter
}

TEST_F(Clock, FastModeRunsTimeOutsWithoutSteps) {
  machine().set_clock_mode(sim::ClockMode::kFast);
  LARGE_INTEGER t;
  t.QuadPart = -2000000;
  uint64_t before = machine().frame();
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
  // 200 ms takes at least 200 frames; the clock runs on by itself and may be further by the time
  // it is read.
  EXPECT_GE(machine().frame(), before + 200);
}

TEST_F(Clock, RealTimeModeRunsAFramePerMillisecond) {
  machine().set_clock_mode(sim::ClockMode::kRealTime);
  // Taken before the first frame reading, and the end after the last one, so the measured time
  // encloses the counted frames and can serve as their upper bound.
  auto start = std::chrono::steady_clock::now();
  uint64_t before = machine().frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint64_t ran = machine().frame() - before;
  auto real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ran, 30u);
  EXPECT_LE(ran, uint64_t(real_ms) + 2);
}

VOID CountDpc(PKDPC, PVOID context, PVOID, PVOID) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // A plain int without a lock: the timer test reads it straight after step, so the DPC must have
  // finished when step returns.
  ++*static_cast<int*>(context);
}

TEST_F(Clock, TimerFiresItsDpcOnItsFrame) {
  KTIMER timer;
  KDPC dpc;
  int fired = 0;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, CountDpc, &fired);
  LARGE_INTEGER due;
  due.QuadPart = -30 * 10000;  // 30 ms
  // False because the timer was not already queued.
  EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
  machine().step(29);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  machine().step(1);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // Nothing to cancel, as the timer left the queue when it expired.
  EXPECT_FALSE(KeCancelTimer(&timer));
}

class Trace : public sim::KernelTest {};

TEST_F(Trace, DbgPrintFormatsKernelConversions) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"\\PIPE01");
  DbgPrint("ZqUsb: ");
  DbgPrint("Filename = %wZ nameLength = %d\n", &name, int(name.Length / sizeof(WCHAR)));
  DbgPrint("status 0x%x %X %ws %s %c%%\n", 0xC0000001u, 0xabu, L"wide", "narrow", 'z');
  auto t = sim::traces();
  // One trace per call, even for the first, which has no newline; trace_text joins them in order.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1], "Filename = \\PIPE01 nameLength = 7\n");
  EXPECT_EQ(t[2], "status 0xc0000001 AB wide narrow z%\n");
  EXPECT_EQ(sim::trace_text(), "ZqUsb: " + t[1] + t[2]);
}

TEST_F(Trace, StringHelpersStayInsideTheirBuffers) {
  WCHAR buf[9];
  UNICODE_STRING s = {0, sizeof(buf), buf};
  EXPECT_EQ(RtlAppendUnicodeToString(&s, L"ZQ_USB_R"), STATUS_SUCCESS);
  WCHAR digits[4];
  UNICODE_STRING d = {0, sizeof(digits), digits};
  EXPECT_EQ(RtlIntegerToUnicodeString(12, 10, &d), STATUS_SUCCESS);
  // A refused append must leave the target as it was, since the next one continues from the same 8
  // characters.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &d), STATUS_BUFFER_TOO_SMALL);  // 8 + 2 chars leave no room
  // Cuts "12" down to "1", and 8 + 1 characters fill the 9-character buffer exactly. No terminator
  // fits, so the check builds its string from Length.
  d.Length = sizeof(WCHAR);
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &d), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(s.Buffer, s.Length / sizeof(WCHAR)), L"ZQ_USB_R1");
  WCHAR tiny[1];
  UNICODE_STRING t = {0, sizeof(tiny), tiny};
  // Three digits do not fit into one character.
  EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &t), STATUS_BUFFER_OVERFLOW);
  ULONG v = 0;
  UNICODE_STRING n;
  // Parsing skips the leading zeros and stops at the x, giving 42.
  RtlInitUnicodeString(&n, L"0042x");
  EXPECT_EQ(RtlUnicodeStringToInteger(&n, 10, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 42u);
}

}  // namespace

namespace {

class Registry : public sim::MachineTest {};

TEST_F(Registry, QueryValueReportsSizesAndMissingNames) {
  const std::wstring key = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\X\\Parameters";
  machine().registry().set_dword(key, L"BreakOnEntry", 1);
  UNICODE_STRING path, name;
  // Spelled in another case than the key that was set, as is the value name below; both lookups
  // must ignore case.
  RtlInitUnicodeString(&path, L"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\x\\parameters");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h;
  ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
  RtlInitUnicodeString(&name, L"breakonentry");
  UCHAR buf[64];
  ULONG need = 0;
  // Four bytes cannot hold even the fixed part of the structure. The needed size still comes back:
  // the offset of Data plus 4 for the DWORD.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, 4, &need), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4);
  // One byte short, so the fixed part fits but the data does not, which gives a different status
  // from the case above.
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, need - 1, &need), STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &need), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  EXPECT_EQ(info->Type, ULONG(REG_DWORD));
  EXPECT_EQ(info->Data[0], 1);
  RtlInitUnicodeString(&name, L"Missing");
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &need),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(sim::leaks().empty());  // the open key shows until it is closed
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  // The object attributes point to this same string, so refilling it redirects the next open.
  RtlInitUnicodeString(&path, L"\\Registry\\Machine\\Nowhere");
  EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(UsbdParse, MalformedDescriptorsEndTheWalkSafely) {
  // A zero bLength would loop forever; a length past wTotalLength would read outside.
  UCHAR cfg[] = {9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0, 5, 0x82, 1, 16, 0, 1, 0, 0};
  auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfg);
  // Found, because the interface at offset 9 comes before the broken descriptor at offset 18; each
  // -1 matches any value.
  EXPECT_NE(USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr);
  // The walk goes from offset 9 to 18, where the length is 0, and stops there although the type
  // byte is that of an endpoint.
  EXPECT_EQ(USBD_ParseDescriptors(cfg, sizeof cfg, cfg + 9, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
  // 9 + 200 = 209 is far beyond the total of 27.
  cfg[9] = 200;  // the interface runs past the end
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr);
}

class WorkItems : public sim::MachineTest {};

VOID AtPassive(PDEVICE_OBJECT, PVOID context) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

TEST_F(WorkItems, RunAtPassiveLevelOnTheSystemWorker) {
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  KIRQL old;
  // The routine asserts PASSIVE_LEVEL itself, so queueing from a raised level shows that it does
  // not inherit the caller's IRQL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a completion routine, say
  IoQueueWorkItem(item, AtPassive, DelayedWorkQueue, &done);
  KeLowerIrql(old);
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The event is set from within the routine, so the wait can end while the worker is still inside
  // it. Settling comes before the item and the device are freed.
  machine().settle();
  IoFreeWorkItem(item);
  IoDeleteDevice(device);
}

}  // namespace
