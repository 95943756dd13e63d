// The standard PnP policy (requests held, re-dispatched or failed by PnP state; queries refused;
// the outstanding count that stop and removal wait on) and the standard power policy.
#include <algorithm>

#include "cl_fixture.h"

namespace cltest {
namespace {

using PnpTest = ClassLibTest;
using Events = std::vector<std::string>;

bool has(const Events& e, const std::string& what) { return std::find(e.begin(), e.end(), what) != e.end(); }

// Counts the requests that reached the bottom of the stack with this major code. A minor of 0xFF
// stands for whatever minor was recorded, which suits majors such as close.
size_t count_of(const std::vector<sim::PdoRequest>& r, UCHAR major, UCHAR minor) {
  return size_t(std::count_if(r.begin(), r.end(), [&](const sim::PdoRequest& p) {
    return p.major == major && (minor == 0xFF || p.minor == minor);
  }));
}

// --- requests held while the device is not started, and what ends the hold

enum class Enter { kStopPending, kStopped, kRemovePending };
enum class Leave { kCancelStop, kStart, kCancelRemove, kPowerUpThenStart, kSurpriseRemoval, kRemoval };

struct HoldCase {
  const char* name;
  Enter enter;
  Leave leave;
  NTSTATUS create;  // how the held open completes
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HoldTest : public PnpTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, HeldOpenIsRedispatchedOrFailed) {
  const HoldCase& c = GetParam();
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  // A stop or removal query is enough to start the hold. The full stop needs its successful query
  // first, as the PnP manager would send it.
  switch (c.enter) {
  case Enter::kStopPending:
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(device()->IsStopPending());
    break;
  case Enter::kStopped:
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(device()->IsStopped());
    break;
  case Enter::kRemovePending:
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(device()->IsRemovePending());
    break;
  }
  // Drops the events of plugging and of the state change, so a "create" found later belongs to the
  // held open.
  clear_events();
  TestDevice* dev = device();
  Result opened;
  HANDLE h = nullptr;
  // The open does not return while it is held, so it runs on a thread of its own. It writes to
  // locals of this test, which must not go out of scope before join_all().
  async([&] { opened.status = open_path(L"\\Device\\ClTest0", &h); });
  // The hold has to be seen before the state changes again, or the open might arrive late and
  // never be held.
  ASSERT_TRUE(eventually([&] { return dev->HeldRequestCount() == 1; }));
  EXPECT_FALSE(has(events(), "create"));
  EXPECT_EQ(dev->OutstandingRequestCount(), 0);  // held requests are not outstanding

  switch (c.leave) {
  case Leave::kCancelStop:
    EXPECT_EQ(machine().send_pnp(0, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    break;
  case Leave::kStart:
    EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    break;
  case Leave::kCancelRemove:
    EXPECT_EQ(machine().send_pnp(0, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    break;
  case Leave::kPowerUpThenStart: {
    // Back at D0 while stopped: there is no configuration to dispatch into, so the hold stays.
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);
    EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, DevicePowerState, d0), STATUS_SUCCESS);
    EXPECT_EQ(dev->CurrentDevicePowerState(), PowerDeviceD0);
    // Powering up normally lets held requests go, but the device is still stopped. Only the start
    // that follows may release this one.
    EXPECT_EQ(dev->HeldRequestCount(), 1u);
    EXPECT_FALSE(has(events(), "create"));
    EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    break;
  }
  case Leave::kSurpriseRemoval:
    machine().unplug(0);
    break;
  case Leave::kRemoval:
    EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
    break;
  }
  // The status of the open is written by the other thread, so it is read only after the join.
  join_all();
  EXPECT_EQ(opened.status, c.create);
  EXPECT_EQ(has(events(), "create"), NT_SUCCESS(c.create));
  if (NT_SUCCESS(c.create)) {
    // The device is asked again only on success. In the failing cases the removal may already have
    // destroyed it.
    EXPECT_TRUE(device()->IsStarted());
    EXPECT_EQ(device()->HeldRequestCount(), 0u);
    // A round trip through the handle shows that the open which was held gave a working one.
    EXPECT_EQ(ioctl(h, kIoctlEcho, 5).value, 5u);
  }
}

// Going back to started, by cancel or by start, completes the open with success. A removal, by
// surprise or not, fails it with STATUS_DELETE_PENDING before the create handler is called.
INSTANTIATE_TEST_SUITE_P(
    Pnp, HoldTest,
    ::testing::Values(
        HoldCase{"StopPendingThenCancelStop", Enter::kStopPending, Leave::kCancelStop, STATUS_SUCCESS},
        HoldCase{"StoppedThenStart", Enter::kStopped, Leave::kStart, STATUS_SUCCESS},
        HoldCase{"StoppedThenD0ThenStart", Enter::kStopped, Leave::kPowerUpThenStart, STATUS_SUCCESS},
        HoldCase{"RemovePendingThenCancelRemove", Enter::kRemovePending, Leave::kCancelRemove, STATUS_SUCCESS},
        HoldCase{"StopPendingThenSurpriseRemoval", Enter::kStopPending, Leave::kSurpriseRemoval, STATUS_DELETE_PENDING},
        HoldCase{"StoppedThenSurpriseRemoval", Enter::kStopped, Leave::kSurpriseRemoval, STATUS_DELETE_PENDING},
        HoldCase{"StoppedThenRemoval", Enter::kStopped, Leave::kRemoval, STATUS_DELETE_PENDING},
        HoldCase{"RemovePendingThenRemoval", Enter::kRemovePending, Leave::kRemoval, STATUS_DELETE_PENDING}),
    [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

TEST_F(PnpTest, OpenBeforeTheStartIsHeldUntilTheStartEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, starting = false;
  // Blocks the start from inside the driver's start handler, so the device exists but is not yet
  // started while the open arrives.
  script().on_start = [&] {
    std::unique_lock<std::mutex> l(mu);
    starting = true;
    cv.notify_all();
    // The wait gives up the mutex, which lets the test thread see the flag and later set release.
    cv.wait(l, [&] { return release; });
  };
  NTSTATUS plugged = STATUS_PENDING;
  // Plugging returns only when the start ends, and the start is blocked, so it cannot run on the
  // test thread.
  async([&] { plugged = plug(); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return starting; }));
  }
  TestDevice* dev = device();
  ASSERT_NE(dev, nullptr);
  Result opened;
  HANDLE h = nullptr;
  async([&] { opened.status = open_path(L"\\Device\\ClTest0", &h); });
  // Only an expectation: a failed assertion would leave the test here, with the start handler
  // still waiting for its release.
  EXPECT_TRUE(eventually([&] { return dev->HeldRequestCount() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  join_all();
  EXPECT_EQ(plugged, STATUS_SUCCESS);
  EXPECT_EQ(opened.status, STATUS_SUCCESS);
  Events e = events();
  auto start = std::find(e.begin(), e.end(), "start");
  auto create = std::find(e.begin(), e.end(), "create");
  // If "start" were missing its iterator would be the end and the comparison false, so this checks
  // presence as well as order.
  EXPECT_TRUE(start < create && create != e.end());
}

TEST_F(PnpTest, FailedStartFailsWhatWasHeld) {
  std::atomic<bool> starting{false}, release{false};
  // Set before plugging, so that the start fails only after the handler below has held it long
  // enough for an open to queue up.
  script().configuration_value = 2;  // the box has only configuration 1: the start fails
  script().on_start = [&] {
    starting = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  NTSTATUS plugged = STATUS_PENDING;
  async([&] { plugged = plug(); });
  ASSERT_TRUE(eventually([&] { return starting.load(); }));
  TestDevice* dev = device();
  Result opened;
  HANDLE h = nullptr;
  // A thread of its own rather than async(), so the open can be joined first: it must end by
  // itself through the failed start.
  std::thread opener([&] { opened.status = open_path(L"\\Device\\ClTest0", &h); });
  EXPECT_TRUE(eventually([&] { return dev->HeldRequestCount() == 1; }));
  release = true;
  opener.join();
  join_all();
  EXPECT_EQ(plugged, STATUS_UNSUCCESSFUL);
  // A device whose start failed will not come back, so the open gets the same status as in a
  // removal instead of waiting on.
  EXPECT_EQ(opened.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStartFailed);
}

// Held requests on an open handle: the PnP manager stops a device only after a successful query,
// which an open handle refuses, so the test stops it without the query.
class HeldOnHandleTest : public PnpTest {
 protected:
  void SetUp() override {
    PnpTest::SetUp();
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    ASSERT_EQ(open(&h_), STATUS_SUCCESS);
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    dev_ = device();
    clear_events();
  }
  // Sends echo requests 1..n from threads of their own, each held before the next is sent.
  void send_held(int n) {
    // Sized before the first thread starts. The threads write into their own elements, so the
    // vector must not move while they run.
    results_.resize(size_t(n));
    for (int i = 0; i < n; i++) {
      // The index is captured by value, since the loop goes on while the thread runs. Echo values
      // start at 1, so a result left at zero is noticed.
      async([this, i] { results_[size_t(i)] = ioctl(h_, kIoctlEcho, ULONG(i + 1)); });
      // Waiting for the count to rise before the next send fixes the arrival order, which separate
      // threads would not give.
      ASSERT_TRUE(eventually([&] { return dev_->HeldRequestCount() == ULONG(i + 1); }));
    }
  }
  HANDLE h_ = nullptr;
  TestDevice* dev_ = nullptr;
  std::vector<Result> results_;
};

TEST_F(HeldOnHandleTest, StartDispatchesHeldRequestsInArrivalOrder) {
  send_held(3);
  // None of the three has reached the handler, though all of them are in the driver.
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  join_all();
  // The start handler comes before the first held request, and the requests come out first in,
  // first out.
  EXPECT_EQ(events(), (Events{"start", "ioctl 1", "ioctl 2", "ioctl 3"}));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(results_[size_t(i)].status, STATUS_SUCCESS);
    EXPECT_EQ(results_[size_t(i)].value, ULONG(i + 1));
  }
  EXPECT_EQ(dev_->OutstandingRequestCount(), 0);
}

// Below D0 at the start: the device powers up before the first held request comes out, so the
// return to D0 does not let the ones behind it overtake it.
TEST_F(HeldOnHandleTest, HeldRequestsKeepTheirOrderWhenTheStartFindsTheDeviceBelowD0) {
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  ASSERT_EQ(machine().send_power(0, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);
  // Confirms the precondition: a stopped device still takes power requests, so the start below
  // really finds it at D3.
  ASSERT_EQ(dev_->CurrentDevicePowerState(), PowerDeviceD3);
  send_held(3);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  join_all();
  EXPECT_EQ(dev_->CurrentDevicePowerState(), PowerDeviceD0);
  // The same order as with a start at D0. If the first request were let out while still at D3, it
  // would trigger the power-up itself and the other two could pass it.
  EXPECT_EQ(events(), (Events{"start", "ioctl 1", "ioctl 2", "ioctl 3"}));
  for (int i = 0; i < 3; i++) EXPECT_EQ(results_[size_t(i)].value, ULONG(i + 1));
}

TEST_F(HeldOnHandleTest, ApplicationCancelsItsHeldRequests) {
  send_held(2);
  // A null OVERLAPPED cancels the requests of the whole handle, whichever thread sent them, which
  // is needed here as they came from two other threads.
  ASSERT_TRUE(CancelIoEx(h_, nullptr));
  join_all();
  for (const Result& r : results_) {
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_EQ(dev_->HeldRequestCount(), 0u);
  // With the queue empty there is nothing to cancel, so the second call fails with
  // ERROR_NOT_FOUND. An entry left in the queue would show here.
  EXPECT_FALSE(CancelIoEx(h_, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  // The start finds nothing left to dispatch; the device works on.
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(events(), Events{"start"});
  EXPECT_EQ(ioctl(h_, kIoctlEcho, 9).value, 9u);
}

TEST_F(HeldOnHandleTest, CleanupIsNotHeldAndTheCloseFollowsTheFilesLastRequest) {
  send_held(1);
  // Clears the record so that the close counted at the end is the one of this handle.
  machine().clear_pdo_requests(0);
  // Closing may block behind the held request, so it gets its own thread while this one starts the
  // device.
  std::thread closer([&] { close(h_); });
  EXPECT_TRUE(eventually([&] { return has(events(), "cleanup"); }));
  // The cleanup went past the held request without releasing or joining it: the count is still the
  // one echo.
  EXPECT_EQ(dev_->HeldRequestCount(), 1u);
  EXPECT_FALSE(has(events(), "close"));  // the held request still has the file
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  closer.join();
  join_all();
  EXPECT_EQ(results_[0].status, STATUS_SUCCESS);
  // The close handler may run on the thread that completes the last request, so it is waited for
  // and not expected right after the joins.
  EXPECT_TRUE(eventually([&] { return has(events(), "close"); }));
  EXPECT_EQ(events(), (Events{"cleanup", "start", "ioctl 1", "close"}));
  EXPECT_EQ(count_of(machine().pdo_requests(0), IRP_MJ_CLOSE, 0xFF), 1u);
  EXPECT_EQ(dev_->OpenHandleCount(), 0);
}

TEST_F(PnpTest, CleanupAndCloseOfAStoppedDeviceGoStraightThrough) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(open(&h), STATUS_SUCCESS);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  clear_events();
  // With the record emptied, exactly one close must show up below: the handler runs and the
  // request is also passed down the stack.
  machine().clear_pdo_requests(0);
  close(h);
  EXPECT_EQ(events(), (Events{"cleanup", "close"}));
  EXPECT_EQ(count_of(machine().pdo_requests(0), IRP_MJ_CLOSE, 0xFF), 1u);
  EXPECT_EQ(device()->HeldRequestCount(), 0u);
  EXPECT_EQ(device()->OpenHandleCount(), 0);
}

// --- after a surprise removal

TEST_F(PnpTest, SurpriseRemovalWithAHandleOpenFailsRequestsAndTheCloseLetsTheRemovalCome) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(open(&h), STATUS_SUCCESS);
  // The open handle keeps the device object alive, so the device can still be asked for its state
  // after the unplug.
  machine().unplug(0);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
  EXPECT_TRUE(device()->IsSurpriseRemoved());
  // Not held, unlike on a stopped device: no start will follow, so the request is failed at once
  // and never reaches the handler.
  Result r = ioctl(h, kIoctlEcho, 1);
  EXPECT_EQ(r.status, STATUS_DELETE_PENDING);
  EXPECT_EQ(r.information, 0u);
  // The failed request must not stay counted, or the removal after the close would wait for it
  // forever.
  EXPECT_EQ(device()->OutstandingRequestCount(), 0);
  EXPECT_FALSE(has(events(), "ioctl 1"));
  EXPECT_FALSE(has(events(), "remove"));
  close(h);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  Events e = events();
  auto close_at = std::find(e.begin(), e.end(), "close");
  auto remove_at = std::find(e.begin(), e.end(), "remove");
  // The removal handler runs only once the file is closed, so a driver can rely on its per-file
  // state being gone by then.
  EXPECT_TRUE(close_at < remove_at && remove_at != e.end());
}

// --- queries refused, and the cancel that follows them

struct QueryCase {
  const char* name;
  bool handle_open;
  bool counted;  // the device counts work of its own as outstanding
  UCHAR query;
  NTSTATUS expected;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class QueryTest : public PnpTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, RefusedOrAcceptedAndTheCancelLeavesTheDeviceStarted) {
  const QueryCase& c = GetParam();
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = nullptr;
  if (c.handle_open) {
    ASSERT_EQ(open(&h), STATUS_SUCCESS);
  }
  TestDevice* dev = device();
  // Stands for work the driver began by itself. It has to be taken back before the test ends, or
  // the removal would wait for it.
  if (c.counted) dev->IncrementOutstandingRequestCount();
  EXPECT_EQ(machine().send_pnp(0, c.query), c.expected);
  bool refused = !NT_SUCCESS(c.expected);
  // A refused query leaves the state alone, while an accepted one moves to pending, so "started"
  // must equal "refused".
  EXPECT_EQ(dev->IsStarted(), refused);
  UCHAR cancel = c.query == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE;
  // Sent after a refusal too, as the PnP manager cancels a query that some driver failed. On a
  // device that never left the started state it has to be harmless.
  EXPECT_EQ(machine().send_pnp(0, cancel), STATUS_SUCCESS);
  EXPECT_TRUE(dev->IsStarted());
  EXPECT_EQ(dev->HeldRequestCount(), 0u);
  if (c.counted) dev->DecrementOutstandingRequestCount();
  // Requests go straight to the device: nothing is held after the cancel.
  if (!h) {
    ASSERT_EQ(open(&h), STATUS_SUCCESS);
  }
  EXPECT_EQ(ioctl(h, kIoctlEcho, 3).value, 3u);
  EXPECT_EQ(dev->HeldRequestCount(), 0u);
}

// The two queries differ in one case: outstanding work refuses a stop but not a removal, since the
// removal itself waits for the count. An open handle refuses both.
INSTANTIATE_TEST_SUITE_P(
    Pnp, QueryTest,
    ::testing::Values(QueryCase{"StopWithAHandleOpen", true, false, IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY},
                      QueryCase{"StopWithWorkOutstanding", false, true, IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY},
                      QueryCase{"StopIdle", false, false, IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                      QueryCase{"RemoveWithAHandleOpen", true, false, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY},
                      QueryCase{"RemoveWithWorkOutstanding", false, true, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                      QueryCase{"RemoveIdle", false, false, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

TEST_F(PnpTest, RebalanceAndRemovalThroughThePnpManager) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(open(&h), STATUS_SUCCESS);
  clear_events();
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_DEVICE_BUSY);
  EXPECT_EQ(machine().remove(0), STATUS_DEVICE_BUSY);
  // Both attempts failed at the query, so neither the stop nor the removal handler may have run.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(ioctl(h, kIoctlEcho, 1).status, STATUS_SUCCESS);
  close(h);
  clear_events();
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
  EXPECT_EQ(events(), (Events{"stop", "start"}));
  EXPECT_TRUE(device()->IsStarted());
  EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
  // This was the driver's only device, so its removal unloads the driver too.
  EXPECT_FALSE(machine().driver_loaded());
}

// --- the outstanding count

TEST_F(PnpTest, RequestsLeftToTheLibrarysDefaultsStopCountingWhenAnswered) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(open(&h), STATUS_SUCCESS);
  char buffer[4];
  IO_STATUS_BLOCK iosb{};
  // The test driver leaves reads to the library, whose default answer has to complete the request
  // and also take it off the count.
  EXPECT_EQ(sim::io::read(h, buffer, sizeof buffer, &iosb), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(device()->OutstandingRequestCount(), 0) << "after the read";
  EXPECT_EQ(sim::io::write(h, buffer, sizeof buffer, &iosb), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(ioctl(h, 0x12345678).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(device()->OutstandingRequestCount(), 0);
  close(h);
  // Confirms the count from outside: one request still counted would make the stop query fail with
  // STATUS_DEVICE_BUSY.
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
}

TEST_F(PnpTest, StopWaitsForTheOutstandingCount) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  TestDevice* dev = device();
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  // Raised after the query, which would otherwise be refused, so that it is the stop itself that
  // meets the outstanding work.
  dev->IncrementOutstandingRequestCount();  // work the device started itself, before the stop
  async([&] { machine().send_pnp(0, IRP_MN_STOP_DEVICE); });
  // The state changes before the wait begins, so new requests are already held while the old work
  // drains.
  ASSERT_TRUE(eventually([&] { return dev->IsStopped(); }));
  // Gives the stop time to run on by mistake. Without the pause the check below could pass merely
  // because the other thread had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(has(events(), "stop"));
  // Drops the count to zero, which wakes the stop. Only then may the stop handler release what the
  // work was using.
  dev->DecrementOutstandingRequestCount();
  join_all();
  EXPECT_TRUE(has(events(), "stop"));
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
}

TEST_F(PnpTest, RemovalFailsHeldRequestsFirstThenWaitsForTheOutstandingCount) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  TestDevice* dev = device();
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  Result opened;
  HANDLE h = nullptr;
  std::thread opener([&] { opened.status = open_path(L"\\Device\\ClTest0", &h); });
  ASSERT_TRUE(eventually([&] { return dev->HeldRequestCount() == 1; }));
  dev->IncrementOutstandingRequestCount();
  async([&] { machine().remove(0); });
  // The held open ends while the removal still waits for the count.
  opener.join();
  EXPECT_EQ(opened.status, STATUS_DELETE_PENDING);
  // The pointer is still good because the removal cannot finish while the count is held up by this
  // test.
  EXPECT_TRUE(dev->IsRemoved());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(has(events(), "remove"));
  dev->DecrementOutstandingRequestCount();  // the device goes away from here on
  join_all();
  EXPECT_TRUE(has(events(), "remove"));
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
}

TEST_F(PnpTest, RemovalAfterSurpriseWaitsForARequestStillInTheDriver) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h;
  ASSERT_EQ(open(&h), STATUS_SUCCESS);
  TestDevice* dev = device();
  Result pended;
  async([&] { pended = ioctl(h, kIoctlPend); });
  // Makes sure the request is inside the driver and left pending before the unplug, or it would
  // just be refused.
  ASSERT_TRUE(eventually([&] { return dev->has_pended(); }));
  machine().unplug(0);
  // A surprise removal fails held and new requests, but one the driver has already taken stays
  // outstanding until the driver completes it.
  EXPECT_EQ(dev->OutstandingRequestCount(), 1);
  std::thread closer([&] { close(h); });
  // The close waits for the file's last request; completing it lets close and removal run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(has(events(), "remove"));
  // Completed with success although the device is gone: the status is the driver's choice, and the
  // library passes it on unchanged.
  ASSERT_TRUE(dev->release_pended(STATUS_SUCCESS));
  closer.join();
  join_all();
  EXPECT_EQ(pended.status, STATUS_SUCCESS);
  // The removal follows the close and may end on another thread, so the state is polled.
  EXPECT_TRUE(eventually([&] { return machine().device_state(0) == sim::DeviceState::kEmpty; }));
  EXPECT_TRUE(has(events(), "remove"));
}

// --- the power policy

POWER_STATE system_state(SYSTEM_POWER_STATE s) {
  POWER_STATE p;
  // POWER_STATE is a union, so only the member that fits the request type sent along with it may
  // be set.
  p.SystemState = s;
  return p;
}

class PowerTest : public PnpTest {
 protected:
  void SetUp() override {
    PnpTest::SetUp();
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    ASSERT_EQ(open(&h_), STATUS_SUCCESS);
    // The start may have sent power requests of its own, and these must not enter the counts of
    // the tests.
    machine().clear_pdo_requests(0);
  }
  NTSTATUS system_power(SYSTEM_POWER_STATE s) {
    return machine().send_power(0, IRP_MN_SET_POWER, SystemPowerState, system_state(s));
  }
  // Counts system and device requests alike, because both carry the same minor code. The expected
  // numbers below include both.
  size_t set_powers() { return count_of(machine().pdo_requests(0), IRP_MJ_POWER, IRP_MN_SET_POWER); }
  HANDLE h_ = nullptr;
};

TEST_F(PowerTest, DevicePowerFollowsTheSystem) {
  struct Step {
    SYSTEM_POWER_STATE system;
    DEVICE_POWER_STATE device;
    size_t set_powers;  // reaching the bus: the system request, and the device request if any
  };
  // The steps build on each other. Going from Sleeping1 to Sleeping3 finds the device at D3
  // already, so only the system request goes down and the count is 1. The other steps change the
  // device state and add a device request, which makes 2.
  for (const Step& s : {Step{PowerSystemSleeping1, PowerDeviceD3, 2}, Step{PowerSystemSleeping3, PowerDeviceD3, 1},
                        Step{PowerSystemWorking, PowerDeviceD0, 2}, Step{PowerSystemHibernate, PowerDeviceD3, 2},
                        Step{PowerSystemWorking, PowerDeviceD0, 2}, Step{PowerSystemShutdown, PowerDeviceD3, 2}}) {
    SCOPED_TRACE(int(s.system));
    machine().clear_pdo_requests(0);
    EXPECT_EQ(system_power(s.system), STATUS_SUCCESS);
    EXPECT_EQ(device()->CurrentDevicePowerState(), s.device);
    EXPECT_EQ(set_powers(), s.set_powers);
  }
}

TEST_F(PowerTest, RequestBelowD0PowersTheDeviceUpFirst) {
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD3);
  machine().clear_pdo_requests(0);
  Result r = ioctl(h_, kIoctlPowerState);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The handler reports the state it runs in, so D0 here proves that the power-up was finished
  // before the request was dispatched, not just begun.
  EXPECT_EQ(r.value, ULONG(PowerDeviceD0));  // what the handler saw
  // The single request is the device's own move to D0. The system state is not touched by it.
  EXPECT_EQ(set_powers(), 1u);
  EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD0);
  // At D0 the next request goes straight through.
  machine().clear_pdo_requests(0);
  EXPECT_EQ(ioctl(h_, kIoctlPowerState).value, ULONG(PowerDeviceD0));
  EXPECT_EQ(set_powers(), 0u);
}

TEST_F(PowerTest, DeviceRequestForD3IsRecordedAndPassedDown) {
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, DevicePowerState, d2), STATUS_SUCCESS);
  EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD2);
  EXPECT_EQ(set_powers(), 1u);
  // Below D0 is enough to trigger the power-up: from D2 the request is treated as it is from D3.
  EXPECT_EQ(ioctl(h_, kIoctlPowerState).value, ULONG(PowerDeviceD0));
}

TEST_F(PowerTest, CleanupAndCloseDoNotPowerTheDeviceUp) {
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  machine().clear_pdo_requests(0);
  close(h_);
  // An application that closes its handle while the system sleeps must not wake the device, so
  // neither request waits for D0.
  EXPECT_EQ(set_powers(), 0u);
  EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD3);
}

TEST_F(PowerTest, NoDeviceRequestsAfterSurpriseRemoval) {
  machine().unplug(0);
  machine().clear_pdo_requests(0);
  EXPECT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(set_powers(), 1u);  // the system request only
  // The recorded state stays at D0 because no device request was made, although the system request
  // itself succeeds.
  EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD0);
}

TEST_F(PnpTest, WithoutThePowerPolicyPowerRequestsJustPassDown) {
  // Has to be set before plugging, as the script is read while the device is set up.
  script().power_policy = false;
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  machine().clear_pdo_requests(0);
  EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, SystemPowerState, system_state(PowerSystemSleeping3)),
            STATUS_SUCCESS);
  // Only the system request arrives. With the policy on, the same call would add a device request
  // for D3 and give 2.
  EXPECT_EQ(count_of(machine().pdo_requests(0), IRP_MJ_POWER, IRP_MN_SET_POWER), 1u);
  EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD0);
}

}  // namespace
}  // namespace cltest
