// Block and stream acquisition through the loaded libTarnok.so on a simulated card.
//
//   BM_SustainedStream  the highest row rate (smallest divisor at the 10 MHz base clock) that
//                       streams with no FIFO overflow and a gap-free sequence count, per mode
//                       (polling raw/volts, callback raw/volts) and almost-full level; the
//                       figure is its ratio to the card's top rate, 10 M rows/s.
//   BM_DefaultCardTopRate  the same for the default card (4096-row FIFO, level 256), polling
//                       and callbacks: on the machine as it is (second argument 0), and beside
//                       one CPU-bound process, with this process and that one pinned to the
//                       same two cores (1): what the acquire thread's time-critical priority
//                       keeps whole when something else wants the CPU.
//   BM_CpuPerRow        CPU time of the library's threads per row at 1 M rows/s, with the thread
//                       priorities applied and only recorded, and the ratio of the two: with
//                       the threads where the scheduler puts them (one_cpu:0) and all on one
//                       CPU (one_cpu:1), the library's own work without cross-CPU wake-ups.
//   BM_MemoryHeld       chunk records (and their bytes) a steady stream holds.
//   BM_StartToFirstChunk, BM_AcquireEndLatency  against the conversion time of one chunk and
//                       one register round trip measured in the same run.
//
// Each stream trial lasts TARNOK_BENCH_STREAM_SECONDS (default 0.05, so the CI smoke run stays
// short); the real measurement uses 10.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "Tarnok.h"
#include "bench_support.h"
#include "kestrin-sim/control.h"
#include "platform/device_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTopRate = 10e6;  // rows/s: 10 MHz, divisor 1
constexpr uint32_t kBaseClock = 10'000'000;
constexpr uint32_t kFifoRows = 1 << 16;
constexpr uint32_t kDefaultLevel = 256, kLargeLevel = 8192;
const ksim::CardDescription kDefaultCard{};  // 4096-row FIFO, level 256

double StreamSeconds() {
  const char* text = std::getenv("TARNOK_BENCH_STREAM_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0 ? seconds : 0.05;
}

// One load of the library on a fresh machine with one acquiring card.
class Library {
 public:
  Library(uint32_t level, bool manualClock = false, uint32_t fifoRows = kFifoRows) {
    ksim::MachineDescription machine;
    ksim::CardDescription card;
    card.deviceId = 0xC0E8;
    card.baseClock = kBaseClock;
    card.fifoCapacity = fifoRows;
    card.afLevel = level;
    card.sources[0][0] = ksim::SignalSource::Constant(1.25);
    machine.cards.push_back(card);
    bench::InstallUntraced(machine);
    ksim::UseManualClock(manualClock);
    ksim::PokeRegister(0, 0x38, 4, 0x800);  // single-ended: channel 0 alone
    ksim::PokeRegister(0, 0x18, 4, 1);      // +-5 V
    handle_ = bench::LoadTarnok();
    Stream = Get<decltype(Stream)>("ADC_AcquireStream");
    End = Get<decltype(End)>("ADC_AcquireEnd");
    SetCallback = Get<decltype(SetCallback)>("ADC_SetCallback");
    GetDataRaw = Get<decltype(GetDataRaw)>("ADC_GetDataRaw");
    GetDataV = Get<decltype(GetDataV)>("ADC_GetDataV");
    In32 = Get<decltype(In32)>("PIO_In32");
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  uint32_t (*Stream)(uint64_t, uint32_t) = nullptr;
  uint32_t (*End)(uint64_t, uint32_t) = nullptr;
  uint32_t (*SetCallback)(uint64_t, uint32_t, uint32_t, TPCallbackProc) = nullptr;
  uint32_t (*GetDataRaw)(uint64_t, uint32_t, uint32_t, uint32_t*, uint32_t*) = nullptr;
  uint32_t (*GetDataV)(uint64_t, uint32_t, uint32_t, uint32_t*, double*, uint16_t*,
                       uint16_t*) = nullptr;
  uint32_t (*In32)(uint64_t, uint32_t) = nullptr;

 private:
  template <class Fn>
  Fn Get(const char* name) {
    return bench::Symbol<Fn>(handle_, name);
  }
  void* handle_ = nullptr;
};

// Continuity of what arrives: the sequence count (row bits 24-30, status bits 8-14).
struct Sequence {
  std::atomic<uint64_t> rows{0};
  std::atomic<bool> gap{false};
  int next = -1;
  void Take(uint32_t seq) {
    if (next >= 0 && static_cast<int>(seq) != next) gap = true;
    next = static_cast<int>((seq + 1) & 0x7F);
  }
};
Sequence* gSequence = nullptr;

void TARNOK_STDCALL OnRaw(uint64_t, uint32_t, uint32_t n, uint32_t* rows) {
  for (uint32_t i = 0; i < n; ++i) gSequence->Take(rows[i] >> 24 & 0x7F);
  gSequence->rows += n;
}
void TARNOK_STDCALL OnVolts(uint64_t, uint32_t, uint32_t n, double*, uint16_t* status, uint16_t*) {
  for (uint32_t i = 0; i < n; ++i) gSequence->Take(status[i] >> 8 & 0x7F);
  gSequence->rows += n;
}

enum Mode { kPollRaw, kPollV, kCallbackRaw, kCallbackV };
const char* const kModeNames[] = {"polling ADC_GetDataRaw", "polling ADC_GetDataV",
                                  "callback ctRaw", "callback ctV"};

// One stream at BaseClock / divisor: true when it ran the whole time, lost no row and
// delivered them gap-free. A trial that has lost ends at once.
bool StreamTrial(Mode mode, uint32_t level, uint32_t divisor, double seconds,
                 uint32_t fifoRows = kFifoRows) {
  Library lib(level, false, fifoRows);
  ksim::PokeRegister(0, 0x10, 4, divisor);
  Sequence sequence;
  gSequence = &sequence;
  if (mode == kCallbackRaw)
    lib.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&OnRaw));
  if (mode == kCallbackV)
    lib.SetCallback(0, 0, TARNOK_CT_V, reinterpret_cast<TPCallbackProc>(&OnVolts));
  if (lib.Stream(0, 0) != 0) return false;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<uint32_t> raw(1 << 16);
  std::vector<double> volts(1 << 16);
  std::vector<uint16_t> status(1 << 16), stamps(1 << 16);
  auto nextLook = Clock::now();
  // The acquire thread starts the card a little after the start returns: a card that does not
  // scan yet has not stopped.
  bool seenScanning = false;
  while (Clock::now() < end) {
    if (Clock::now() >= nextLook) {
      const bool scanning = ksim::Scanning(0, 0);
      seenScanning = seenScanning || scanning;
      if (sequence.gap || ksim::FifoOverflowCount(0, 0) != 0 || (seenScanning && !scanning))
        break;
      nextLook += std::chrono::milliseconds(20);
    }
    uint32_t got = 0;
    if (mode == kPollRaw) {
      lib.GetDataRaw(0, 0, static_cast<uint32_t>(raw.size()), &got, raw.data());
      for (uint32_t i = 0; i < got; ++i) sequence.Take(raw[i] >> 24 & 0x7F);
    } else if (mode == kPollV) {
      lib.GetDataV(0, 0, static_cast<uint32_t>(volts.size()), &got, volts.data(), status.data(),
                   stamps.data());
      for (uint32_t i = 0; i < got; ++i) sequence.Take(status[i] >> 8 & 0x7F);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sequence.rows += got;
    if (got == 0 && mode <= kPollV) std::this_thread::yield();
  }
  // Still scanning: the acquisition did not end by itself (memory bound, failed read).
  const bool running = ksim::Scanning(0, 0) && Clock::now() >= end;
  lib.End(0, 0);
  const bool ok = running && ksim::FifoOverflowCount(0, 0) == 0 && !sequence.gap &&
                  sequence.rows.load() > 0;
  return ok;
}

// The fastest rate that passes, trying divisors from the top rate down.
double TopRate(Mode mode, uint32_t level, uint32_t fifoRows, double seconds) {
  static constexpr uint32_t kDivisors[] = {1, 2, 3, 4, 5, 8, 10, 20, 50, 100, 1000};
  for (uint32_t divisor : kDivisors) {
    if (StreamTrial(mode, level, divisor, seconds, fifoRows))
      return kBaseClock / static_cast<double>(divisor);
  }
  return 0;
}

void ReportTopRate(benchmark::State& state, Mode mode, uint32_t level, double rate,
                   double seconds, const char* beside = "") {
  state.SetLabel(std::string(kModeNames[mode]) + ", level " + std::to_string(level) + beside);
  state.counters["rows_per_s"] = rate;
  state.counters["ratio_to_10M"] = rate / kTopRate;
  state.counters["trial_s"] = seconds;
}

void BM_SustainedStream(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto level = static_cast<uint32_t>(state.range(1));
  const double seconds = StreamSeconds();
  double rate = 0;
  for (auto _ : state) rate = TopRate(mode, level, kFifoRows, seconds);
  ReportTopRate(state, mode, level, rate, seconds);
}
BENCHMARK(BM_SustainedStream)
    ->ArgsProduct({{kPollRaw, kPollV, kCallbackRaw, kCallbackV}, {kDefaultLevel, kLargeLevel}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first two cores this process may run on (one when it has only one).
cpu_set_t TwoCores() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return two;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return two;
}

// A process that only burns CPU on the given cores, killed when this goes out of scope; this
// thread (and the threads it starts meanwhile) is pinned to the same cores.
class BusyNeighbour {
 public:
  explicit BusyNeighbour(const cpu_set_t& cores) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    sched_setaffinity(0, sizeof cores, &cores);
    child_ = fork();
    if (child_ == 0) {
      for (;;) {
        // The child only spins: nothing else is safe in the fork of a threaded process.
        asm volatile("" ::: "memory");
      }
    }
  }
  ~BusyNeighbour() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
  BusyNeighbour(const BusyNeighbour&) = delete;
  BusyNeighbour& operator=(const BusyNeighbour&) = delete;
  bool Running() const { return child_ > 0; }

 private:
  cpu_set_t saved_{};
  pid_t child_ = -1;
};

// The default card's top rate: alone (second argument 0), and beside a busy process on the
// same two cores (1).
void BM_DefaultCardTopRate(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const bool besideBusy = state.range(1) != 0;
  const double seconds = StreamSeconds();
  double rate = 0;
  for (auto _ : state) {
    std::optional<BusyNeighbour> neighbour;
    if (besideBusy && !neighbour.emplace(TwoCores()).Running()) {
      state.SkipWithError("cannot start the busy process");
      return;
    }
    rate = TopRate(mode, kDefaultCard.afLevel, kDefaultCard.fifoCapacity, seconds);
  }
  ReportTopRate(state, mode, kDefaultCard.afLevel, rate, seconds,
                besideBusy ? ", beside a busy process on the same two cores" : "");
}
BENCHMARK(BM_DefaultCardTopRate)
    ->ArgsProduct({{kPollRaw, kCallbackRaw}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One callback stream at 1 M rows/s on the manual clock, advanced by this thread every
// millisecond: the card's work runs here, so the rest of the process's CPU time is the
// library's threads (acquire, fill and callback thread). CPU nanoseconds per row.
double CpuPerRowTrial(double seconds, benchmark::State& state) {
  Library lib(kDefaultLevel, true);
  ksim::PokeRegister(0, 0x10, 4, 10);  // 1 M rows/s
  Sequence sequence;
  gSequence = &sequence;
  lib.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&OnRaw));
  lib.Stream(0, 0);
  const double cpu0 = ProcessCpuSeconds(), self0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    ksim::AdvanceClock(1'000'000);
  }
  const double library = (ProcessCpuSeconds() - cpu0) - (ThreadCpuSeconds() - self0);
  lib.End(0, 0);
  const double rows = static_cast<double>(sequence.rows.load());
  if (sequence.gap) state.counters["gap"] = 1;
  return rows > 0 ? library / rows * 1e9 : 0;
}

// CPU per row with the thread priorities applied to the scheduler, and with them only
// recorded (the platform's measuring switch), in trials that take turns; the best trial of
// each, and their ratio: what applying the priorities costs, whatever else loads the machine.
// Argument 0: the threads run where the scheduler puts them. A real-time acquire thread runs
// at once on a CPU of its own, so each chunk costs wake-ups from one CPU to another that the
// normal class, running the threads one after the other on one CPU, mostly spares; on a
// virtual machine such a wake-up costs tens of microseconds. Argument 1: every thread of the
// trial on the CPU this one runs on, so that the figures hold the library's own work alone.
void BM_CpuPerRow(benchmark::State& state) {
  const double seconds = StreamSeconds();
  const bool oneCpu = state.range(0) != 0;
  cpu_set_t before;
  CPU_ZERO(&before);
  const bool pinned = oneCpu && sched_getaffinity(0, sizeof before, &before) == 0 && [] {
    const int cpu = sched_getcpu();
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;  // inherited by the trial's threads
  }();
  if (oneCpu && !pinned) {
    state.SkipWithError("cannot keep the threads on one CPU");
    return;
  }
  constexpr int kRounds = 3;
  double applied = 0, recorded = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (const bool recordOnly : {false, true}) {
        PlatRecordPrioritiesOnly(recordOnly ? 1 : 0);
        const double ns = CpuPerRowTrial(seconds, state);
        double& best = recordOnly ? recorded : applied;
        if (ns > 0 && (best == 0 || ns < best)) best = ns;
      }
    }
    PlatRecordPrioritiesOnly(0);
  }
  if (pinned) sched_setaffinity(0, sizeof before, &before);
  state.counters["cpu_ns_per_row"] = applied;
  state.counters["cpu_ns_per_row_recorded_only"] = recorded;
  state.counters["ratio_applied_to_recorded"] = recorded > 0 ? applied / recorded : 0;
}
BENCHMARK(BM_CpuPerRow)
    ->ArgName("one_cpu")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Records held by a steady callback stream at 1 M rows/s: each holds one event, so the open
// handles count them.
void BM_MemoryHeld(benchmark::State& state) {
  const double seconds = StreamSeconds();
  uint32_t records = 0;
  for (auto _ : state) {
    Library lib(kDefaultLevel);
    ksim::PokeRegister(0, 0x10, 4, 10);
    Sequence sequence;
    gSequence = &sequence;
    lib.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&OnRaw));
    const uint32_t before = PlatOpenHandleCount();
    lib.Stream(0, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Beside the records: the empty, pending and data pools' mutexes, the semaphore and the
    // fill event.
    const uint32_t during = PlatOpenHandleCount();
    records = during > before + 5 ? during - before - 5 : 0;
    lib.End(0, 0);
  }
  state.counters["records"] = records;
  state.counters["bytes_held"] = records * (kDefaultLevel * 8.0);
  state.counters["bytes_per_row_s"] = records * (kDefaultLevel * 8.0) / 1e6;
}
BENCHMARK(BM_MemoryHeld)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<bool> gFirstChunk{false};
void TARNOK_STDCALL OnFirst(uint64_t, uint32_t, uint32_t, uint32_t*) { gFirstChunk = true; }

// From ADC_AcquireStream to the first chunk at the callback, against the time the card needs
// to convert that chunk (512 rows at 1 M rows/s: 512 us).
void BM_StartToFirstChunk(benchmark::State& state) {
  Library lib(kDefaultLevel);
  ksim::PokeRegister(0, 0x10, 4, 10);
  lib.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&OnFirst));
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    gFirstChunk = false;
    const auto start = Clock::now();
    lib.Stream(0, 0);
    while (!gFirstChunk.load()) std::this_thread::yield();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++n;
    state.PauseTiming();
    lib.End(0, 0);
    state.ResumeTiming();
  }
  const double chunkTime = 2.0 * kDefaultLevel / 1e6;
  state.counters["latency_us"] = total / n * 1e6;
  state.counters["ratio_to_chunk_time"] = total / n / chunkTime;
}
BENCHMARK(BM_StartToFirstChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ADC_AcquireEnd of a running stream, against one register round trip.
void BM_AcquireEndLatency(benchmark::State& state) {
  Library lib(kDefaultLevel);
  ksim::PokeRegister(0, 0x10, 4, 10);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lib.Stream(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    const auto start = Clock::now();
    lib.End(0, 0);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++n;
  }
  const double roundTrip = bench::SecondsPerAccess(lib.In32, 0, 1000);
  state.counters["latency_us"] = total / n * 1e6;
  state.counters["ratio_to_register_round_trip"] = total / n / roundTrip;
}
BENCHMARK(BM_AcquireEndLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
