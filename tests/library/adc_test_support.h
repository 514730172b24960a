// Shared by the analog-input suites: the register traffic of a call, and a sequencer made
// busy through the library's test hook.
#pragma once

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

}  // namespace tarnok_test
