// IRP semantics on a two-device stack of a driver object the test owns: completion routines and
// their filters, STATUS_MORE_PROCESSING_REQUIRED, pending and later completion, cancellation,
// buffered device control, and the faults for completing twice, freeing early and leaking.
#include <wdm.h>

#include <vector>

#include "expect_fault.h"
#include "sim/test_support.h"

using testkit::faults_of;
using testkit::mentions;

namespace {

// What the lower device does with the next IRP it receives.
struct Lower {
  // kComplete finishes the IRP inside the dispatch call. Both hold modes mark it pending and park
  // it in held; kHoldCancelable also gives it a cancel routine.
  enum Mode { kComplete, kHold, kHoldCancelable } mode = kComplete;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PIRP held = nullptr;
  UCHAR seen_major = 0xFF;
  ULONG seen_length = 0;
} g_lower;

// Entered from IoCancelIrp with the cancel spin lock held. The lock is released, at the IRQL saved
// in the IRP, before completing, because completion runs the owner's routine, which must not run
// under that lock.
VOID LowerCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  g_lower.held = nullptr;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  g_lower.seen_major = sl->MajorFunction;
  g_lower.seen_length = sl->Parameters.Read.Length;
  if (g_lower.mode != Lower::kComplete) {
    // Must come before STATUS_PENDING is returned; the mark is what the owner's routine later sees
    // as PendingReturned.
    IoMarkIrpPending(irp);
    g_lower.held = irp;
    // Set after held, because LowerCancel clears held; the other way round a cancel could leave a
    // stale pointer there.
    if (g_lower.mode == Lower::kHoldCancelable) IoSetCancelRoutine(irp, LowerCancel);
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = g_lower.status;
  irp->IoStatus.Information = g_lower.information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The status comes from g_lower, not from the IRP, which may already be freed once
  // IoCompleteRequest returns.
  return g_lower.status;
}

// The middle device passes everything down unchanged.
PDEVICE_OBJECT g_below_middle = nullptr;
// Skipping makes the lower device reuse this stack location, with the owner's completion routine
// still in it. The lower device's status, STATUS_PENDING included, has to be returned as it is,
// since the pending mark lands in the shared location too.
NTSTATUS MiddleDispatch(PDEVICE_OBJECT, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(g_below_middle, irp);
}

struct Seen {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = 0;
  BOOLEAN cancel = FALSE;
  BOOLEAN pending_returned = FALSE;
  // The default answer keeps the IRP with the test, which can then read it and must free it.
  NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
};

NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* s = static_cast<Seen*>(context);
  s->calls++;
  s->device = device;
  s->status = irp->IoStatus.Status;
  s->cancel = irp->Cancel;
  s->pending_returned = irp->PendingReturned;
  return s->answer;
}

class Irp : public sim::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_lower = Lower();
    memset(&driver_, 0, sizeof driver_);
    for (auto& f : driver_.MajorFunction) f = LowerDispatch;
    memset(&middle_driver_, 0, sizeof middle_driver_);
    for (auto& f : middle_driver_.MajorFunction) f = MiddleDispatch;
    ASSERT_EQ(IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(&middle_driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle_), STATUS_SUCCESS);
    g_below_middle = IoAttachDeviceToDeviceStack(middle_, lower_);
    ASSERT_EQ(g_below_middle, lower_);
    EXPECT_EQ(middle_->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(lower_), middle_);
  }
  void TearDown() override {
    // IoDetachDevice takes the device that was attached to, here the lower one, and has to come
    // before either device is deleted.
    IoDetachDevice(lower_);
    IoDeleteDevice(middle_);
    IoDeleteDevice(lower_);
    KernelTest::TearDown();
  }

  // An IRP owned by a driver above the middle device, with its own stack location.
  PIRP owned_irp(Seen* seen, bool success, bool error, bool cancel) {
    // With a StackSize of 2 this asks for 3 locations. The extra one is made current so that its
    // DeviceObject, &owner_, is what the completion routine gets as its device.
    PIRP irp = IoAllocateIrp(CCHAR(middle_->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = &owner_;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->Parameters.Read.Length = 77;
    IoSetCompletionRoutine(irp, Record, seen, success, error, cancel);
    return irp;
  }

  DRIVER_OBJECT driver_, middle_driver_;
  DEVICE_OBJECT owner_{};
  PDEVICE_OBJECT lower_ = nullptr, middle_ = nullptr;
};

TEST_F(Irp, CompletionRoutineGetsItsOwnerAndMoreProcessingKeepsTheIrp) {
  Seen seen;
  PIRP irp = owned_irp(&seen, true, true, true);
  g_lower.information = 5;
  EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_SUCCESS);
  EXPECT_EQ(g_lower.seen_major, IRP_MJ_READ);  // the skipped location reached the bottom
  EXPECT_EQ(g_lower.seen_length, 77u);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.device, &owner_);
  EXPECT_EQ(irp->IoStatus.Information, 5u);
  EXPECT_EQ(sim::irps_alive(), 1u);  // still the owner's
  IoReuseIrp(irp, STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_EQ(sim::irps_alive(), 0u);
}

struct FilterCase {
  bool on_success, on_error, on_cancel;
  NTSTATUS status;
  bool cancelled;
  int calls;
};

// The filters go by NT_SUCCESS of the status and by irp->Cancel. STATUS_TIMEOUT is a success code,
// so the error filter stays silent; STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS rejects,
// so the success filter does too. STATUS_CANCELLED alone does not trigger the cancel filter: the
// Cancel flag must be set.
TEST_F(Irp, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor) {
  const FilterCase cases[] = {
      {true, false, false, STATUS_SUCCESS, false, 1},         {true, false, false, STATUS_UNSUCCESSFUL, false, 0},
      {false, true, false, STATUS_UNSUCCESSFUL, false, 1},    {false, true, false, STATUS_TIMEOUT, false, 0},
      {false, false, true, STATUS_CANCELLED, true, 1},        {false, false, true, STATUS_CANCELLED, false, 0},
      {true, false, false, STATUS_BUFFER_OVERFLOW, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << " cancel " << c.cancelled);
    Seen seen;
    PIRP irp = owned_irp(&seen, c.on_success, c.on_error, c.on_cancel);
    // Set by hand, since the lower device completes at once here and leaves no moment for
    // IoCancelIrp.
    irp->Cancel = c.cancelled;
    g_lower.status = c.status;
    std::vector<std::string> f = faults_of([&] { IoCallDriver(middle_, irp); });
    EXPECT_EQ(seen.calls, c.calls);
    // Without its routine the owner's IRP runs past it: the kernel reports that.
    EXPECT_EQ(mentions(f, "completed past its owner"), c.calls == 0);
    IoFreeIrp(irp);
  }
}

TEST_F(Irp, PendingIrpCompletesLaterWithPendingReturned) {
  Seen seen;
  PIRP irp = owned_irp(&seen, true, true, true);
  g_lower.mode = Lower::kHold;
  EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_PENDING);
  EXPECT_EQ(seen.calls, 0);
  PIRP held = g_lower.held;
  // The test now plays the lower device. The status block is filled in first, because completion
  // shows it to the owner's routine.
  held->IoStatus.Status = STATUS_SUCCESS;
  held->IoStatus.Information = 9;
  IoCompleteRequest(held, IO_NO_INCREMENT);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.pending_returned);
  IoFreeIrp(irp);
}

TEST_F(Irp, CancelCallsTheCancelRoutineOnce) {
  Seen seen;
  PIRP irp = owned_irp(&seen, true, true, true);
  g_lower.mode = Lower::kHoldCancelable;
  IoCallDriver(middle_, irp);
  // IoCancelIrp sets the Cancel flag, takes out the cancel routine and calls it; LowerCancel
  // completes the IRP, so Record has run before TRUE comes back.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, STATUS_CANCELLED);
  EXPECT_TRUE(seen.cancel);
  // PASSIVE_LEVEL again shows that the cancel lock was released at the IRQL it was taken from.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine any more
  IoFreeIrp(irp);
}

TEST_F(Irp, CompletingTwiceIsAFault) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  // This IRP belongs to the I/O manager: its first completion sets done and frees it, so the test
  // has no IoFreeIrp.
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, middle_, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  g_lower.mode = Lower::kHold;
  IoCallDriver(middle_, irp);
  PIRP held = g_lower.held;
  held->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(held, IO_NO_INCREMENT);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  auto f = faults_of([&] { IoCompleteRequest(held, IO_NO_INCREMENT); });
  EXPECT_TRUE(mentions(f, "already completed"));
  EXPECT_EQ(sim::irps_alive(), 0u);
}

TEST_F(Irp, MisuseOfOwnedIrpsIsAFault) {
  Seen seen;
  PIRP irp = owned_irp(&seen, true, true, true);
  g_lower.mode = Lower::kHoldCancelable;
  IoCallDriver(middle_, irp);
  // The lower device still has the IRP parked. The fault leaves it usable: it is completed below
  // and freed at the end.
  auto early = faults_of([&] { IoFreeIrp(irp); });
  EXPECT_TRUE(mentions(early, "still holds"));
  auto with_cancel = faults_of([&] {
    g_lower.held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_lower.held, IO_NO_INCREMENT);
  });
  EXPECT_TRUE(mentions(with_cancel, "cancel routine is still set"));
  // Changed after the first IRP has completed, since both IRPs share seen and Record reads answer
  // at completion.
  seen.answer = STATUS_SUCCESS;  // wrong for an IRP of IoAllocateIrp
  PIRP again = owned_irp(&seen, true, true, true);
  g_lower.mode = Lower::kComplete;
  auto past = faults_of([&] { IoCallDriver(middle_, again); });
  EXPECT_TRUE(mentions(past, "completed past its owner"));
  IoFreeIrp(again);
  IoFreeIrp(irp);
}

TEST_F(Irp, LeakedIrpShowsAtTheEnd) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  auto l = sim::leaks();
  bool found = false;
  for (auto& s : l) found |= s.find("IRP #") != std::string::npos;
  EXPECT_TRUE(found);
  IoFreeIrp(irp);
  for (auto& s : sim::leaks()) EXPECT_EQ(s.find("IRP #"), std::string::npos) << s;
}

TEST_F(Irp, ScriptedIrpAllocationFailureGivesNull) {
  // The count picks the allocation that fails: 1 is the next one, and the one after it succeeds.
  sim::pool_fail(sim::kTagIrp, 1);
  EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
  PIRP irp = IoAllocateIrp(2, FALSE);
  EXPECT_NE(irp, nullptr);
  IoFreeIrp(irp);
}

TEST_F(Irp, BufferedControlCopiesBackAtMostTheOutputBuffer) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  UCHAR in[4] = {1, 2, 3, 4};
  UCHAR out[6] = {0};
  const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
  PIRP irp = IoBuildDeviceIoControlRequest(code, middle_, in, 4, out, 2, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // Fetched before the call, because completion frees the IRP and its system buffer.
  auto* sb = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  EXPECT_EQ(sb[3], 4);  // input in the system buffer, sized for the larger of the two
  // LowerDispatch leaves the buffer alone, so these bytes stand for a driver's output.
  sb[0] = 0xEE;
  sb[1] = 0xEF;
  g_lower.information = 4;  // more than the caller's 2 bytes
  // Only min(4, 2) = 2 bytes are copied back, while iosb keeps the 4 that the driver reported.
  auto f = faults_of([&] { IoCallDriver(middle_, irp); });
  EXPECT_TRUE(mentions(f, "more than its output buffer"));
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(out[2], 0);  // never written past the 2 bytes
  EXPECT_EQ(iosb.Information, 4u);
}

}  // namespace
