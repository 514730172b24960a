// The card under an address-space limit, in a process of its own: a card that cannot get the
// memory for its FIFO drops the rows it makes and counts them as overflow, and its pacing
// thread never ends the process.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory takes more address space than any limit leaves.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kDivisor = 0x10, kStartStop = 0x38, kIrqEnable = 0x40;
constexpr uint32_t kScanChannelZero = 0x10000 | 0x20000 | 0x20 | 0x800;  // go, continuous
constexpr size_t kFifoBytes = size_t{4} << 24;                            // 16 M rows

// The process's address space in use (VmSize), in bytes.
size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Whether a mapping of the FIFO's size is refused now.
bool FifoSizeRefused() {
  void* p = mmap(nullptr, kFifoBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return true;
  munmap(p, kFifoBytes);
  return false;
}

// Limits the address space to `inUse` and 32 MB more; false when it cannot.
bool LimitAddressSpace(size_t inUse) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = inUse + (size_t{32} << 20);
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Whether the system enforces the limit, tried in a child process (qemu's user emulation
// takes the limit without enforcing it). The child makes system calls only.
bool AddressSpaceLimitEnforced() {
  const size_t inUse = AddressSpaceInUse();
  const pid_t child = fork();
  if (child == 0) _exit(LimitAddressSpace(inUse) && FifoSizeRefused() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A scan at 1 M rows/s into a FIFO of 64 MB that the limit leaves no room for, with the
// almost-full interrupt on, so that the pacing thread makes the rows. Exit status 0: the rows
// were counted as overflow and the card scans on.
[[noreturn]] void ScanUnderAddressSpaceLimit() {
  CardDescription card = TestCard();
  card.baseClock = 10'000'000;
  card.fifoCapacity = static_cast<uint32_t>(kFifoBytes / 4);
  card.afLevel = 256;
  InstallMachine(Machine({card}));
  File file = OpenCard(0);
  PortOut(*file, kIrqEnable, 4, kIrqFifoAlmostFull);
  PortOut(*file, kDivisor, 4, 10);
  if (!LimitAddressSpace(AddressSpaceInUse())) std::exit(2);
  if (!FifoSizeRefused()) {
    std::fprintf(stderr, "the address-space limit is not enforced\n");
    std::exit(3);
  }
  PortOut(*file, kStartStop, 4, kScanChannelZero);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
  while (FifoOverflowCount(0, 0) == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool counted = FifoOverflowCount(0, 0) > 0;
  const bool scanning = Scanning(0, 0);
  std::fprintf(stderr, "overflow counted %d, scanning %d\n", counted, scanning);
  std::exit(counted && scanning ? 0 : 1);
}

TEST(MemoryPressureTest, ACardWithoutMemoryForItsRowsCountsThemAsOverflow) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  if (!AddressSpaceLimitEnforced()) GTEST_SKIP() << "the address-space limit is not enforced here";
  EXPECT_EXIT(ScanUnderAddressSpaceLimit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace simtest
