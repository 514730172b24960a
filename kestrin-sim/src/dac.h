// The card's analog outputs: the DAC behind the command register 0x04, in the card's family.
// Decodes every word written there into each output's span code and 16-bit code, and
// computes what the output delivers from the hardware's own span table. Runs under the
// driver's lock, like the rest of the card.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrin-sim/control.h"

namespace ksim::detail {

inline constexpr uint32_t kDacOffset = 0x04;

class DacModel {
 public:
  explicit DacModel(uint32_t deviceId);

  DacFamily Family() const { return family_; }
  uint32_t OutputCount() const { return static_cast<uint32_t>(outputs_.size()); }
  // One word written to the command register. A word the DAC does not take changes nothing
  // and is counted.
  void Command(uint32_t word);
  // False when the card has no such output.
  bool Output(uint32_t output, DacOutputState& state) const;
  uint64_t RejectedWords() const { return rejected_; }

 private:
  struct Channel {
    uint32_t span;
    uint16_t code;
  };
  bool Ltc2664Command(uint32_t word);
  bool KorvaneCommand(uint32_t word);

  DacFamily family_;
  std::vector<Channel> outputs_;
  uint64_t rejected_ = 0;
};

}  // namespace ksim::detail
