// The converter's arithmetic: signal sources, volts to counts, the row format, and which start/
// stop word a device ID's card obeys.
#include <cmath>
#include <numbers>

#include "kestrin-sim/control.h"

namespace ksim {
namespace {

// Volts per count of each range code: the nominal span / 16000 (code 6 has no input range).
constexpr double kVoltsPerCount[8] = {0.00075,      0.0003125,     0.00015625, 0.000078125,
                                      0.0000390625, 0.00001953125, 0.0,        0.000625};

struct IdRange {
  uint32_t first, last;
};
// Device IDs of the cards with the 16-bit start/stop word.
constexpr IdRange kWord16Ids[] = {{0x0C40, 0x0C40}, {0x0E63, 0x0E63}, {0x8258, 0x825A},
                                  {0x82E8, 0x82EA}, {0xC258, 0xC25A}, {0xC2E8, 0xC2EA}};

}  // namespace

double SignalVolts(const SignalSource& source, double seconds) {
  switch (source.kind) {
    case SourceKind::Constant:
      return source.volts;
    case SourceKind::Sine:
      return source.offset + source.amplitude * std::sin(2 * std::numbers::pi * source.frequency *
                                                             seconds + source.phase);
    case SourceKind::Ramp: {
      const double cycles = source.frequency * seconds;
      return source.low + (source.high - source.low) * (cycles - std::floor(cycles));
    }
  }
  return 0;
}

SignalSource DefaultSignalSource(uint32_t sequencer, uint32_t channel) {
  // 10 mV steps with alternating signs: distinct per channel, and every pair difference
  // (at most 0.31 V) still fits the smallest range of +-0.3125 V.
  const double magnitude = 0.01 * (8 * (sequencer % kSequencerCount) + channel % kChannelCount + 1);
  return SignalSource::Constant(channel % 2 == 0 ? magnitude : -magnitude);
}

double VoltsPerCount(uint32_t rangeCode) { return rangeCode < 8 ? kVoltsPerCount[rangeCode] : 0.0; }

int16_t VoltsToCounts(double volts, uint32_t rangeCode) {
  const double perCount = VoltsPerCount(rangeCode);
  if (perCount == 0.0 || std::isnan(volts)) return 0;
  const double counts = std::round(volts / perCount);
  if (counts >= 32767.0) return 32767;
  if (counts <= -32768.0) return -32768;
  return static_cast<int16_t>(counts);
}

uint32_t MakeRow(int16_t counts, uint32_t rangeCode, uint32_t channel, uint32_t sequence) {
  return static_cast<uint16_t>(counts) | (rangeCode & 7) << 16 | (channel & 0xF) << 20 |
         (sequence & 0x7F) << 24;
}

ConverterFamily ConverterFamilyOf(uint32_t deviceId) {
  for (const IdRange& r : kWord16Ids) {
    if (deviceId >= r.first && deviceId <= r.last) return ConverterFamily::Word16;
  }
  return ConverterFamily::Word32;
}

}  // namespace ksim
