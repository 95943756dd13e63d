// The framework under a driver on the machine: device and file objects, the default queue,
// request buffers and completion, stop and purge, and the USB targets with the virtual box.
#include <atomic>
#include <chrono>
#include <thread>

#include "fx_fixture.h"

namespace fxtest {
namespace {

// The three codes differ in function number and in transfer method. Buffered passes input and
// output through one system buffer, out-direct describes the caller's output with an MDL, and
// neither hands over raw user pointers, which is why the plain retrieval calls refuse it below.
constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);

using Framework = DriverTest;

TEST_F(Framework, TheDeviceGetsAZeroedContextAndItsInterfaceAtStart) {
  plug();
  ASSERT_NE(g_device, nullptr);
  TEST_DEVICE_CONTEXT* c = context();
  EXPECT_EQ(c->starts, 1u);
  // The bytes must still be zero after the start callbacks have run, so this covers both the
  // framework's zeroing and the driver leaving them alone.
  for (UCHAR b : c->untouched) EXPECT_EQ(b, 0);
  EXPECT_EQ(c->pipes, 3);
  EXPECT_EQ(machine().interfaces(kInterface).size(), 1u);
  EXPECT_EQ(WdfDeviceWdmGetPhysicalDevice(g_device), machine().pdo(0));
  EXPECT_NE(WdfDeviceGetDefaultQueue(g_device), nullptr);
}

// Buffer retrieval on a device-control request, by method and lengths.
struct BufferCase {
  const char* name;
  ULONG code;
  // A zero length here or in out_length also makes the test pass a null pointer for that buffer.
  ULONG in_length;
  ULONG out_length;
  bool output;  // retrieve the output buffer, else the input buffer
  size_t minimum;
  // Expected from the retrieval. The callback completes the request with whatever the retrieval
  // returned, so the test checks this through the caller's result and last error.
  NTSTATUS status;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class Buffers : public DriverTest, public ::testing::WithParamInterface<BufferCase> {};

// The callback captures locals by reference. That holds because DeviceIoControl is called without
// an OVERLAPPED and returns only after the request is completed.
TEST_P(Buffers, AreTheCallersOrTooSmall) {
  const BufferCase& c = GetParam();
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t out, size_t in, ULONG code) {
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out_length);
    EXPECT_EQ(in, c.in_length);
    // Both values start as junk, so a failed retrieval passes only if it resets them to null and 0
    // itself.
    PVOID buffer = reinterpret_cast<PVOID>(1);
    size_t length = 99;
    NTSTATUS s = c.output ? WdfRequestRetrieveOutputBuffer(r, c.minimum, &buffer, &length)
                          : WdfRequestRetrieveInputBuffer(r, c.minimum, &buffer, &length);
    if (NT_SUCCESS(s)) {
      EXPECT_EQ(length, c.output ? c.out_length : c.in_length);
      EXPECT_NE(buffer, nullptr);
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(length, 0u);
    }
    WdfRequestComplete(r, s);
  };
  plug();
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR in[16] = {}, out[16] = {};
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, c.code, c.in_length ? in : nullptr, c.in_length, c.out_length ? out : nullptr,
                            c.out_length, &n, nullptr);
  EXPECT_EQ(ok != FALSE, NT_SUCCESS(c.status));
  // Two failures are expected. InputShort sends 3 bytes against a minimum of 4, giving
  // STATUS_BUFFER_TOO_SMALL and ERROR_INSUFFICIENT_BUFFER; Neither gives
  // STATUS_INVALID_DEVICE_REQUEST, which the caller sees as ERROR_INVALID_FUNCTION.
  if (!ok) {
    EXPECT_EQ(GetLastError(),
              DWORD(c.status == STATUS_BUFFER_TOO_SMALL ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_FUNCTION));
  }
}

// An absent buffer is too small even for a minimum of 0, once for input and once for direct
// output. The names become part of the test names, so they must be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Methods, Buffers,
    ::testing::Values(BufferCase{"InputLongEnough", kBuffered, 4, 0, false, 4, STATUS_SUCCESS},
                      BufferCase{"InputShort", kBuffered, 3, 0, false, 4, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{"InputEmptyEvenWithMinimumZero", kBuffered, 0, 8, false, 0, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{"OutputLongEnough", kBuffered, 1, 8, true, 8, STATUS_SUCCESS},
                      BufferCase{"OutputShort", kBuffered, 1, 7, true, 8, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{"OutputDirect", kOutDirect, 2, 16, true, 16, STATUS_SUCCESS},
                      BufferCase{"OutputDirectMissing", kOutDirect, 2, 0, true, 0, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{"Neither", kNeither, 4, 4, false, 1, STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<BufferCase>& i) { return std::string(i.param.name); });

// A read has only an output side and a write only an input side, so each callback first asks for
// the wrong side and expects a refusal, then uses the right one.
TEST_F(Framework, ReadsAndWritesUseTheirOwnBufferAndMdl) {
  g_config.on_read = [](WDFQUEUE, WDFREQUEST r, size_t length) {
    TEST_REQUEST_CONTEXT* rc = GetTestRequestContext(r);  // every delivered request has one, zeroed
    ASSERT_NE(rc, nullptr);
    for (UCHAR b : rc->bytes) EXPECT_EQ(b, 0);
    PVOID in = nullptr;
    EXPECT_EQ(WdfRequestRetrieveInputBuffer(r, 1, &in, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    PMDL mdl = nullptr;
    EXPECT_EQ(WdfRequestRetrieveInputWdmMdl(r, &mdl), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WdfRequestRetrieveOutputWdmMdl(r, &mdl), STATUS_SUCCESS);
    EXPECT_EQ(MmGetMdlByteCount(mdl), length);
    PVOID out = nullptr;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, length, &out, nullptr), STATUS_SUCCESS);
    memset(out, 0x5A, length);
    // The information value becomes the caller's byte count, here 10.
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, length);
  };
  g_config.on_write = [](WDFQUEUE, WDFREQUEST r, size_t length) {
    PVOID out = nullptr;
    EXPECT_EQ(WdfRequestRetrieveOutputBuffer(r, 1, &out, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    PMDL mdl = nullptr;
    EXPECT_EQ(WdfRequestRetrieveOutputWdmMdl(r, &mdl), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WdfRequestRetrieveInputWdmMdl(r, &mdl), STATUS_SUCCESS);
    EXPECT_EQ(MmGetMdlByteCount(mdl), length);
    PVOID in = nullptr;
    ASSERT_EQ(WdfRequestRetrieveInputBuffer(r, length, &in, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<UCHAR*>(in)[length - 1], 0x77);
    // Reporting one byte less than was sent makes the caller's count 9 for a 10-byte write, which
    // shows that the count comes from the completion and not from the requested length.
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, length - 1);
  };
  plug();
  HANDLE h = open();
  UCHAR buffer[10] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(buffer[9], 0x5A);
  memset(buffer, 0x77, sizeof buffer);
  ASSERT_TRUE(WriteFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 9u);
}

TEST_F(Framework, ARequestTypeWithoutCallbackIsRefusedAndZeroLengthReadsNeverArrive) {
  g_config.handle_writes = false;
  int reads = 0;
  g_config.on_read = [&](WDFQUEUE, WDFREQUEST r, size_t) {
    reads++;
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  plug();
  HANDLE h = open();
  UCHAR b[4] = {};
  // Starts nonzero so that the 0 checked at the end must have been written by the calls.
  DWORD n = 5;
  EXPECT_FALSE(WriteFile(h, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(ReadFile(h, b, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(reads, 0);
}

TEST_F(Framework, ARequestIsCompletedOnceAndNeverWithMoreThanItsBuffer) {
  std::vector<std::string> faults;
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    // Gathers the faults reported while the inner lambda runs, so the two deliberate misuses can
    // be checked afterwards.
    faults = faults_of([&] {
      // The fault does not stop this completion: the caller offered 4 bytes, so 100 is reported
      // and cut to 4, and the call still succeeds.
      WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 100);
      // The request was given up by the line above, so this second completion must add a fault and
      // leave the caller's result as it was.
      WdfRequestComplete(r, STATUS_SUCCESS);
    });
  };
  plug();
  HANDLE h = open();
  UCHAR out[4];
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, out, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);  // cut to the buffer
  EXPECT_TRUE(mentions(faults, "exceeds the caller's buffer"));
  EXPECT_TRUE(mentions(faults, "WdfRequestComplete"));
  EXPECT_EQ(faults.size(), 2u);
}

TEST_F(Framework, ASequentialQueuePresentsTheNextRequestOnlyOnceTheLastIsDone) {
  g_config.dispatch = WdfIoQueueDispatchSequential;
  std::atomic<int> presented{0};
  std::atomic<WDFREQUEST> held{nullptr};
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    // The first request is kept and its callback returns. From then on only the sequential
    // dispatch holds the second one back, not a callback that is still running.
    if (++presented == 1) {
      held = r;
    } else {
      WdfRequestComplete(r, STATUS_SUCCESS);
    }
  };
  plug();
  HANDLE h = open();
  auto call = [&] {
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, &n, nullptr));
  };
  std::thread first(call);
  while (held.load() == nullptr) std::this_thread::yield();
  std::thread second(call);
  // Gives the second call time to reach the queue; without the pause the count could be 1 merely
  // because that thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presented.load(), 1);
  // Completing from the test thread lets the queue present the second request, whose callback
  // completes it at once, so both joins can return.
  WdfRequestComplete(held.load(), STATUS_SUCCESS);
  first.join();
  second.join();
  EXPECT_EQ(presented.load(), 2);
}

TEST_F(Framework, AFileObjectCarriesTheNameAfterTheInterface) {
  std::wstring seen;
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    WDFFILEOBJECT f = WdfRequestGetFileObject(r);
    PUNICODE_STRING name = f != nullptr ? WdfFileObjectGetFileName(f) : nullptr;
    // Length counts bytes and the string need not be terminated, so the characters are counted
    // explicitly: the 7 characters of \PIPE02 are 14 bytes.
    if (name != nullptr) seen.assign(name->Buffer, name->Length / sizeof(WCHAR));
    WdfRequestComplete(r, f != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  };
  plug();
  HANDLE h = open(L"\\PIPE02");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(seen, L"\\PIPE02");
}

// A request the driver holds: a stop suspends it (EvtIoStop, acknowledged, then EvtIoResume), a
// removal purges it (EvtIoStop with the purge action); later requests are refused.
class Held : public DriverTest {
 protected:
  // Leaves each test with one request in the driver's hands and its caller blocked on another
  // thread. The final loop waits for the handle, so a test cannot begin before the request was
  // presented.
  void SetUp() override {
    DriverTest::SetUp();
    g_config.on_ioctl = [this](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) { held_.store(r); };
    g_config.on_stop = [this](WDFQUEUE, WDFREQUEST r, ULONG flags) {
      stops_.push_back(flags);
      // FALSE means the request is not put back in the queue: the driver keeps it through the stop
      // and is told by EvtIoResume when it may go on.
      if (flags & WdfRequestStopActionSuspend) WdfRequestStopAcknowledge(r, FALSE);
      // The exchange clears held_ while taking the handle, so TearDown does not complete the same
      // request again.
      if (flags & WdfRequestStopActionPurge) WdfRequestComplete(held_.exchange(nullptr), STATUS_CANCELLED);
    };
    g_config.on_resume = [this](WDFQUEUE, WDFREQUEST r) { resumed_.push_back(r); };
    plug();
    handle_ = open();
    caller_ = std::thread([this] {
      DWORD n;
      // ok_ and error_ are plain fields written on the caller's thread, so tests read them only
      // after joining caller_. The last error is per thread and has to be fetched here.
      ok_ = DeviceIoControl(handle_, kBuffered, nullptr, 0, nullptr, 0, &n, nullptr);
      error_ = GetLastError();
    });
    while (held_.load() == nullptr) std::this_thread::yield();
  }
  // If a test ended early, the caller may still be blocked. Its request is completed first so that
  // the join returns, since destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (caller_.joinable()) {
      WDFREQUEST r = held_.exchange(nullptr);
      if (r != nullptr) WdfRequestComplete(r, STATUS_SUCCESS);
      caller_.join();
    }
    DriverTest::TearDown();
  }

  // Shared between the callbacks and the test thread. Null means there is nothing left to
  // complete, and whoever exchanges the handle out is the one to complete it.
  std::atomic<WDFREQUEST> held_{nullptr};
  std::vector<ULONG> stops_;
  std::vector<WDFREQUEST> resumed_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::thread caller_;
  BOOL ok_ = FALSE;
  DWORD error_ = 0;
};

TEST_F(Held, AStopSuspendsItAndTheRestartResumesIt) {
  WDFREQUEST r = held_.load();
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], ULONG(WdfRequestStopActionSuspend));
  ASSERT_EQ(resumed_.size(), 1u);
  EXPECT_EQ(resumed_[0], r);
  EXPECT_EQ(context()->starts, 2u);
  // Resuming does not complete the request; the driver still owns it, and the caller stays blocked
  // until this.
  WdfRequestComplete(held_.exchange(nullptr), STATUS_SUCCESS);
  caller_.join();
  EXPECT_TRUE(ok_);
}

TEST_F(Held, ARemovalPurgesItAndRefusesWhatFollows) {
  machine().unplug(0);
  // The purge branch of on_stop completed the request with STATUS_CANCELLED, which releases the
  // caller with ERROR_OPERATION_ABORTED.
  caller_.join();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], ULONG(WdfRequestStopActionPurge));
  EXPECT_FALSE(ok_);
  EXPECT_EQ(error_, DWORD(ERROR_OPERATION_ABORTED));
  DWORD n;
  EXPECT_FALSE(DeviceIoControl(handle_, kBuffered, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));  // STATUS_INVALID_DEVICE_STATE
}

// The driver completes the held request from another request's callback while the removal
// waits for the presentation lock: once the purge has the lock, the request is no longer the
// driver's and EvtIoStop must not see it.
TEST_F(Held, ARequestCompletedWhileThePurgeWaitsForTheQueueIsNotStopped) {
  std::atomic<bool> inside{false};
  std::atomic<bool> go{false};
  std::vector<WDFREQUEST> stopped;
  // Replaces the callback from SetUp after the first request was presented, so only the second
  // request runs this one.
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    inside = true;
    while (!go) std::this_thread::yield();  // holding the presentation lock
    WdfRequestComplete(held_.exchange(nullptr), STATUS_SUCCESS);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  g_config.on_stop = [&](WDFQUEUE, WDFREQUEST r, ULONG) {
    stopped.push_back(r);
    WdfRequestCancelSentRequest(r);
  };
  std::thread second([&] {
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(handle_, kBuffered, nullptr, 0, nullptr, 0, &n, nullptr));
  });
  while (!inside) std::this_thread::yield();
  std::thread removal([&] { machine().unplug(0); });
  // The removal has begun once the interface is gone; a moment more and it waits at the queue.
  while (!machine().interfaces(kInterface).empty()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Lets the callback complete the held request and then its own, and return. Only then can the
  // purge take the lock, and it should find no request to stop. Releasing earlier could let the
  // callback finish before the removal was waiting, and the race would not be exercised.
  go = true;
  removal.join();
  second.join();
  caller_.join();
  EXPECT_TRUE(ok_);
  EXPECT_TRUE(stopped.empty());
}

// A request completed on another thread while its EvtIoStop runs: the handle stays valid until
// the callback returns, and acknowledging it then is no fault; for a stop and a removal alike.
class HeldStop : public Held, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldStop, ACompletionElsewhereKeepsTheHandleUntilEvtIoStopReturns) {
  const bool removal = GetParam();
  std::vector<bool> queue_seen, cancel_sent;
  g_config.on_stop = [&](WDFQUEUE q, WDFREQUEST r, ULONG flags) {
    stops_.push_back(flags);
    // Joining at once means the request is already completed when the lines below use r, so they
    // depend on the handle outliving its completion.
    std::thread([&] { WdfRequestComplete(held_.exchange(nullptr), STATUS_SUCCESS); }).join();
    queue_seen.push_back(WdfRequestGetIoQueue(r) == q);
    // Expected to be false: the driver only stored this request and did not send it to a target,
    // so there is no send to cancel.
    cancel_sent.push_back(WdfRequestCancelSentRequest(r) != FALSE);
    if (flags & WdfRequestStopActionSuspend) WdfRequestStopAcknowledge(r, FALSE);
  };
  if (removal) {
    machine().unplug(0);
  } else {
    EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
  }
  caller_.join();
  EXPECT_TRUE(ok_);
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], ULONG(removal ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend));
  // Comparing whole vectors checks the count as well as the value: EvtIoStop ran once and still
  // saw its own queue.
  EXPECT_EQ(queue_seen, std::vector<bool>{true});
  EXPECT_EQ(cancel_sent, std::vector<bool>{false});
  EXPECT_TRUE(resumed_.empty());  // completed: nothing to resume
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeldStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Removal" : "Stop"; });

}  // namespace
}  // namespace fxtest
