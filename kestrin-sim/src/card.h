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

#include "flash.h"
#include "kestrin-sim/control.h"
#include "platform/device_backend.h"

namespace ksim::detail {

// Register offsets the card model gives a meaning to.
inline constexpr uint32_t kResetOffset = 0x00;
inline constexpr uint32_t kBaseClockOffset = 0x0C;
inline constexpr uint32_t kAFLevelOffset = 0x20;  // + 4 per sequencer
inline constexpr uint32_t kDepthOffset = 0x28;    // + 4 per sequencer
inline constexpr uint32_t kDataOffset = 0x30;     // + 4 per sequencer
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

  size_t Feed(uint32_t sequencer, std::span<const uint32_t> rows, RequestEnder& ender);
  const std::deque<uint32_t>& FifoRows(uint32_t sequencer) const { return fifos_[sequencer].rows; }
  uint64_t FifoOverflow(uint32_t sequencer) const { return fifos_[sequencer].overflow; }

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
    std::deque<uint32_t> rows;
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
  void IgnoreWrite(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashAddress(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashData(uint32_t reg, uint32_t value, RequestEnder& ender);
  void WriteFlashErase(uint32_t reg, uint32_t value, RequestEnder& ender);

  // Keeps the depth and data registers in step with the FIFO and latches the almost-full
  // interrupt on the rising edge of depth >= level.
  void FifoChanged(uint32_t sequencer, RequestEnder& ender);
  void PumpDma(RequestEnder& ender);
  void DmaBufferFull(PendingRequest& request, RequestEnder& ender);
  void DeliverInterrupt(RequestEnder& ender);

  CardDescription description_;
  size_t index_;
  std::u16string path_;
  std::array<uint32_t, kRegisterWindowSize / 4> words_{};
  std::array<uint8_t, kRegisterWindowSize / 4> rangeOf_{};  // index into kRanges + 1; 0 = none

  FlashStore flash_;
  uint32_t flashSelected_ = 0;
  uint8_t flashLatch_ = 0xFF;
  bool eraseArmed_ = false;  // the first erase word came last

  std::array<Fifo, kSequencers> fifos_;

  uint32_t latched_ = 0;
  std::deque<PendingRequest> irqWaits_;

  bool dmaRunning_ = false;
  std::deque<PendingRequest> dmaReads_;
};

std::u16string CardInterfacePath(const CardDescription& description, size_t index);

}  // namespace ksim::detail
