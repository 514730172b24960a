// Simulated machines and trace decoding shared by the library suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kestrin-sim/control.h"

namespace tarnok_test {

// How long a test waits for what it expects before it counts as hung.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Waits until f() holds; false when the guard ran out first.
template <class F>
bool WaitUntil(F f) {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline ksim::CardDescription Card(uint32_t deviceId, uint32_t baseClock = 10'000'000) {
  ksim::CardDescription card;
  card.deviceId = deviceId;
  card.baseClock = baseClock;
  return card;
}

inline void InstallCards(const std::vector<ksim::CardDescription>& cards) {
  ksim::MachineDescription machine;
  machine.cards = cards;
  ksim::InstallMachine(machine);
}

// The simulated driver's trace capacity set to `entries` while this lives; the capacity it
// found comes back with it (installing a machine keeps the capacity).
class ScopedTraceCapacity {
 public:
  explicit ScopedTraceCapacity(size_t entries) : before_(ksim::TraceCapacity()) {
    ksim::SetTraceCapacity(entries);
  }
  ~ScopedTraceCapacity() { ksim::SetTraceCapacity(before_); }
  ScopedTraceCapacity(const ScopedTraceCapacity&) = delete;
  ScopedTraceCapacity& operator=(const ScopedTraceCapacity&) = delete;

 private:
  size_t before_;
};

// A TPortOp as the driver received it.
struct SentPortOp {
  uint16_t Addr = 0;
  uint8_t Flags = 0;
  uint8_t Size = 0;
  uint32_t Data32 = 0;
};

inline SentPortOp DecodePortOp(const std::vector<uint8_t>& input) {
  SentPortOp op;
  if (input.size() < 8) return op;
  op.Addr = static_cast<uint16_t>(input[0] | input[1] << 8);
  op.Flags = input[2];
  op.Size = input[3];
  op.Data32 = static_cast<uint32_t>(input[4]) | static_cast<uint32_t>(input[5]) << 8 |
              static_cast<uint32_t>(input[6]) << 16 | static_cast<uint32_t>(input[7]) << 24;
  return op;
}

// The trace entries of one request code (every code when 0).
inline std::vector<ksim::TraceEntry> TraceOf(uint32_t code) {
  std::vector<ksim::TraceEntry> entries;
  for (const ksim::TraceEntry& entry : ksim::Trace())
    if (code == 0 || entry.code == code) entries.push_back(entry);
  return entries;
}

// Rows follow each other by one step of the sequence count (bits 24-30).
inline ::testing::AssertionResult GapFree(const std::vector<uint32_t>& rows, size_t from = 0) {
  for (size_t i = std::max<size_t>(from, 1); i < rows.size(); ++i)
    if (ksim::RowSequence(rows[i]) != ((ksim::RowSequence(rows[i - 1]) + 1) & 0x7F))
      return ::testing::AssertionFailure()
             << "row " << i << " has sequence " << ksim::RowSequence(rows[i]) << " after "
             << ksim::RowSequence(rows[i - 1]);
  return ::testing::AssertionSuccess();
}

}  // namespace tarnok_test
