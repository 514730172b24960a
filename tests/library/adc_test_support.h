// Shared by the analog-input suites: the register traffic of a call, a sequencer made busy
// through the library's test hook, and the continuity of delivered rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Core.h"
#include "TestSupport.h"
#include "kestrin-sim/requests.h"
#include "machine.h"

namespace tarnok_test {

// The register writes (or reads) in the trace, in order.
inline std::vector<SentPortOp> PortOps(uint32_t code) {
  std::vector<SentPortOp> ops;
  for (const ksim::TraceEntry& e : TraceOf(code)) ops.push_back(DecodePortOp(e.input));
  return ops;
}
inline std::vector<SentPortOp> Writes() { return PortOps(ksim::IOCTL_PORT_OUT); }
inline std::vector<SentPortOp> Reads() { return PortOps(ksim::IOCTL_PORT_IN); }

inline uint32_t Peek(size_t card, uint32_t offset) { return ksim::PeekRegister(card, offset, 4); }

// The sequencer counts as acquiring while this lives. The stand-in is never used as a thread.
class BusySequencer {
 public:
  BusySequencer(uint64_t iBoard, uint32_t iSequencer) : iBoard_(iBoard), iSequencer_(iSequencer) {
    SetAcquireThreadForTest(iBoard_, iSequencer_, reinterpret_cast<TPoolAcquireThread*>(&standIn_));
  }
  ~BusySequencer() { SetAcquireThreadForTest(iBoard_, iSequencer_, nullptr); }
  BusySequencer(const BusySequencer&) = delete;
  BusySequencer& operator=(const BusySequencer&) = delete;

 private:
  uint64_t iBoard_;
  uint32_t iSequencer_;
  int standIn_ = 0;
};

// Each row follows the one before by one step of its sequence count (modulo 128), from
// row `from` on; `sequence` reads the count of a row.
template <class Row, class Sequence>
::testing::AssertionResult SequenceGapFree(const std::vector<Row>& rows, size_t from,
                                           Sequence sequence) {
  for (size_t i = std::max<size_t>(from, 1); i < rows.size(); ++i)
    if (sequence(rows[i]) != ((sequence(rows[i - 1]) + 1) & 0x7F))
      return ::testing::AssertionFailure() << "row " << i << " has sequence "
                                           << sequence(rows[i]) << " after "
                                           << sequence(rows[i - 1]);
  return ::testing::AssertionSuccess();
}

// Raw rows: the count in bits 24-30.
inline ::testing::AssertionResult GapFree(const std::vector<uint32_t>& rows, size_t from = 0) {
  return SequenceGapFree(rows, from, [](uint32_t row) { return ksim::RowSequence(row); });
}

// Status words of the counts and volts forms: the count in bits 8-14.
inline ::testing::AssertionResult GapFree(const std::vector<uint16_t>& status, size_t from = 0) {
  return SequenceGapFree(status, from, [](uint16_t word) { return uint32_t{word} >> 8 & 0x7F; });
}

}  // namespace tarnok_test
