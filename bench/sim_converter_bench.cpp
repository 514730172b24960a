// The simulated converter on its own, without the library: how fast it makes continuous rows
// (it must never be what limits a stream: goal 50 M rows/s on one core), and a DMA ping-pong
// stream through the platform's device calls, four reads in flight as the acquisition keeps
// them, against the card's top rate of 10 M rows/s.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t kGo = 0x10000, kBit17 = 0x20000, kContinuous = 0x20, kSingleEnded = 0x800;
constexpr uint32_t kDivisor = 0x10, kRange = 0x18, kData = 0x30, kStartStop = 0x38;
constexpr double kGeneratorGoal = 50e6;  // rows / s
constexpr double kCardTopRate = 10e6;    // rows / s: BaseClock 10 MHz, divisor 1

// An open card of the installed machine, driven through the platform as the library does.
class Card {
 public:
  Card() {
    const std::u16string path = ksim::CardPath(0);
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) std::abort();
  }
  ~Card() { CloseHandle(handle_); }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  HANDLE Handle() const { return handle_; }

  void Out(uint32_t addr, uint32_t value) {
    uint8_t op[8] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), ksim::pofRelative, 4};
    std::memcpy(op + 4, &value, 4);
    Sync(ksim::IOCTL_PORT_OUT, op, sizeof op, op, sizeof op);
  }
  void Dma(uint8_t control) { Sync(ksim::IOCTL_DMA_PIONG_CONTROL, &control, 1, nullptr, 0); }

 private:
  void Sync(uint32_t code, void* in, DWORD inLen, void* out, DWORD outLen) {
    OVERLAPPED ovl{};
    ovl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    if (!DeviceIoControl(handle_, code, in, inLen, out, outLen, &bytes, &ovl) &&
        GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(handle_, &ovl, &bytes, TRUE);
    CloseHandle(ovl.hEvent);
  }
  HANDLE handle_;
};

void Install(uint32_t baseClock, uint32_t fifoRows) {
  ksim::MachineDescription machine;
  ksim::CardDescription card;
  card.deviceId = 0xC0E8;
  card.baseClock = baseClock;
  card.fifoCapacity = fifoRows;
  machine.cards.push_back(card);
  ksim::InstallMachine(machine);
  ksim::SetTraceCapacity(0);  // the trace is a test aid, not part of the stack
}

// --- the converter alone --------------------------------------------------------------------

// Rows made per iteration: one FIFO full, made by one step of the manual clock at one row per
// ns, then emptied by a write of the data register. Arg: 0 constant inputs single-ended,
// 1 differential pairs, 2 a sine input (every row computed at its own time).
void BM_ScanRows(benchmark::State& state) {
  constexpr uint32_t kRows = 1 << 16;
  Install(1000000000, kRows);
  Card card;
  ksim::UseManualClock(true);
  const auto kind = state.range(0);
  if (kind == 2) ksim::SetSignalSource(0, 0, 3, ksim::SignalSource::Sine(2.0, 1000.0));
  card.Out(kRange, 0x71234570);
  card.Out(kDivisor, 1);
  card.Out(kStartStop, kGo | kBit17 | kContinuous | (kind == 1 ? 0x6000 : kSingleEnded | 0x7000));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ksim::AdvanceClock(kRows);
    card.Out(kData, 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ksim::FifoOverflowCount(0, 0) != 0) state.SkipWithError("rows dropped");
  const double rate = static_cast<double>(state.iterations()) * kRows / seconds;
  state.counters["rows/s"] = rate;
  state.counters["x_goal_50M"] = rate / kGeneratorGoal;
  // Anchor of the same run: copying the same bytes with memcpy.
  std::vector<uint32_t> from(kRows, 0x01020304), to(kRows);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kCopies = 64;
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(to.data(), from.data(), kRows * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  const double copyRate =
      kCopies * kRows / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["x_memcpy"] = rate / copyRate;
  ksim::ClearMachine();
}
BENCHMARK(BM_ScanRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// --- a DMA stream through the simulator ---------------------------------------------------

struct DmaRead {
  explicit DmaRead(uint32_t rows) : buffer(rows) { ovl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~DmaRead() { CloseHandle(ovl.hEvent); }
  void Begin(HANDLE device) {
    ResetEvent(ovl.hEvent);
    DWORD bytes = 0;
    DeviceIoControl(device, ksim::IOCTL_DMA_PIONG_READ, nullptr, 0, buffer.data(),
                    static_cast<DWORD>(buffer.size() * 4), &bytes, &ovl);
  }
  std::vector<uint32_t> buffer;
  OVERLAPPED ovl{};
};

// Wall time, four reads in flight; each iteration waits for the oldest read, checks its rows'
// sequence counts and issues it again. Args: base clock (divisor 1), rows per read (the
// acquisition reads 2 x the almost-full level: 512 at the default level of 256).
void BM_DmaStream(benchmark::State& state) {
  const auto clock = static_cast<uint32_t>(state.range(0));
  const auto rowsPerRead = static_cast<uint32_t>(state.range(1));
  Install(clock, 4096);
  Card card;
  std::array<DmaRead, 4> reads{DmaRead(rowsPerRead), DmaRead(rowsPerRead), DmaRead(rowsPerRead),
                               DmaRead(rowsPerRead)};
  card.Out(kDivisor, 1);
  card.Dma(ksim::kDmaStart);
  for (auto& read : reads) read.Begin(card.Handle());
  card.Out(kStartStop, kGo | kBit17 | kContinuous | kSingleEnded | 0x7000);
  size_t oldest = 0;
  uint32_t nextSeq = 0;
  uint64_t gaps = 0, rows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    DmaRead& read = reads[oldest];
    DWORD bytes = 0;
    if (!GetOverlappedResult(card.Handle(), &read.ovl, &bytes, TRUE)) {
      state.SkipWithError("read failed");
      break;
    }
    for (uint32_t row : read.buffer) {
      const uint32_t seq = ksim::RowSequence(row);
      gaps += seq != nextSeq;
      nextSeq = (seq + 1) & 0x7F;
    }
    rows += read.buffer.size();
    read.Begin(card.Handle());
    oldest = (oldest + 1) % reads.size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  card.Out(kStartStop, kBit17);
  card.Dma(ksim::kDmaStop);
  for (auto& read : reads) {
    DWORD bytes = 0;
    GetOverlappedResult(card.Handle(), &read.ovl, &bytes, TRUE);
  }
  state.counters["rows/s"] = static_cast<double>(rows) / seconds;
  state.counters["x_card_10M"] = static_cast<double>(rows) / seconds / kCardTopRate;
  state.counters["x_demanded"] = static_cast<double>(rows) / seconds / clock;
  state.counters["overflow"] = static_cast<double>(ksim::FifoOverflowCount(0, 0));
  state.counters["gaps"] = static_cast<double>(gaps);
  ksim::ClearMachine();
}
BENCHMARK(BM_DmaStream)
    ->Args({10000000, 512})     // the card's top rate, default almost-full level
    ->Args({10000000, 8192})    // the card's top rate, a large level
    ->Args({1000000000, 512})   // far above any card: the ceiling with small reads
    ->Args({1000000000, 8192})  // far above any card: the simulator's own ceiling
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
