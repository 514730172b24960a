// A program's thread keeps its own scheduling across the library's calls: whatever class,
// real-time priority, nice value and reset-on-fork flag it had, it has again after each
// guarded export, and a guarded operation never lowers it. With the privilege to raise
// threads (root or CAP_SYS_NICE), with real-time and nice limits only, and with neither.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ADCExports.h"
#include "ADCImmediate.h"
#include "ADCStreamExports.h"
#include "kestrin-sim/control.h"
#include "machine.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

constexpr uint64_t kScanBoard = 0;    // 16-bit family: the guarded immediate scan
constexpr uint64_t kStreamBoard = 1;  // 32-bit family: streams

// A thread's scheduling as the system keeps it.
struct Scheduling {
  int policy = SCHED_OTHER;
  bool resetOnFork = false;
  int priority = 0;  // real-time classes
  int nice = 0;
  bool operator==(const Scheduling&) const = default;
};

std::string Describe(const Scheduling& s) {
  static const char* const names[] = {"SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH",
                                      "4", "SCHED_IDLE", "SCHED_DEADLINE"};
  std::ostringstream text;
  text << (s.policy >= 0 && s.policy <= 6 ? names[s.policy] : "?");
  if (s.policy == SCHED_FIFO || s.policy == SCHED_RR) text << ' ' << s.priority;
  text << " nice " << s.nice << (s.resetOnFork ? " reset-on-fork" : "");
  return text.str();
}

Scheduling Of(pid_t tid) {
  Scheduling s;
  const int policy = sched_getscheduler(tid);
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
  sched_param param{};
  sched_getparam(tid, &param);
  s.priority = param.sched_priority;
  errno = 0;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return s;
}

bool Set(const Scheduling& s) {
  sched_param param{};
  param.sched_priority = s.priority;
  if (sched_setscheduler(0, s.policy | (s.resetOnFork ? SCHED_RESET_ON_FORK : 0), &param) != 0)
    return false;
  return setpriority(PRIO_PROCESS, 0, s.nice) == 0;
}

// The scheduling a program gives its threads.
const Scheduling kProgramThreads[] = {
    {SCHED_FIFO, false, 50, 0},
    {SCHED_RR, true, 5, 0},
    {SCHED_BATCH, false, 0, 3},
    {SCHED_OTHER, false, 0, 7},   // lowered
    {SCHED_OTHER, false, 0, -5},  // raised
};

enum class Privilege { Full, LimitsOnly, None };

// Takes CAP_SYS_NICE from the calling thread (capabilities are per thread; threads it starts
// inherit the rest) and sets the process's real-time and nice limits.
bool Restrict(Privilege privilege) {
  if (privilege == Privilege::Full) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  for (auto& c : caps) c.effective = c.permitted = c.inheritable = c.effective & ~(1u << CAP_SYS_NICE);
  if (syscall(SYS_capset, &header, caps) != 0) return false;
  auto limit = [&](int resource, rlim_t granted) {
    rlimit r{0, 0};
    if (privilege == Privilege::LimitsOnly) {
      if (getrlimit(resource, &r) != 0) return false;
      r.rlim_cur = granted;
      r.rlim_max = std::max(r.rlim_max, granted);
    }
    return setrlimit(resource, &r) == 0;
  };
  return limit(RLIMIT_RTPRIO, 20) && limit(RLIMIT_NICE, 40);  // nice values down to -20
}

std::atomic<int> gCallbacks{0};
void TARNOK_STDCALL CountChunk(uint64_t, uint32_t, uint32_t, uint32_t*) { ++gCallbacks; }

// The guarded exports a program calls, in an order that works on the two boards.
struct Call {
  const char* name;
  std::function<uint32_t()> run;  // the call's status
};
std::vector<Call> Calls() {
  return {
      {"ADC_SetRate", [] { return ADC_SetRate(kStreamBoard, 0, 1000.0); }},
      {"16-bit ADC_GetImmediateScanRaw",
       [] {
         std::vector<uint32_t> rows(64);
         return ADC_GetImmediateScanRaw(kScanBoard, rows.data(), rcNoChange);
       }},
      {"ADC_SetCallback to polling", [] { return ADC_SetCallback(kStreamBoard, 0, ctRaw, nullptr); }},
      {"polling ADC_AcquireStream", [] { return ADC_AcquireStream(kStreamBoard, 0); }},
      {"polling ADC_GetDataRaw",
       [] {
         std::vector<uint32_t> rows(4096);
         for (int i = 0; i < 3; ++i) {
           uint32_t got = 0;
           const uint32_t status = ADC_GetDataRaw(kStreamBoard, 0, 64, &got, rows.data());
           if (status != 0 && status != ERROR_HANDLE_EOF) return status;
         }
         return uint32_t{0};
       }},
      {"polling ADC_AcquireEnd", [] { return ADC_AcquireEnd(kStreamBoard, 0); }},
      {"ADC_SetCallback",
       [] {
         gCallbacks = 0;
         return ADC_SetCallback(kStreamBoard, 0, ctRaw, reinterpret_cast<TPCallbackProc>(&CountChunk));
       }},
      {"callback ADC_AcquireStream",
       [] {
         const uint32_t status = ADC_AcquireStream(kStreamBoard, 0);
         if (status != 0) return status;
         return WaitUntil([] { return gCallbacks > 0; }) ? uint32_t{0} : uint32_t{ERROR_TIMEOUT};
       }},
      {"callback ADC_AcquireEnd", [] { return ADC_AcquireEnd(kStreamBoard, 0); }},
  };
}

void Install() {
  ksim::CardDescription stream = Card(0xC0E8);
  stream.afLevel = 64;
  InstallCards({Card(0x0C40), stream});
  ksim::SetTraceCapacity(0);
  RestartLibrary();
}

// Runs every call on a thread of each scheduling; what went wrong, or nothing.
std::string EveryCallKeepsTheScheduling(Privilege privilege) {
  std::string failures;
  for (const Scheduling& own : kProgramThreads) {
    std::thread program([&] {
      if (!Set(own)) {
        failures += Describe(own) + ": cannot be set up\n";
        return;
      }
      if (!Restrict(privilege)) {
        failures += "cannot drop the privilege\n";
        return;
      }
      const Scheduling before = Of(0);
      if (!(before == own)) failures += Describe(own) + ": set up as " + Describe(before) + "\n";
      for (const Call& call : Calls()) {
        if (const uint32_t status = call.run(); status != 0)
          failures += Describe(own) + ": " + call.name + " returned " + std::to_string(status) + "\n";
        const Scheduling after = Of(0);
        if (!(after == before))
          failures += Describe(own) + ": after " + call.name + ": " + Describe(after) + "\n";
      }
    });
    program.join();
  }
  return failures;
}

// Whether thread `tid` of this process sleeps (here: waits for the mutex).
bool Waiting(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* end = std::strrchr(text, ')');  // after the command name: " S ..."
  return n > 0 && end != nullptr && end[1] == ' ' && end[2] == 'S';
}

bool HasSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// What a guarded operation gives a thread while it runs: a real-time class at time-critical
// priority or above; a thread already there is left as it is.
std::string GuardedOperationsRaiseButNeverLower(Privilege privilege) {
  struct Case {
    Scheduling own;
    bool raised;  // with the privilege to raise: moved to the time-critical class
  };
  const Case cases[] = {
      {{SCHED_FIFO, false, 50, 0}, false}, {{SCHED_FIFO, false, 99, 0}, false},
      {{SCHED_RR, false, 15, 0}, false},   {{SCHED_RR, false, 20, 0}, false},
      {{SCHED_FIFO, false, 5, 0}, true},   {{SCHED_OTHER, false, 0, 7}, true},
      {{SCHED_BATCH, false, 0, 0}, true},
  };
  std::string failures;
  const HANDLE mutex = Dev[kStreamBoard].SequencerAcq[0].hThreadingMutex;
  for (const Case& c : cases) {
    // The mutex is held here, so the program's call stops inside its guarded operation.
    WaitForSingleObject(mutex, INFINITE);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread program([&] {
      if (!Set(c.own) || !Restrict(privilege)) {
        failures += Describe(c.own) + ": cannot be set up: " + std::strerror(errno) + "\n";
        tid = -1;
        done = true;
        return;
      }
      tid = gettid();
      ADC_SetRate(kStreamBoard, 0, 1000.0);
      done = true;
    });
    WaitUntil([&] { return tid != 0; });
    Scheduling during = c.own;
    // Raised before it waits: seen while it waits for the mutex.
    if (tid > 0) {
      WaitUntil([&] { return Waiting(tid); });
      during = Of(tid);
    }
    ReleaseMutex(mutex);
    program.join();
    if (tid <= 0) continue;
    const bool realtime = during.policy == SCHED_FIFO || during.policy == SCHED_RR;
    const bool ok = c.raised && privilege != Privilege::None
                        ? realtime && during.priority >= 15
                        : during == c.own;
    if (!ok) failures += Describe(c.own) + ": during the call " + Describe(during) + "\n";
  }
  return failures;
}

bool MayRaiseThreads() {
  bool may = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    may = setpriority(PRIO_PROCESS, 0, -20) == 0 && sched_setscheduler(0, SCHED_RR, &param) == 0 &&
          HasSysNice();
  });
  probe.join();
  return may;
}

// Whether the limits that Restrict(Privilege::LimitsOnly) sets can be had.
bool MayRaiseLimits() {
  rlimit rtprio{}, nice{};
  if (getrlimit(RLIMIT_RTPRIO, &rtprio) != 0 || getrlimit(RLIMIT_NICE, &nice) != 0) return false;
  if (rtprio.rlim_max >= 20 && nice.rlim_max >= 40) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_SYS_RESOURCE / 32].effective & (1u << (CAP_SYS_RESOURCE % 32))) != 0;
}

// In a child process: the program's threads are set up with the privilege this test has, which
// they drop before the calls.
[[noreturn]] void RunRestricted(Privilege privilege) {
  Install();
  std::string failures = EveryCallKeepsTheScheduling(privilege);
  failures += GuardedOperationsRaiseButNeverLower(privilege);
  ADC_AcquireEnd(kStreamBoard, 0);
  UnloadLibraryState();
  std::fputs(failures.c_str(), stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

class SchedulingTest : public ::testing::TestWithParam<Privilege> {};

TEST_P(SchedulingTest, AProgramThreadKeepsItsSchedulingAcrossGuardedExports) {
  if (!MayRaiseThreads())
    GTEST_SKIP() << "this process cannot set up real-time program threads (needs CAP_SYS_NICE)";
  if (GetParam() == Privilege::LimitsOnly && !MayRaiseLimits())
    GTEST_SKIP() << "this process can neither raise its hard real-time and nice limits "
                    "(no CAP_SYS_RESOURCE) nor has them raised already";
  // The child builds its own machine: no pacing thread of another test's may be left behind,
  // as no thread survives the fork.
  UnloadLibraryState();
  ksim::ClearMachine();
  EXPECT_EXIT(RunRestricted(GetParam()), testing::ExitedWithCode(0), "^$");
}

std::string PrivilegeName(const testing::TestParamInfo<Privilege>& param) {
  switch (param.param) {
    case Privilege::Full: return "MayRaise";
    case Privilege::LimitsOnly: return "WithLimitsOnly";
    default: return "Unprivileged";
  }
}

INSTANTIATE_TEST_SUITE_P(Privileges, SchedulingTest,
                         testing::Values(Privilege::Full, Privilege::LimitsOnly, Privilege::None),
                         PrivilegeName);

}  // namespace
