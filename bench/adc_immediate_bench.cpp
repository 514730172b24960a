// Immediate scans through the loaded libTarnok.so on simulated cards, each reported against
// its anchor measured in the same run:
// - the 32-bit path paces 16 conversions 28 us apart, so its floor is 16 x 28 us = 448 us;
//   "xFloor" is the time of one scan in units of that floor (aim: at most 1.1);
// - the 16-bit path makes 62 register accesses back to back; "xAccess" is the time of one
//   scan in units of one register access (PIO_In32) of the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kestrin-sim/control.h"

namespace {

using ScanRawFn = uint32_t (*)(uint64_t, uint32_t*, uint32_t);
using InFn32 = uint32_t (*)(uint64_t, uint32_t);
using SetDifferentialFn = uint32_t (*)(uint64_t, uint32_t);

constexpr uint64_t kBoard16 = 0, kBoard32 = 1;
constexpr uint32_t kScratch = 0x100;
constexpr double kFloor32 = 16 * 28e-6;  // seconds

struct Library {
  ScanRawFn ScanRaw = nullptr;
  InFn32 In32 = nullptr;
};

const Library& Loaded() {
  static const Library library = [] {
    ksim::MachineDescription machine;
    ksim::CardDescription ruvo, zulen;
    ruvo.deviceId = 0x0C40;
    zulen.deviceId = 0xC0E8;
    machine.cards = {ruvo, zulen};
    ksim::InstallMachine(machine);
    ksim::SetTraceCapacity(0);
    void* handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", TARNOK_LIBRARY_PATH, dlerror());
      std::exit(1);
    }
    Library l;
    l.ScanRaw = reinterpret_cast<ScanRawFn>(dlsym(handle, "ADC_GetImmediateScanRaw"));
    l.In32 = reinterpret_cast<InFn32>(dlsym(handle, "PIO_In32"));
    const auto setDifferential =
        reinterpret_cast<SetDifferentialFn>(dlsym(handle, "ADC_SetDifferential"));
    if (l.ScanRaw == nullptr || l.In32 == nullptr || setDifferential == nullptr) std::exit(1);
    // Single-ended: 8 conversions per sequencer, 16 in all.
    if (setDifferential(kBoard16, 0) != 0 || setDifferential(kBoard32, 0) != 0) std::exit(1);
    return l;
  }();
  return library;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per register read, over enough reads to be steady.
double SecondsPerAccess(const Library& library) {
  constexpr int kReads = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(library.In32(kBoard16, kScratch));
  return Seconds(Clock::now() - start) / kReads;
}

void BM_ImmediateScan32(benchmark::State& state) {
  const Library& library = Loaded();
  uint32_t rows[16];
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (library.ScanRaw(kBoard32, rows, 1) != 0) state.SkipWithError("scan failed");
    spent += Clock::now() - start;
  }
  const double perScan = Seconds(spent) / static_cast<double>(state.iterations());
  state.counters["xFloor"] = perScan / kFloor32;
}
BENCHMARK(BM_ImmediateScan32)->Unit(benchmark::kMicrosecond);

void BM_ImmediateScan16(benchmark::State& state) {
  const Library& library = Loaded();
  const double perAccess = SecondsPerAccess(library);
  uint32_t rows[16];
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (library.ScanRaw(kBoard16, rows, 1) != 0) state.SkipWithError("scan failed");
    spent += Clock::now() - start;
  }
  const double perScan = Seconds(spent) / static_cast<double>(state.iterations());
  state.counters["xAccess"] = perScan / perAccess;
  state.counters["access_ns"] = perAccess * 1e9;
}
BENCHMARK(BM_ImmediateScan16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
