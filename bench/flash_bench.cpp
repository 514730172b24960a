// A whole-area read and a whole-area write of one simulated card's flash, as the flash
// writer does them: its flash access layer over the loaded libTarnok.so, the platform and
// the simulated driver. Each reports its time as a ratio to the protocol's own floor, the
// pauses it must wait anyway (4 us per read, 8 us per programmed byte, 600 ms for the erase).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "FlashAccess.h"
#include "TarnokImports.h"
#include "kestrin-sim/control.h"

namespace {

constexpr double kReadMicros = 4.0, kProgramMicros = 8.0, kEraseMicros = 600e3;
// A write reads the upper half before the erase and both halves back after programming.
constexpr double kWriteReads = 3.0 * FlashAreaSize;
constexpr double kWritePrograms = 2.0 * FlashAreaSize;

bool Ready() {
  if (BRD_GetHighestBoardIndex() != 0 && BRD_GetHighestBoardIndex() != 1) {
    std::fprintf(stderr, "flash bench: no simulated card (KESTRIN_MACHINE=%s)\n",
                 std::getenv(ksim::kMachineEnv));
    return false;
  }
  ksim::SetTraceCapacity(0);  // the simulator's test aid, not part of the stack
  EraseArmed.assign(1, false);
  return true;
}

template <class F>
void Run(benchmark::State& state, double floorMicros, F&& once) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t status = once();
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                 .count();
    if (status != 0) state.SkipWithError("the flash call failed");
  }
  state.counters["floor_ms"] = floorMicros / 1e3;
  state.counters["ratio_to_floor"] = total / double(state.iterations()) / floorMicros;
}

void BM_FlashReadWholeArea(benchmark::State& state) {
  if (!Ready()) return state.SkipWithError("no card");
  TFlashBuf buf;
  Run(state, FlashAreaSize * kReadMicros, [&] { return ReadFlash(buf, 0); });
}
BENCHMARK(BM_FlashReadWholeArea)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FlashWriteWholeArea(benchmark::State& state) {
  if (!Ready()) return state.SkipWithError("no card");
  TFlashBuf image;
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  Run(state, kEraseMicros + kWritePrograms * kProgramMicros + kWriteReads * kReadMicros, [&] {
    ArmFlashErase(0);
    return WriteFlash(image, 0);
  });
}
BENCHMARK(BM_FlashWriteWholeArea)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // The library finds its cards when it is loaded: without a machine, start again on one.
  if (std::getenv(ksim::kMachineEnv) == nullptr) {
    setenv(ksim::kMachineEnv, FLASH_BENCH_MACHINE, 1);
    execv("/proc/self/exe", argv);
    std::perror("flash bench: cannot restart itself");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
