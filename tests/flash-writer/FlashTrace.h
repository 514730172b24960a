// Register accesses of the flash protocol as the simulated driver saw them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FlashAccess.h"

#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"

namespace flash_test {

struct Access {
  size_t card = 0;
  bool write = false;  // IOCTL_PORT_OUT, else IOCTL_PORT_IN
  uint16_t offset = 0;
  uint8_t size = 0;
  uint32_t data = 0;  // the value written, or 0 for a read
  bool ok = true;
  bool operator==(const Access&) const = default;
};

inline Access Out(uint16_t offset, uint32_t data, size_t card = 0) {
  return {card, true, offset, 4, data, true};
}
inline Access In(uint16_t offset, size_t card = 0) { return {card, false, offset, 4, 0, true}; }

// The single register accesses in the trace, oldest first. `times`, when given, receives the
// moment each of them reached the driver (TraceEntry::timeNs, steady clock nanoseconds).
inline std::vector<Access> Accesses(std::vector<uint64_t>* times = nullptr) {
  std::vector<Access> accesses;
  if (times != nullptr) times->clear();
  for (const ksim::TraceEntry& entry : ksim::Trace()) {
    if (entry.code != ksim::IOCTL_PORT_IN && entry.code != ksim::IOCTL_PORT_OUT) continue;
    if (times != nullptr) times->push_back(entry.timeNs);
    Access a;
    a.card = entry.card;
    a.write = entry.code == ksim::IOCTL_PORT_OUT;
    if (entry.input.size() >= 8) {
      a.offset = static_cast<uint16_t>(entry.input[0] | entry.input[1] << 8);
      a.size = entry.input[3];
      a.data = static_cast<uint32_t>(entry.input[4]) | static_cast<uint32_t>(entry.input[5]) << 8 |
               static_cast<uint32_t>(entry.input[6]) << 16 |
               static_cast<uint32_t>(entry.input[7]) << 24;
    }
    a.ok = entry.ok;
    accesses.push_back(a);
  }
  return accesses;
}

// Big enough for a whole-area write with its read-back (about 330000 accesses).
inline constexpr size_t kWholeWriteTrace = 400000;

// A reproducible byte pattern of a card's flash.
inline std::vector<uint8_t> Pattern(uint32_t seed, size_t size = ksim::kFlashSize) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

// The flash writer's 32 KB area of a card's flash, from `base` on.
inline TFlashBuf AreaOf(const std::vector<uint8_t>& flash, uint32_t base = 0) {
  TFlashBuf area;
  std::copy_n(flash.begin() + base, area.size(), area.begin());
  return area;
}

}  // namespace flash_test
