// Cost of one register access through the whole stack on a simulated card. The flash
// writer makes about 100,000 of them per card write, between pauses of 4 to 8 us, so the
// stack's own cost should stay well under a microsecond.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "kestrin-sim/control.h"

namespace {

using InFn32 = uint32_t (*)(uint64_t, uint32_t);
using OutFn32 = uint32_t (*)(uint64_t, uint32_t, uint32_t);

constexpr uint32_t kFlashAddress = 0x70;  // the register the flash writer writes most
constexpr uint32_t kScratch = 0x100;      // a plain register

struct Library {
  InFn32 In32 = nullptr;
  OutFn32 Out32 = nullptr;
};

// One card, loaded once for every benchmark. Tracing is off: it is the simulator's test aid,
// not part of the stack.
const Library& Loaded() {
  static const Library library = [] {
    bench::InstallCards({0x0C40});
    void* handle = bench::LoadTarnok();
    Library l;
    l.In32 = bench::Symbol<InFn32>(handle, "PIO_In32");
    l.Out32 = bench::Symbol<OutFn32>(handle, "PIO_Out32");
    return l;
  }();
  return library;
}

void BM_PIO_In32(benchmark::State& state) {
  const Library& library = Loaded();
  for (auto _ : state) benchmark::DoNotOptimize(library.In32(0, kScratch));
}
BENCHMARK(BM_PIO_In32);

void BM_PIO_Out32(benchmark::State& state) {
  const Library& library = Loaded();
  uint32_t address = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.Out32(0, kFlashAddress, address));
    address = (address + 1) & 0x7FFF;
  }
}
BENCHMARK(BM_PIO_Out32);

// The same with the simulator's trace on, as the tests run it.
void BM_PIO_In32_Traced(benchmark::State& state) {
  const Library& library = Loaded();
  ksim::SetTraceCapacity(65536);
  for (auto _ : state) benchmark::DoNotOptimize(library.In32(0, kScratch));
  ksim::SetTraceCapacity(0);
}
BENCHMARK(BM_PIO_In32_Traced);

}  // namespace

BENCHMARK_MAIN();
