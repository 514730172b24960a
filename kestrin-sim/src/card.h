// One simulated card: its register window with the side effects of its registers, its
// flash, the analog-input FIFOs, the interrupt latch and the DMA ping-pong engine.
// Every member runs under the driver's lock; the card never calls a completion sink itself
// but hands ended requests to a RequestEnder, which calls the sinks once the lock is free.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "dac.h"
#include "flash.h"
#include "kestrin-sim/control.h"
#include "platform/device_backend.h"
#include "row_ring.h"

namespace ksim::detail {

// Register offsets the card model gives a meaning to.
inline constexpr uint32_t kResetOffset = 0x00;
inline constexpr uint32_t kBaseClockOffset = 0x0C;
inline constexpr uint32_t kDivisorOffset = 0x10;  // + 4 per sequencer
inline constexpr uint32_t kRangeOffset = 0x18;    // + 4 per sequencer
inline constexpr uint32_t kAFLevelOffset = 0x20;  // + 4 per sequencer
inline constexpr uint32_t kDepthOffset = 0x28;    // + 4 per sequencer
inline constexpr uint32_t kDataOffset = 0x30;     // + 4 per sequencer
inline constexpr uint32_t kStartStopOffset = 0x38;  // + 4 per sequencer
inline constexpr uint32_t kIrqEnableOffset = 0x40;
inline constexpr uint32_t kIdOffset = 0x68;
inline constexpr uint32_t kSequencers = 2;
// What a read of an empty FIFO's data register yields: the row with only the no-data bit.
inline constexpr uint32_t kNoDataRow = 0x80000000u;

// A request left pending at the card until rows, an interrupt or an abort end it.
struct PendingRequest {
  size_t card = 0;
  uint64_t file = 0;  // the handle it came through
  uint32_t code = 0;
  std::shared_ptr<plat::IoCompletionSink> sink;
  uint8_t* out = nullptr;  // the platform's buffer, valid until the request has ended
  uint32_t outLen = 0;
  uint32_t filled = 0;  // bytes of `out` that already hold rows (DMA reads)
  uint64_t traceId = 0;
  bool hung = false;  // fault: ends only by an abort
  bool hungPastStop = false;  // fault: not even the DMA stop ends it, only a cancel
  bool hungPastCancel = false;  // fault: nor does cancelling it alone (CancelIoEx)
};

class RequestEnder {
 public:
  virtual ~RequestEnder() = default;
  // `natural`: the request ended by itself (its buffer is full, an interrupt came), so a
  // completion fault may still turn it into a failure; otherwise it was aborted.
  virtual void End(PendingRequest& request, bool natural, bool ok, uint32_t error,
                   uint32_t bytes) = 0;
};

class Card {
 public:
  Card(const CardDescription& description, size_t index);

  const CardDescription& Description() const { return description_; }
  size_t Index() const { return index_; }
  const std::u16string& Path() const { return path_; }

  // Handles open on the card, for the share-mode check.
  struct OpenHandle {
    uint32_t access = 0;
    uint32_t share = 0;
  };
  std::map<uint64_t, OpenHandle> openHandles;
  bool removed = false;  // the machine was replaced

  // Register access with side effects. False: the access leaves the window.
  bool Read(uint32_t offset, uint32_t size, uint32_t& value, RequestEnder& ender);
  bool Write(uint32_t offset, uint32_t size, uint32_t value, RequestEnder& ender);
  // Without side effects (control API).
  uint32_t Peek(uint32_t offset, uint32_t size) const;
  void Poke(uint32_t offset, uint32_t size, uint32_t value);

  const std::array<uint8_t, kFlashSize>& FlashBytes() const { return flash_.Bytes(); }
  void OverwriteFlash(uint32_t offset, std::span<const uint8_t> bytes);
  // Fault: bits that programming cannot clear (FlashStore::SetStuckBits).
  void StickFlashBits(uint32_t address, uint8_t mask) { flash_.SetStuckBits(address, mask); }
  void ClearFlashFaults() { flash_.ClearStuckBits(); }

  const DacModel& Dac() const { return dac_; }

  size_t Feed(uint32_t sequencer, std::span<const uint32_t> rows, RequestEnder& ender);
  std::vector<uint32_t> FifoRows(uint32_t sequencer) const { return fifos_[sequencer].rows.Rows(); }
  uint64_t FifoOverflow(uint32_t sequencer) const { return fifos_[sequencer].overflow; }

  // The converter (card_adc.cpp). Machine time in ns; it never runs backwards.
  // Settle converts every row that the scans owe up to `now`, into DMA reads, FIFOs or the
  // overflow count; every register access and every look from the control API settles first.
  void Settle(uint64_t now, RequestEnder& ender);
  // Machine time at which a scan next does something that nobody asks for (fills the oldest
  // DMA read, reaches the almost-full level); UINT64_MAX: nothing.
  uint64_t NextEvent() const;
  void SetSource(uint32_t sequencer, uint32_t channel, const SignalSource& source);
  const SignalSource& Source(uint32_t sequencer, uint32_t channel) const {
    return sources_[sequencer][channel];
  }
  double InputVolts(uint32_t sequencer, uint32_t channel) const;
  uint64_t LostCommands() const { return lostCommands_; }
  uint64_t Converted(uint32_t sequencer) const { return seqs_[sequencer].converted; }
  bool Scanning(uint32_t sequencer) const { return seqs_[sequencer].scanning; }
  void SetConversionTime(uint32_t ns) { conversionTimeNs_ = ns; }

  // Interrupts. Raise latches the enabled sources and gives the latch to the oldest wait.
  bool Raise(uint32_t sources, RequestEnder& ender);
  uint32_t Latched() const { return latched_; }
  // True: an interrupt was latched, and is now taken.
  bool TakeLatched();
  // True: the wait took a latched interrupt at once; else it is queued.
  bool BeginIrqWait(PendingRequest request);
  void AbortIrqWaits(RequestEnder& ender);

  // DMA ping-pong.
  void StartDma(RequestEnder& ender);
  void StopDma(RequestEnder& ender);
  bool DmaRunning() const { return dmaRunning_; }
  // True: the read was filled at once from the FIFO (rows copied to request.out); else it
  // is queued.
  bool BeginDmaRead(PendingRequest request, RequestEnder& ender);

  // Ends with ERROR_OPERATION_ABORTED every pending request of `file` (every request when
  // `file` is 0).
  void Cancel(uint64_t file, RequestEnder& ender);
  // Ends the one pending request of `file` with this sink (995); false when there is none.
  bool CancelOne(uint64_t file, const plat::IoCompletionSink* sink, RequestEnder& ender);
  size_t PendingCount(uint32_t code) const;

 private:
  using ReadHook = uint32_t (Card::*)(uint32_t reg, RequestEnder&);
  using WriteHook = void (Card::*)(uint32_t reg, uint32_t value, RequestEnder&);
  struct RegisterRange {
    uint32_t first, last;
    ReadHook read;    // null: the stored word is read
    WriteHook write;  // null: the word is stored
  };
  static const RegisterRange kRanges[];

  struct Fifo {
    RowRing rows;
    uint64_t overflow = 0;
    bool almostFull = false;  // depth reached the almost-full level; edge detector
  };

  uint32_t ReadWord(uint32_t reg, RequestEnder& ender);
  void WriteWord(uint32_t reg, uint32_t value, RequestEnder& ender);
  const RegisterRange* RangeOf(uint32_t reg) const;
  uint32_t& Word(uint32_t reg) { return words_[reg / 4]; }
  uint32_t Word(uint32_t reg) const { return words_[reg / 4]; }

  // Register hooks.
  uint32_t ReadFifoData(uint32_t reg, RequestEnder& ender);
  void WriteFifoData(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteAFLevel(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteIrqEnable(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteDivisor(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteStartStop(uint32_t reg, uint32_t value, RequestEnder& ender);
  void IgnoreWrite(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashAddress(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashData(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashErase(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteDac(uint32_t reg, uint32_t value, RequestEnder& ender);

  // Keeps the depth and data registers in step with the FIFO and latches the almost-full
  // interrupt on the rising edge of depth >= level.
  void FifoChanged(uint32_t sequencer, RequestEnder& ender);
  void PumpDma(RequestEnder& ender);
  void DmaBufferFull(PendingRequest& request, RequestEnder& ender);
  void DeliverInterrupt(RequestEnder& ender);

  // --- converter ----------------------------------------------------------------------------
  // One channel of a scan: what the rows of that channel carry.
  struct ScanSlot {
    uint32_t rowBits = 0;  // range code and channel field
    uint32_t code = 0;
    uint8_t plus = 0, minus = 0;  // input channels; minus used when differential
    bool differential = false;
    bool constant = false;
    uint32_t counts = 0;  // the constant's counts (16 bits), when constant
  };
  struct Sequencer {
    bool scanning = false;
    uint64_t anchorNs = 0;  // rows are converted up to this time
    uint64_t frac = 0;      // pace remainder, in 1/1e9 base-clock ticks
    uint64_t paceStartNs = 0;  // when the current pace began (start or divisor change)
    uint64_t paceRows = 0;     // rows converted since paceStartNs
    uint32_t pos = 0;          // next slot of the scan
    uint64_t converted = 0;    // rows converted since install; low 7 bits: sequence count
    uint32_t held = kNoDataRow;  // 16-bit family: the result the next command pushes
    // The scan plan, rebuilt when its inputs change.
    uint32_t planRange = 0, planWord = 0;
    uint64_t planVersion = UINT64_MAX;
    uint32_t slotCount = 0;
    std::array<ScanSlot, 8> slots{};
    bool allConstant = false;
    // All-constant scans: the rows of one whole period of (slot, sequence count), starting at
    // the state (patternPos, patternSeq); patternAt is the next row's place in it.
    std::vector<uint32_t> pattern;
    bool patternValid = false;
    uint32_t patternAt = 0;
  };

  void Scan(uint32_t s, uint64_t now, RequestEnder& ender);
  void PlanScan(uint32_t s);
  // Sizes q's pattern for its plan; false when the memory for it cannot be had.
  static bool PatternReady(Sequencer& q);
  // Converts `n` scan rows of sequencer s to `out` (little-endian bytes).
  void Produce(uint32_t s, uint8_t* out, uint64_t n);
  // Counts `n` scan rows that were converted and dropped.
  void Skip(uint32_t s, uint64_t n);
  void Advance(Sequencer& q, uint64_t n);
  // Puts `n` freshly converted scan rows of sequencer s where they go: the pending DMA
  // reads, then the FIFO, and what finds the FIFO full is dropped and counted.
  void Emit(uint32_t s, uint64_t n, RequestEnder& ender);
  uint32_t ScanRowAt(uint32_t s, const ScanSlot& slot, double seconds) const;
  double ChannelVolts(uint32_t s, uint32_t channel, double seconds) const;
  // One single conversion of (s, channel field, code) at the current time.
  uint32_t ConvertOnce(uint32_t s, uint32_t word);
  // The oldest DMA read that takes rows (not hung), or end.
  std::deque<PendingRequest>::iterator FirstLiveRead();
  std::deque<PendingRequest>::const_iterator FirstLiveRead() const;

  CardDescription description_;
  size_t index_;
  std::u16string path_;
  std::array<uint32_t, kRegisterWindowSize / 4> words_{};
  std::array<uint8_t, kRegisterWindowSize / 4> rangeOf_{};  // index into kRanges + 1; 0 = none

  FlashStore flash_;
  uint32_t flashSelected_ = 0;
  uint8_t flashLatch_ = 0xFF;
  bool eraseArmed_ = false;  // the first erase word came last

  DacModel dac_;

  std::array<Fifo, kSequencers> fifos_;

  uint32_t latched_ = 0;
  std::deque<PendingRequest> irqWaits_;

  bool dmaRunning_ = false;
  std::deque<PendingRequest> dmaReads_;

  ConverterFamily family_;
  uint64_t now_ = 0;
  std::array<Sequencer, kSequencers> seqs_;
  std::array<std::array<SignalSource, kChannelCount>, kSequencers> sources_;
  uint64_t sourcesVersion_ = 0;
  uint32_t conversionTimeNs_;
  uint64_t busyUntil_ = 0;  // 32-bit family: the single conversion under way ends then
  uint64_t lostCommands_ = 0;
};

std::u16string CardInterfacePath(const CardDescription& description, size_t index);

}  // namespace ksim::detail
