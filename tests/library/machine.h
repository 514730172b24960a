// Simulated machines and trace decoding shared by the library suites.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../wait_until.h"
#include "kestrin-sim/control.h"

namespace tarnok_test {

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

}  // namespace tarnok_test
