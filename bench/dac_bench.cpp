// Cost of driving one analog output in volts through the whole stack (the export of the
// loaded libTarnok.so: range lookup, conversion, command word, request, platform, simulated
// driver and DAC), as a ratio to one bare PIO_Out32 of a command word to the same register.
// Both are timed in turns within every iteration, so a noisy machine moves both alike.
// The aim is a ratio within 1.2: the conversion should cost little beside the request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_support.h"

namespace {

using OutFn32 = uint32_t (*)(uint64_t, uint32_t, uint32_t);
using OutputVFn = uint32_t (*)(uint64_t, uint32_t, double);

constexpr uint32_t kDacOffset = 0x04;
constexpr uint32_t kOutput = 1;

struct Library {
  OutFn32 Out32 = nullptr;
  OutputVFn OutputV = nullptr;
};

// One LTC2664 card, loaded once. Tracing is off: it is the simulator's test aid, not part of
// the stack.
const Library& Loaded() {
  static const Library library = [] {
    bench::InstallCards({0xC0E8});
    void* handle = bench::LoadTarnok();
    Library l;
    l.Out32 = bench::Symbol<OutFn32>(handle, "PIO_Out32");
    l.OutputV = bench::Symbol<OutputVFn>(handle, "DAC_OutputV");
    return l;
  }();
  return library;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each iteration makes state.range(0) calls of each kind, in two turns; its (manual) time is
// that of the DAC_OutputV turn. The counters give one call of each and their ratio.
void BM_DAC_OutputV(benchmark::State& state) {
  const Library& library = Loaded();
  const auto batch = static_cast<size_t>(state.range(0));
  // Volts across -10 to +10 V (the range of an output never set) and command words.
  std::vector<double> volts(batch);
  std::vector<uint32_t> words(batch);
  for (size_t i = 0; i < batch; ++i) {
    volts[i] = -9.5 + 19.0 * static_cast<double>(i) / static_cast<double>(batch);
    words[i] = 3u << 20 | kOutput << 16 | static_cast<uint32_t>((0x100 * i) & 0xFFFF);
  }
  double outputVSeconds = 0, out32Seconds = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const uint32_t word : words) failed |= library.Out32(0, kDacOffset, word) != 0;
    const auto middle = std::chrono::steady_clock::now();
    for (const double v : volts) failed |= library.OutputV(0, kOutput, v) != 0;
    const auto end = std::chrono::steady_clock::now();
    out32Seconds += Seconds(middle - start);
    outputVSeconds += Seconds(end - middle);
    state.SetIterationTime(Seconds(end - middle));
  }
  if (failed) state.SkipWithError("a call failed");
  const double calls = static_cast<double>(state.iterations() * state.range(0));
  state.counters["ns_PIO_Out32"] = out32Seconds / calls * 1e9;
  state.counters["ns_DAC_OutputV"] = outputVSeconds / calls * 1e9;
  state.counters["ratio_to_PIO_Out32"] = outputVSeconds / out32Seconds;
}
BENCHMARK(BM_DAC_OutputV)->Arg(64)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
