#include "dac.h"

#include <iterator>

namespace ksim::detail {
namespace {

// Which cards carry the current-capable DAC, and how many outputs it has; every other card
// carries an LTC2664 with four.
struct IdRange {
  uint32_t first, last;
  uint32_t outputs;
};
constexpr IdRange kKorvaneIds[] = {
    {0x4CE8, 0x4CE8, 8}, {0xCE50, 0xCE52, 8}, {0xCEE8, 0xCEEA, 8},
    {0x4CD8, 0x4CD8, 4}, {0xCE8A, 0xCE8B, 4}, {0xCE98, 0xCE98, 4}, {0xCED8, 0xCEDA, 4},
};

// The spans of each family by span code: the output delivers
// low + code / 65536 * (high - low).
struct Span {
  double low, high;
  DacUnit unit;
};
constexpr Span kLtc2664Spans[] = {
    {0.0, 5.0, DacUnit::Volts},   {0.0, 10.0, DacUnit::Volts},  {-5.0, 5.0, DacUnit::Volts},
    {-10.0, 10.0, DacUnit::Volts}, {-2.5, 2.5, DacUnit::Volts},
};
constexpr Span kKorvaneSpans[] = {
    {0.0, 5.0, DacUnit::Volts},         {0.0, 10.0, DacUnit::Volts},
    {-5.0, 5.0, DacUnit::Volts},        {-10.0, 10.0, DacUnit::Volts},
    {4.0, 20.0, DacUnit::Milliamperes}, {0.0, 20.0, DacUnit::Milliamperes},
    {0.0, 24.0, DacUnit::Milliamperes},
};

// Both families power up at -10 to +10 V with the mid-scale code, delivering 0 V.
constexpr uint32_t kPowerUpSpan = 3;
constexpr uint16_t kPowerUpCode = 0x8000;

// LTC2664 word: data 0-15, address 16-19, command 20-23, bits 24-31 zero.
constexpr uint32_t kLtcWriteUpdate = 3, kLtcSpan = 6, kLtcWriteUpdateAll = 10, kLtcSpanAll = 14;
// Second family: data 0-15, output in its group 16-17, command 18-20, group select 21-22
// (1: outputs 0-3, 2: outputs 4-7), bits 23-31 zero; a span word's data is the code OR the mark.
constexpr uint32_t kKorvaneCode = 0, kKorvaneSpan = 7;
constexpr uint32_t kKorvaneSpanMark = 0x4150, kKorvaneSpanCodeBits = 0x7;

}  // namespace

DacModel::DacModel(uint32_t deviceId) : family_(DacFamily::Ltc2664) {
  uint32_t outputs = 4;
  for (const IdRange& r : kKorvaneIds) {
    if (deviceId >= r.first && deviceId <= r.last) {
      family_ = DacFamily::Korvane;
      outputs = r.outputs;
    }
  }
  outputs_.assign(outputs, Channel{kPowerUpSpan, kPowerUpCode});
}

void DacModel::Command(uint32_t word) {
  const bool taken = family_ == DacFamily::Korvane ? KorvaneCommand(word) : Ltc2664Command(word);
  if (!taken) ++rejected_;
}

bool DacModel::Ltc2664Command(uint32_t word) {
  if ((word & 0xFF000000u) != 0) return false;
  const auto data = static_cast<uint16_t>(word);
  const uint32_t address = (word >> 16) & 0xF, command = (word >> 20) & 0xF;
  const bool all = command == kLtcWriteUpdateAll || command == kLtcSpanAll;
  // The all-output commands carry address 0; the single ones name one of the four outputs.
  if (all ? address != 0 : address >= outputs_.size()) return false;
  switch (command) {
    case kLtcWriteUpdate:
      outputs_[address].code = data;
      return true;
    case kLtcWriteUpdateAll:
      for (Channel& c : outputs_) c.code = data;
      return true;
    case kLtcSpan:
    case kLtcSpanAll:
      if (data >= std::size(kLtc2664Spans)) return false;
      if (command == kLtcSpan) {
        outputs_[address].span = data;
      } else {
        for (Channel& c : outputs_) c.span = data;
      }
      return true;
    default:
      return false;
  }
}

bool DacModel::KorvaneCommand(uint32_t word) {
  if ((word & 0xFF800000u) != 0) return false;
  const auto data = static_cast<uint16_t>(word);
  const uint32_t inGroup = (word >> 16) & 3, command = (word >> 18) & 7;
  const uint32_t group = (word >> 21) & 3;
  if (group != 1 && group != 2) return false;
  const uint32_t output = (group == 2 ? 4 : 0) + inGroup;
  if (output >= outputs_.size()) return false;
  switch (command) {
    case kKorvaneCode:
      outputs_[output].code = data;
      return true;
    case kKorvaneSpan: {
      const uint32_t span = data & kKorvaneSpanCodeBits;
      if ((data & ~kKorvaneSpanCodeBits) != kKorvaneSpanMark || span >= std::size(kKorvaneSpans))
        return false;
      outputs_[output].span = span;
      return true;
    }
    default:
      return false;
  }
}

bool DacModel::Output(uint32_t output, DacOutputState& state) const {
  if (output >= outputs_.size()) return false;
  const Channel& c = outputs_[output];
  const Span& span = family_ == DacFamily::Korvane ? kKorvaneSpans[c.span] : kLtc2664Spans[c.span];
  state.span = c.span;
  state.code = c.code;
  state.value = span.low + (span.high - span.low) * c.code / 65536.0;
  state.unit = span.unit;
  return true;
}

}  // namespace ksim::detail
