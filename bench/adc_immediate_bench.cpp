// Immediate scans through the loaded libTarnok.so on simulated cards, each reported against
// its anchor measured in the same run:
// - the 32-bit path paces 16 conversions 28 us apart, so its floor is 16 x 28 us = 448 us;
//   "xFloor" is the time of one scan in units of that floor (aim: at most 1.1);
// - the 16-bit path makes 62 register accesses back to back; "xAccess" is the time of one
//   scan in units of one register access (PIO_In32) of the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "bench_support.h"

namespace {

using ScanRawFn = uint32_t (*)(uint64_t, uint32_t*, uint32_t);
using SetDifferentialFn = uint32_t (*)(uint64_t, uint32_t);

constexpr uint64_t kBoard16 = 0, kBoard32 = 1;
constexpr double kFloor32 = 16 * 28e-6;  // seconds

struct Library {
  ScanRawFn ScanRaw = nullptr;
  bench::In32Fn In32 = nullptr;
};

const Library& Loaded() {
  static const Library library = [] {
    bench::InstallCards({0x0C40, 0xC0E8});  // kBoard16, kBoard32
    void* handle = bench::LoadTarnok();
    Library l;
    l.ScanRaw = bench::Symbol<ScanRawFn>(handle, "ADC_GetImmediateScanRaw");
    l.In32 = bench::Symbol<bench::In32Fn>(handle, "PIO_In32");
    const auto setDifferential = bench::Symbol<SetDifferentialFn>(handle, "ADC_SetDifferential");
    // Single-ended: 8 conversions per sequencer, 16 in all.
    if (setDifferential(kBoard16, 0) != 0 || setDifferential(kBoard32, 0) != 0) std::exit(1);
    return l;
  }();
  return library;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  const double perAccess = bench::SecondsPerAccess(library.In32, kBoard16, 20000);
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
