// CreateFileW, DeviceIoControl, GetOverlappedResult and CancelIo against a scripted driver.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <thread>

#include "fake_backend.h"

namespace {

constexpr char16_t kPath[] = u"\\\\?\\kestrin#card0";
constexpr DWORD kBuffered = 0x80FF6080;   // method 0
constexpr DWORD kDirectIn = 0x80FFA08D;   // method 1
constexpr DWORD kDirectOut = 0x80FF6102;  // method 2

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

class DeviceTest : public fake::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    backend.devices[kPath] = file;
  }

  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    HANDLE h = CreateFileW(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }

  std::shared_ptr<fake::File> file = std::make_shared<fake::File>();
};

// An overlapped record with its own manual-reset event, closed at the end.
struct Overlapped {
  OVERLAPPED ov{};
  explicit Overlapped(bool manual = true) {
    ov.hEvent = CreateEventW(nullptr, manual, FALSE, nullptr);
  }
  ~Overlapped() { CloseHandle(ov.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  bool Signalled() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
};

TEST_F(DeviceTest, OpenPassesTheRequestAndCloseEndsTheFile) {
  const uint32_t before = PlatOpenHandleCount();
  HANDLE h = Open();
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(PlatOpenHandleCount(), before + 1);
  ASSERT_EQ(backend.opens.size(), 1u);
  EXPECT_EQ(backend.opens[0].path, kPath);
  EXPECT_EQ(backend.opens[0].access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(backend.opens[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(backend.opens[0].flags, FILE_FLAG_OVERLAPPED);

  EXPECT_FALSE(file->Closed());
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(file->Closed());
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

TEST_F(DeviceTest, OpenRefusedByTheDriverReportsItsError) {
  for (DWORD error : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                      DWORD{ERROR_SHARING_VIOLATION}}) {
    backend.openErrors[u"\\\\?\\other"] = error;
    SetLastError(0);
    EXPECT_EQ(CreateFileW(u"\\\\?\\other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), error);
  }
  // Nothing but the driver's device paths exists.
  EXPECT_EQ(CreateFileW(u"/etc/passwd", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
}

// How each transfer method moves the output buffer between caller and driver.
struct MethodCase {
  const char* name;
  DWORD code;
  bool driverSeesCallerBytes;
  bool copiedBack;
};

TEST_F(DeviceTest, SynchronousRequestMovesBuffersByMethod) {
  const MethodCase cases[] = {
      {"buffered", kBuffered, false, true},
      {"direct in", kDirectIn, true, false},
      {"direct out", kDirectOut, true, true},
  };
  HANDLE h = Open(0);
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    file->Script(fake::Answer::Reply(Bytes({9, 8, 7})));
    uint8_t in[3] = {1, 2, 3};
    uint8_t out[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    DWORD bytes = 0xFFFF;
    ASSERT_TRUE(DeviceIoControl(h, c.code, in, sizeof in, out, sizeof out, &bytes, nullptr));
    const fake::Call call = file->Calls().back();
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.in, Bytes({1, 2, 3}));
    EXPECT_EQ(call.outAtStart, c.driverSeesCallerBytes ? Bytes({0xA1, 0xA2, 0xA3, 0xA4})
                                                       : Bytes({0, 0, 0, 0}));
    EXPECT_EQ(bytes, 3u);
    const std::vector<uint8_t> after(out, out + 4);
    EXPECT_EQ(after, c.copiedBack ? Bytes({9, 8, 7, 0xA4}) : Bytes({0xA1, 0xA2, 0xA3, 0xA4}));
  }
  CloseHandle(h);
}

// Failures at once, with and without an error code, on both kinds of call.
TEST_F(DeviceTest, ImmediateFailureSetsTheDriversCode) {
  struct Case {
    uint32_t error;
    DWORD lastError;
  };
  HANDLE h = Open();
  for (Case c : {Case{ERROR_GEN_FAILURE, ERROR_GEN_FAILURE}, Case{ERROR_NO_MORE_FILES, 18},
                 Case{0, 0}}) {
    SCOPED_TRACE(c.error);
    DWORD bytes = 0;
    file->Script(fake::Answer::Failure(c.error));
    SetLastError(1234);
    EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), c.lastError);

    Overlapped o;
    file->Script(fake::Answer::Failure(c.error));
    SetLastError(1234);
    EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_TRUE(HasOverlappedIoCompleted(&o.ov));
  }
  CloseHandle(h);
}

TEST_F(DeviceTest, OverlappedRequestPendsAndCompletesThroughItsEvent) {
  HANDLE h = Open();
  Overlapped o;
  SetEvent(o.ov.hEvent);  // the request must reset it
  file->Script(fake::Answer::Pend());
  uint8_t out[8] = {};
  EXPECT_FALSE(DeviceIoControl(h, kDirectOut, nullptr, 0, out, sizeof out, nullptr, &o.ov));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
  EXPECT_EQ(o.ov.Internal, ULONG_PTR{STATUS_PENDING});
  EXPECT_FALSE(o.Signalled());

  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_INCOMPLETE});

  std::thread driver([&] { file->CompleteOldest(true, 0, Bytes({1, 2, 3, 4, 5})); });
  EXPECT_EQ(WaitForSingleObject(o.ov.hEvent, 30000), WAIT_OBJECT_0);
  driver.join();
  SetLastError(4321);
  EXPECT_TRUE(GetOverlappedResult(h, &o.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), 4321u) << "success must leave the last-error value alone";
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), Bytes({1, 2, 3, 4, 5, 0}));
  CloseHandle(h);
}

// The ways a pending request can end, as GetOverlappedResult reports them after waiting.
TEST_F(DeviceTest, WaitedResultOfEachCompletion) {
  struct Case {
    bool ok;
    uint32_t error;
    BOOL result;
    DWORD lastError;
  };
  const Case cases[] = {
      {true, 0, TRUE, 777},  // untouched
      {false, ERROR_NO_MORE_FILES, FALSE, ERROR_NO_MORE_FILES},
      {false, ERROR_OPERATION_ABORTED, FALSE, ERROR_OPERATION_ABORTED},
      {false, 0, FALSE, 0},  // failure without an error code
  };
  HANDLE h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Overlapped o;
    file->Script(fake::Answer::Pend());
    EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &o.ov));
    // The waiter may start before or after the driver completes: both must give the result.
    std::thread driver([&] { file->CompleteOldest(c.ok, c.error, {}); });
    SetLastError(777);
    DWORD bytes = 99;
    EXPECT_EQ(GetOverlappedResult(h, &o.ov, &bytes, TRUE), c.result);
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(bytes, 0u);
    driver.join();
  }
  CloseHandle(h);
}

// A thread that the event of a pending request wakes finds the request ended: collecting its
// result does not wait again for the completing thread. The completing thread runs in the idle
// class on the waiter's CPU, so the waiter's wake-up takes the CPU from it at once; it must not
// get the CPU back before the waiter holds the result.
TEST_F(DeviceTest, TheEventsWaiterCollectsWithoutWaitingForTheCompleter) {
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  HANDLE h = Open();
  Overlapped o;
  file->Script(fake::Answer::Pend());
  uint8_t out[4] = {};
  EXPECT_FALSE(DeviceIoControl(h, kDirectOut, nullptr, 0, out, sizeof out, nullptr, &o.ov));

  std::atomic<pid_t> waiterTid{0};
  std::atomic<clockid_t> completerClock{0};
  std::atomic<int> completerPlaced{0};  // 1 placed, -1 not placed
  std::atomic<bool> go{false};
  double completerRan = -1;
  BOOL collected = FALSE;
  DWORD bytes = 0;
  std::thread waiter([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    if (WaitForSingleObject(o.ov.hEvent, 30000) != WAIT_OBJECT_0) return;
    auto cpuTime = [&] {
      timespec t{};
      clock_gettime(completerClock.load(), &t);
      return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    const double before = cpuTime();
    collected = GetOverlappedResult(h, &o.ov, &bytes, TRUE);
    completerRan = cpuTime() - before;
  });
  std::thread completer([&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    completerClock = clock;
    const sched_param idle{};
    const bool placed = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0;
    completerPlaced = placed ? 1 : -1;
    go.wait(false);
    if (placed) file->CompleteOldest(true, 0, Bytes({7, 8, 9}));
  });
  // The waiter sleeps on the event before the request ends.
  auto waiterSleeps = [&] {
    if (waiterTid.load() == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(waiterTid.load()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  };
  EXPECT_TRUE(tarnok_test::WaitUntil(waiterSleeps));
  EXPECT_TRUE(tarnok_test::WaitUntil([&] { return completerPlaced.load() != 0; }));
  const bool placed = completerPlaced.load() == 1;
  go = true;
  go.notify_all();
  completer.join();
  if (!placed) {
    file->CompleteOldest(true, 0, {});
    waiter.join();
    CloseHandle(h);
    GTEST_SKIP() << "the completing thread cannot be placed in the idle class on one CPU";
  }
  waiter.join();
  EXPECT_TRUE(collected);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(completerRan, 0.0) << "the waiter waited until the completing thread ran again";
  CloseHandle(h);
}

TEST_F(DeviceTest, ImmediateSuccessFillsTheRecordAndSetsTheEvent) {
  HANDLE h = Open();
  Overlapped o;
  file->Script(fake::Answer::Reply(Bytes({4, 5})));
  uint8_t out[2] = {};
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, out, sizeof out, &bytes, &o.ov));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(o.ov.Internal, ULONG_PTR{STATUS_SUCCESS});
  EXPECT_EQ(o.ov.InternalHigh, 2u);
  EXPECT_TRUE(o.Signalled());
  EXPECT_EQ(out[1], 5);
  CloseHandle(h);
}

// Without an overlapped record the call waits for a pending request, even on an overlapped
// handle; with a record on a handle opened without FILE_FLAG_OVERLAPPED it waits too.
TEST_F(DeviceTest, SynchronousCallsWaitForPendingRequests) {
  struct Case {
    const char* name;
    DWORD openFlags;
    bool withRecord;
  };
  for (Case c : {Case{"overlapped handle, no record", FILE_FLAG_OVERLAPPED, false},
                 Case{"plain handle, no record", 0, false},
                 Case{"plain handle, record", 0, true}}) {
    SCOPED_TRACE(c.name);
    HANDLE h = Open(c.openFlags);
    Overlapped o;
    file->Script(fake::Answer::Pend());
    std::thread driver([&] {
      ASSERT_TRUE(file->WaitPending(1));
      file->CompleteOldest(true, 0, Bytes({7, 7, 7}));
    });
    uint8_t out[4] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, kBuffered, nullptr, 0, out, sizeof out, &bytes,
                                c.withRecord ? &o.ov : nullptr));
    driver.join();
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(out[2], 7);
    if (c.withRecord) {
      EXPECT_EQ(o.ov.Internal, ULONG_PTR{STATUS_SUCCESS});
      EXPECT_TRUE(o.Signalled());
    }
    CloseHandle(h);
  }
}

TEST_F(DeviceTest, CloseAndCancelEndPendingRequests) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "CloseHandle" : "CancelIo");
    HANDLE h = Open();
    Overlapped o;
    file->Script(fake::Answer::Pend());
    EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &o.ov));
    EXPECT_TRUE(close ? CloseHandle(h) : CancelIo(h));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &o.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_TRUE(o.Signalled());
    if (!close) CloseHandle(h);
  }
}

// CancelIoEx ends exactly the request of its record; nil ends every request of the handle.
TEST_F(DeviceTest, CancelIoExEndsTheRequestOfItsRecord) {
  HANDLE h = Open();
  Overlapped first, second;
  file->Script(fake::Answer::Pend());
  file->Script(fake::Answer::Pend());
  EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &first.ov));
  EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &second.ov));
  EXPECT_TRUE(CancelIoEx(h, &second.ov));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &second.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
  EXPECT_TRUE(second.Signalled());
  EXPECT_FALSE(HasOverlappedIoCompleted(&first.ov));
  // Ended already: nothing to find.
  EXPECT_FALSE(CancelIoEx(h, &second.ov));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});
  EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, &first.ov));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_FALSE(GetOverlappedResult(h, &first.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
  CloseHandle(h);
}

// A completion whose event was closed meanwhile skips it; the record is still filled.
TEST_F(DeviceTest, CompletionSkipsAClosedEvent) {
  HANDLE h = Open();
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  file->Script(fake::Answer::Pend());
  EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &ov));
  CloseHandle(ov.hEvent);
  file->CompleteOldest(true, 0, {});
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  DWORD bytes = 1;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  CloseHandle(h);
}

// A DeviceIoControl whose caller memory must be refused before it reaches the driver.
struct BadMemoryCall {
  const char* name;
  DWORD code;
  void* in;
  DWORD inLen;
  void* out;
  DWORD outLen;
};

template <size_t N>
void ExpectRefused(HANDLE h, const BadMemoryCall (&calls)[N]) {
  for (const BadMemoryCall& c : calls) {
    SCOPED_TRACE(c.name);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, c.code, c.in, c.inLen, c.out, c.outLen, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOACCESS});
  }
}

// The caller's memory is probed before anything reaches the driver.
TEST_F(DeviceTest, BadCallerMemoryIsRefusedBeforeTheDriverSeesIt) {
  fake::BadPages pages;
  HANDLE h = Open(0);
  uint8_t good[8] = {};
  DWORD bytes = 0;
  const BadMemoryCall refused[] = {
      {"unmapped input", kBuffered, pages.unmapped(), 8, good, 8},
      {"nil input", kBuffered, nullptr, 8, good, 8},
      {"read-only output", kBuffered, good, 8, pages.readOnly(), 8},
      {"read-only direct-out buffer", kDirectOut, good, 8, pages.readOnly(), 8},
      {"unmapped direct-in buffer", kDirectIn, good, 8, pages.unmapped(), 8},
      {"output running into an unmapped page", kBuffered, good, 8, pages.unmapped() - 4, 8},
  };
  ExpectRefused(h, refused);
  EXPECT_TRUE(file->Calls().empty());

  // A direct-in buffer is only read: read-only memory is fine.
  EXPECT_TRUE(DeviceIoControl(h, kDirectIn, good, 8, pages.readOnly(), 8, &bytes, nullptr));
  EXPECT_EQ(file->Calls().size(), 1u);
  CloseHandle(h);
}

// The overlapped record is checked whole before any field of it is used: one that is
// misaligned, or that runs into memory that cannot be read or written, is refused like any
// other bad caller memory and left as it was.
TEST_F(DeviceTest, AnOverlappedRecordThatCannotBeUsedIsRefused) {
  fake::BadPages bad;
  fake::PagesWithHole pages(2, 1);
  HANDLE h = Open();
  struct Case {
    const char* name;
    uint8_t* at;
  };
  const Case cases[] = {
      {"misaligned", pages.base() + 1},
      {"one byte before an inaccessible page", pages.hole() - 1},
      {"aligned, its event in an inaccessible page",
       pages.hole() - offsetof(OVERLAPPED, hEvent)},
      {"read-only", bad.readOnly()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record of zeros where it can be written: no event, nothing else that is refused.
    const size_t usable = c.at < pages.hole() ? std::min<size_t>(sizeof(OVERLAPPED),
                                                                 size_t(pages.hole() - c.at))
                                              : 0;
    if (c.at != bad.readOnly()) std::memset(c.at, 0, usable);
    const std::vector<uint8_t> before(c.at, c.at + usable);
    uint8_t out[4] = {};
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, out, sizeof out, nullptr,
                                 reinterpret_cast<OVERLAPPED*>(c.at)));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOACCESS});
    EXPECT_EQ(std::vector<uint8_t>(c.at, c.at + usable), before);
  }
  EXPECT_TRUE(file->Calls().empty());
  CloseHandle(h);
}

// Caller buffers are probed page by page before anything is copied or allocated: a bogus
// length of gigabytes on a small buffer is refused as memory that is not there, at once and
// without an allocation of its size (the data limit makes such an allocation fail), on both
// system-call paths; a hole far into a long buffer is found as well.
class DeviceProbeTest : public DeviceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    PlatForcePipeCopies(GetParam() ? 1 : 0);
  }
  void TearDown() override {
    PlatForcePipeCopies(0);
    DeviceTest::TearDown();
  }
};

TEST_P(DeviceProbeTest, ALengthPastTheCallersMemoryIsRefusedWithoutAllocatingIt) {
  constexpr DWORD kHuge = 0x80000000;
  fake::PagesWithHole small(2, 1);
  fake::DataLimit limit(256u << 20);
  HANDLE h = Open(0);
  uint8_t good[8] = {};
  const BadMemoryCall cases[] = {
      {"buffered output", kBuffered, good, 8, small.base(), kHuge},
      {"direct-in buffer", kDirectIn, good, 8, small.base(), kHuge},
      {"direct-out buffer", kDirectOut, nullptr, 0, small.base(), kHuge},
      {"input", kBuffered, small.base(), kHuge, good, 8},
      {"largest length", kDirectOut, nullptr, 0, small.base(), 0xFFFFFFFF},
  };
  ExpectRefused(h, cases);
  EXPECT_TRUE(file->Calls().empty());
  CloseHandle(h);
}

TEST_P(DeviceProbeTest, EveryPageOfALongBufferIsProbed) {
  constexpr size_t kPages = 300;  // more pages than one probing call takes
  constexpr size_t kHole = 290;
  fake::PagesWithHole pages(kPages, kHole);
  HANDLE h = Open(0);
  DWORD bytes = 0;
  const auto length = static_cast<DWORD>(kHole * pages.page());
  EXPECT_FALSE(DeviceIoControl(h, kDirectOut, nullptr, 0, pages.base(), length + 1, &bytes,
                               nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOACCESS});
  EXPECT_TRUE(file->Calls().empty());

  // Up to the hole the buffer is good: the driver sees its bytes and fills it.
  file->Script(fake::Answer::Reply(Bytes({1, 2, 3})));
  ASSERT_TRUE(DeviceIoControl(h, kDirectOut, nullptr, 0, pages.base(), length, &bytes, nullptr));
  ASSERT_EQ(file->Calls().size(), 1u);
  const std::vector<uint8_t> seen = file->Calls().back().outAtStart;
  ASSERT_EQ(seen.size(), length);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t b) { return b == 0x5A; }));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(pages.base()[2], 3);
  EXPECT_EQ(pages.base()[3], 0x5A);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Paths, DeviceProbeTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Pipe" : "VmCalls"; });

TEST_F(DeviceTest, InvalidCallsAreRefused) {
  HANDLE h = Open();
  DWORD bytes = 0;
  // No byte count and no overlapped record.
  EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  // An overlapped record whose event is not an event.
  OVERLAPPED ov{};
  ov.hEvent = h;
  EXPECT_FALSE(DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_TRUE(file->Calls().empty());

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE bad : {HANDLE{}, INVALID_HANDLE_VALUE, event}) {
    EXPECT_FALSE(DeviceIoControl(bad, kBuffered, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_FALSE(CancelIo(bad));
  }
  CloseHandle(event);
  CloseHandle(h);
}

// Several requests in flight on one handle, completed in another order than started: each
// record gets its own result (the acquisition keeps four DMA reads queued).
TEST_F(DeviceTest, RequestsInFlightKeepTheirOwnResults) {
  HANDLE h = Open();
  constexpr int kCount = 4;
  Overlapped o[kCount] = {Overlapped(false), Overlapped(false), Overlapped(false), Overlapped(false)};
  uint8_t out[kCount][4] = {};
  for (int i = 0; i < kCount; ++i) {
    file->Script(fake::Answer::Pend());
    EXPECT_FALSE(DeviceIoControl(h, kDirectOut, nullptr, 0, out[i], 4, nullptr, &o[i].ov));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
  }
  std::thread driver([&] {
    for (int i = 0; i < kCount; ++i)
      file->CompleteOldest(i != 2, i == 2 ? ERROR_CRC : 0, Bytes({uint8_t(i + 1), uint8_t(i + 1)}));
  });
  for (int i = kCount - 1; i >= 0; --i) {
    DWORD bytes = 0;
    EXPECT_EQ(GetOverlappedResult(h, &o[i].ov, &bytes, TRUE), i != 2);
    if (i == 2) {
      EXPECT_EQ(GetLastError(), DWORD{ERROR_CRC});
    } else {
      EXPECT_EQ(bytes, 2u);
      EXPECT_EQ(out[i][1], i + 1);
    }
  }
  driver.join();
  CloseHandle(h);
}

}  // namespace
