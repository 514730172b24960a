// The card's analog-input converter: single conversions of both families and continuous
// scanning paced by the base clock, rows made in batches from elapsed machine time.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "card.h"

namespace ksim::detail {

// Rows go to the DMA buffers as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint32_t kContinuous = 0x20;
constexpr uint32_t kSingleEnded = 0x800;
constexpr uint32_t kGo = 0x10000;
constexpr uint32_t kModeAndChannelBits = 0x7800;  // what of the word a scan plan depends on
constexpr uint64_t kNsPerSecond = 1000000000;

uint32_t ChannelField(uint32_t word) { return (word >> 12) & 7; }
uint32_t CodeField(uint32_t word) { return (word >> 7) & 7; }
uint32_t SequenceBits(uint64_t converted) { return static_cast<uint32_t>(converted & 0x7F) << 24; }

}  // namespace

// --- sources --------------------------------------------------------------------------------

void Card::SetSource(uint32_t sequencer, uint32_t channel, const SignalSource& source) {
  sources_[sequencer][channel] = source;
  ++sourcesVersion_;
}

double Card::ChannelVolts(uint32_t s, uint32_t channel, double seconds) const {
  return SignalVolts(sources_[s][channel], seconds);
}

double Card::InputVolts(uint32_t sequencer, uint32_t channel) const {
  return ChannelVolts(sequencer, channel, static_cast<double>(now_) * 1e-9);
}

// --- single conversions ---------------------------------------------------------------------

uint32_t Card::ConvertOnce(uint32_t s, uint32_t word) {
  const uint32_t channel = ChannelField(word), code = CodeField(word);
  const double t = static_cast<double>(now_) * 1e-9;
  // Differential: the pair of the addressed channel, 2p minus 2p+1.
  const double volts = (word & kSingleEnded) != 0
                           ? ChannelVolts(s, channel, t)
                           : ChannelVolts(s, channel & 6, t) - ChannelVolts(s, (channel & 6) + 1, t);
  Sequencer& q = seqs_[s];
  const uint32_t row =
      MakeRow(VoltsToCounts(volts, code), code, channel, static_cast<uint32_t>(q.converted));
  ++q.converted;
  q.patternValid = false;
  return row;
}

void Card::WriteStartStop(uint32_t reg, uint32_t value, RequestEnder& ender) {
  const uint32_t s = (reg - kStartStopOffset) / 4;
  Word(reg) = value;
  Sequencer& q = seqs_[s];
  if (family_ == ConverterFamily::Word16) {
    // No go bit, no scanning: a word with bit 5 clear is one command, and the converter hands
    // on the result of the command before.
    if ((value & kContinuous) != 0) return;
    const uint32_t previous = std::exchange(q.held, ConvertOnce(s, value));
    Feed(s, {&previous, 1}, ender);
    return;
  }
  const bool go = (value & kGo) != 0;
  if (go && (value & kContinuous) != 0) {
    if (!q.scanning) {  // a running scan goes on; a new one begins at channel 0, now
      q.scanning = true;
      q.pos = 0;
      q.anchorNs = q.paceStartNs = now_;
      q.frac = q.paceRows = 0;
      q.patternValid = false;
    }
    return;
  }
  q.scanning = false;  // stops at once: rows not yet due are never made
  if (!go) return;
  if (now_ < busyUntil_) {
    ++lostCommands_;
    return;
  }
  busyUntil_ = now_ + conversionTimeNs_;
  const uint32_t row = ConvertOnce(s, value);
  Feed(0, {&row, 1}, ender);  // one converter: every single conversion lands in FIFO 0
}

void Card::WriteDivisor(uint32_t reg, uint32_t value, RequestEnder&) {
  // The scan has been settled up to now at the old pace; the new one counts from here.
  Sequencer& q = seqs_[(reg - kDivisorOffset) / 4];
  Word(reg) = value;
  q.anchorNs = q.paceStartNs = now_;
  q.frac = q.paceRows = 0;
}

// --- scanning -------------------------------------------------------------------------------

void Card::Settle(uint64_t now, RequestEnder& ender) {
  now_ = std::max(now_, now);
  for (uint32_t s = 0; s < kSequencers; ++s) {
    if (seqs_[s].scanning) Scan(s, now_, ender);
  }
}

void Card::Scan(uint32_t s, uint64_t now, RequestEnder& ender) {
  Sequencer& q = seqs_[s];
  if (now <= q.anchorNs) return;
  const uint64_t divisor = Word(kDivisorOffset + 4 * s), clock = Word(kBaseClockOffset);
  if (divisor == 0 || clock == 0) {  // unpaced: converts nothing
    q.anchorNs = now;
    return;
  }
  // Exact integer pace: one row per divisor * 1e9 units, clock units per ns. Pieces of at
  // most a second keep the products inside 64 bits.
  const uint64_t unit = divisor * kNsPerSecond;
  uint64_t rows = 0;
  while (q.anchorNs < now) {
    const uint64_t piece = std::min(now - q.anchorNs, kNsPerSecond);
    q.frac += piece * clock;
    q.anchorNs += piece;
    rows += q.frac / unit;
    q.frac %= unit;
  }
  if (rows > 0) Emit(s, rows, ender);
}

void Card::PlanScan(uint32_t s) {
  Sequencer& q = seqs_[s];
  const uint32_t range = Word(kRangeOffset + 4 * s);
  const uint32_t word = Word(kStartStopOffset + 4 * s) & kModeAndChannelBits;
  if (q.planVersion == sourcesVersion_ && q.planRange == range && q.planWord == word) return;
  q.planVersion = sourcesVersion_;
  q.planRange = range;
  q.planWord = word;
  const bool differential = (word & kSingleEnded) == 0;
  const uint32_t high = ChannelField(word);
  q.slotCount = differential ? high / 2 + 1 : high + 1;
  q.allConstant = true;
  for (uint32_t i = 0; i < q.slotCount; ++i) {
    ScanSlot& slot = q.slots[i];
    slot.code = (range >> (4 * i)) & 7;  // the field's low three bits
    slot.differential = differential;
    slot.plus = static_cast<uint8_t>(differential ? 2 * i : i);
    slot.minus = static_cast<uint8_t>(slot.plus + 1);
    slot.rowBits = slot.code << 16 | static_cast<uint32_t>(slot.plus) << 20;
    const SignalSource& plus = sources_[s][slot.plus];
    const SignalSource& minus = sources_[s][slot.minus];
    slot.constant = plus.kind == SourceKind::Constant &&
                    (!differential || minus.kind == SourceKind::Constant);
    if (slot.constant) {
      const double volts = differential ? plus.volts - minus.volts : plus.volts;
      slot.counts = static_cast<uint16_t>(VoltsToCounts(volts, slot.code));
    }
    q.allConstant = q.allConstant && slot.constant;
  }
  q.pos %= q.slotCount;
  q.patternValid = false;
}

void Card::Advance(Sequencer& q, uint64_t n) {
  q.pos = static_cast<uint32_t>((q.pos + n) % q.slotCount);
  q.converted += n;
  q.paceRows += n;
  if (q.patternValid) q.patternAt = static_cast<uint32_t>((q.patternAt + n) % q.pattern.size());
}

void Card::Skip(uint32_t s, uint64_t n) { Advance(seqs_[s], n); }

uint32_t Card::ScanRowAt(uint32_t s, const ScanSlot& slot, double seconds) const {
  uint32_t counts = slot.counts;
  if (!slot.constant) {
    double volts = ChannelVolts(s, slot.plus, seconds);
    if (slot.differential) volts -= ChannelVolts(s, slot.minus, seconds);
    counts = static_cast<uint16_t>(VoltsToCounts(volts, slot.code));
  }
  return counts | slot.rowBits | SequenceBits(seqs_[s].converted);
}

bool Card::PatternReady(Sequencer& q) {
  try {
    q.pattern.resize(std::lcm(q.slotCount, 128u));
  } catch (const std::bad_alloc&) {
    return false;  // short of memory: the rows are made one by one
  }
  return true;
}

void Card::Produce(uint32_t s, uint8_t* out, uint64_t n) {
  Sequencer& q = seqs_[s];
  if (q.allConstant && PatternReady(q)) {
    // The rows repeat with the period lcm(slots, 128): copy them from one period.
    if (!q.patternValid) {
      for (size_t i = 0; i < q.pattern.size(); ++i) {
        const ScanSlot& slot = q.slots[(q.pos + i) % q.slotCount];
        q.pattern[i] = slot.counts | slot.rowBits | SequenceBits(q.converted + i);
      }
      q.patternAt = 0;
      q.patternValid = true;
    }
    const size_t period = q.pattern.size();
    size_t at = q.patternAt;
    for (uint64_t left = n; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, period - at));
      std::memcpy(out, q.pattern.data() + at, 4 * k);
      out += 4 * k;
      left -= k;
      at = at + k == period ? 0 : at + k;
    }
    Advance(q, n);
    return;
  }
  // Time-varying inputs: each row samples at the moment it is converted (constant ones too
  // when their pattern cannot be had).
  const double period = static_cast<double>(Word(kDivisorOffset + 4 * s)) /
                        static_cast<double>(Word(kBaseClockOffset));
  const double start = static_cast<double>(q.paceStartNs) * 1e-9;
  for (uint64_t i = 0; i < n; ++i) {
    const double t = start + static_cast<double>(q.paceRows + 1) * period;
    const uint32_t row = ScanRowAt(s, q.slots[q.pos], t);
    std::memcpy(out + 4 * i, &row, 4);
    Advance(q, 1);
  }
}

std::deque<PendingRequest>::iterator Card::FirstLiveRead() {
  return std::find_if(dmaReads_.begin(), dmaReads_.end(),
                      [](const PendingRequest& r) { return !r.hung; });
}

std::deque<PendingRequest>::const_iterator Card::FirstLiveRead() const {
  return std::find_if(dmaReads_.begin(), dmaReads_.end(),
                      [](const PendingRequest& r) { return !r.hung; });
}

void Card::Emit(uint32_t s, uint64_t n, RequestEnder& ender) {
  PlanScan(s);
  Fifo& fifo = fifos_[s];
  if (s == 0) PumpDma(ender);
  while (n > 0) {
    // Sequencer 0's rows go straight into the oldest pending read while the FIFO is empty.
    if (s == 0 && dmaRunning_ && fifo.rows.Empty()) {
      if (auto read = FirstLiveRead(); read != dmaReads_.end()) {
        const uint64_t k = std::min<uint64_t>(n, (read->outLen - read->filled) / 4);
        Produce(s, read->out + read->filled, k);
        read->filled += static_cast<uint32_t>(4 * k);
        n -= k;
        if (read->filled >= read->outLen) {
          PendingRequest done = std::move(*read);
          dmaReads_.erase(read);
          DmaBufferFull(done, ender);
        }
        continue;
      }
    }
    const std::span<uint32_t> room = fifo.rows.TailSpan();
    if (room.empty()) break;
    const uint64_t k = std::min<uint64_t>(n, room.size());
    Produce(s, reinterpret_cast<uint8_t*>(room.data()), k);
    fifo.rows.Commit(static_cast<size_t>(k));
    n -= k;
  }
  if (n > 0) {  // the FIFO is full and no read waits: the newest rows are lost, and counted
    fifo.overflow += n;
    Skip(s, n);
  }
  FifoChanged(s, ender);
}

uint64_t Card::NextEvent() const {
  uint64_t next = UINT64_MAX;
  for (uint32_t s = 0; s < kSequencers; ++s) {
    const Sequencer& q = seqs_[s];
    const uint64_t divisor = Word(kDivisorOffset + 4 * s), clock = Word(kBaseClockOffset);
    if (!q.scanning || divisor == 0 || clock == 0) continue;
    const Fifo& fifo = fifos_[s];
    uint64_t rows = UINT64_MAX;
    if (s == 0 && dmaRunning_ && fifo.rows.Empty()) {
      if (auto read = FirstLiveRead(); read != dmaReads_.end())
        rows = std::max<uint64_t>(1, (read->outLen - read->filled) / 4);
    }
    const uint32_t level = Word(kAFLevelOffset + 4 * s);
    const auto depth = static_cast<uint64_t>(fifo.rows.Size());
    if ((Word(kIrqEnableOffset) & kIrqFifoAlmostFull) != 0 && !fifo.almostFull && level > depth)
      rows = std::min(rows, level - depth);
    if (rows == UINT64_MAX) continue;
    // When the pace has made `rows` more rows: frac + dt * clock >= rows * unit.
    const double need = static_cast<double>(rows) * static_cast<double>(divisor) * 1e9 -
                        static_cast<double>(q.frac);
    const double dt = std::max(0.0, need / static_cast<double>(clock)) + 1.0;
    const uint64_t at = dt >= 1e18 ? UINT64_MAX : q.anchorNs + static_cast<uint64_t>(dt);
    next = std::min(next, at);
  }
  return next;
}

}  // namespace ksim::detail
