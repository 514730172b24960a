/*
 * Models one card's register window as an array of 32-bit words, with a table of hook ranges that
 * gives some registers side effects: FIFO pops, flash programming and erase, DAC commands and
 * interrupt enables. Read and Write split each byte access into word accesses that pass through
 * those hooks, while Peek and Poke touch the words directly. FIFO changes refresh the depth and
 * data registers and can raise the almost-full interrupt, and Raise latches enabled sources for
 * the oldest live IRQ wait. Pending IRQ waits and DMA reads sit in two queues, and every ending
 * goes through the RequestEnder.
 */
#include "card.h"

#include <algorithm>
#include <cstdio>

#include "cards/CardDefinition.h"
#include "kestrin-sim/requests.h"

namespace ksim::detail {

// One hook pair per register range; models added later plug in here.
const Card::RegisterRange Card::kRanges[] = {
    {kBaseClockOffset, kBaseClockOffset + 3, nullptr, &Card::IgnoreWrite},
    {kDivisorOffset, kDivisorOffset + 4 * kSequencers - 1, nullptr, &Card::WriteDivisor},
    {kAFLevelOffset, kAFLevelOffset + 4 * kSequencers - 1, nullptr, &Card::WriteAFLevel},
    {kDepthOffset, kDepthOffset + 4 * kSequencers - 1, nullptr, &Card::IgnoreWrite},
    {kDataOffset, kDataOffset + 4 * kSequencers - 1, &Card::ReadFifoData, &Card::WriteFifoData},
    {kStartStopOffset, kStartStopOffset + 4 * kSequencers - 1, nullptr, &Card::WriteStartStop},
    {kIrqEnableOffset, kIrqEnableOffset + 3, nullptr, &Card::WriteIrqEnable},
    {kIdOffset, kIdOffset + 3, nullptr, &Card::IgnoreWrite},
    {FlashAddressOffset, FlashAddressOffset + 3, nullptr, &Card::WriteFlashAddress},
    {FlashDataOffset, FlashDataOffset + 3, nullptr, &Card::WriteFlashData},
    {FlashEraseOffset, FlashEraseOffset + 3, nullptr, &Card::WriteFlashErase},
    {kDacOffset, kDacOffset + 3, nullptr, &Card::WriteDac},
};

// Only the low 16 bits of the device ID and of the index reach the text, each as four hex digits:
// a low half of 0x1234 at index 3 gives dev_1234, subsys_12341b7a and an instance part of
// 1b7a0003.
std::u16string CardInterfacePath(const CardDescription& description, size_t index) {
  // Shaped like the path the PnP manager gives a PCI function; the instance part carries the
  // card's index, so the path is unique and stable per position in the machine.
  const unsigned dev = description.deviceId & 0xFFFFu;
  // Both formatted values are masked to 16 bits, so each field prints at most four digits and the
  // whole path fits the buffer.
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "\\\\?\\pci#ven_1b7a&dev_%04x&subsys_%04x1b7a&rev_01#4&1b7a%04x&0&00e0#"
                "{e77894a2-697f-11d0-958e-af1fdadb2f1b}",
                dev, dev, static_cast<unsigned>(index & 0xFFFF));
  std::u16string path;
  // The formatted text is ASCII, so widening each byte gives the same text in UTF-16.
  for (const char* p = buf; *p; ++p) path.push_back(static_cast<char16_t>(*p));
  return path;
}

// The register-to-range map is built before any register is seeded, so the first Read already sees
// the described clock, ID, levels and empty FIFOs. Each ring gets the described capacity, and each
// channel gets its described source or the default for its slot.
Card::Card(const CardDescription& description, size_t index)
    : description_(description),
      index_(index),
      path_(CardInterfacePath(description, index)),
      flash_(description.flashFile),
      dac_(description.deviceId),
      family_(ConverterFamilyOf(description.deviceId)),
      conversionTimeNs_(description.conversionTimeNs) {
  for (size_t i = 0; i < std::size(kRanges); ++i) {
    // A range covers whole words, from its first offset rounded down to its last byte. The divisor
    // range 0x10..0x17 marks words 4 and 5. Storing index + 1 leaves 0 for unhooked words, and a
    // later range overwrites an earlier one where they overlap.
    for (uint32_t reg = kRanges[i].first & ~3u; reg <= kRanges[i].last; reg += 4)
      rangeOf_[reg / 4] = static_cast<uint8_t>(i + 1);
  }
  Word(kBaseClockOffset) = description_.baseClock;
  Word(kIdOffset) = description_.deviceId;
  for (uint32_t s = 0; s < kSequencers; ++s) {
    Word(kAFLevelOffset + 4 * s) = description_.afLevel;
    Word(kDepthOffset + 4 * s) = 0;
    Word(kDataOffset + 4 * s) = kNoDataRow;
    fifos_[s].rows = RowRing(description_.fifoCapacity);
    for (uint32_t c = 0; c < kChannelCount; ++c)
      sources_[s][c] = description_.sources[s][c].value_or(DefaultSignalSource(s, c));
  }
  Word(FlashDataOffset) = flash_.At(0);
}

// --- register window ------------------------------------------------------------------------

const Card::RegisterRange* Card::RangeOf(uint32_t reg) const {
  // Callers pass a word-aligned reg inside the window, and the lookup is by word index.
  const uint8_t i = rangeOf_[reg / 4];
  return i == 0 ? nullptr : &kRanges[i - 1];
}

uint32_t Card::ReadWord(uint32_t reg, RequestEnder& ender) {
  const RegisterRange* range = RangeOf(reg);
  // A range with only a write hook, such as the divisor, still reads its stored word.
  if (range != nullptr && range->read != nullptr) return (this->*range->read)(reg, ender);
  return Word(reg);
}

void Card::WriteWord(uint32_t reg, uint32_t value, RequestEnder& ender) {
  const RegisterRange* range = RangeOf(reg);
  // The hook decides whether the word is stored at all: IgnoreWrite leaves the base clock, depth
  // and ID registers unchanged.
  if (range != nullptr && range->write != nullptr) return (this->*range->write)(reg, value, ender);
  Word(reg) = value;
}

// Registers are 32-bit words; a narrower access reads or merges its byte lanes, and an
// access that straddles two words touches both, lower word first.
bool Card::Read(uint32_t offset, uint32_t size, uint32_t& value, RequestEnder& ender) {
  // An access that leaves the window reads nothing and leaves value untouched.
  if (offset + size > kRegisterWindowSize) return false;
  value = 0;
  for (uint32_t done = 0; done < size;) {
    // With offset 0x0E and size 4, the first pass takes the upper half of word 0x0C (lane 2, n 2)
    // into bits 0-15. The second pass takes the lower half of word 0x10 (lane 0, n 2) into bits
    // 16-31.
    const uint32_t at = offset + done, reg = at & ~3u, lane = at - reg;
    const uint32_t n = std::min(size - done, 4 - lane);
    uint32_t part = ReadWord(reg, ender) >> (8 * lane);
    // A full four-byte part skips the mask, because shifting 1 by 32 would be undefined.
    if (n < 4) part &= (1u << (8 * n)) - 1;
    value |= part << (8 * done);
    done += n;
  }
  return true;
}

bool Card::Write(uint32_t offset, uint32_t size, uint32_t value, RequestEnder& ender) {
  if (offset + size > kRegisterWindowSize) return false;
  for (uint32_t done = 0; done < size;) {
    const uint32_t at = offset + done, reg = at & ~3u, lane = at - reg;
    const uint32_t n = std::min(size - done, 4 - lane);
    // The mask selects the bytes of this word that the access covers; lane 1 with n 2 gives
    // 0x00FFFF00.
    const uint32_t mask = (n == 4 ? ~0u : (1u << (8 * n)) - 1) << (8 * lane);
    const uint32_t bits = ((value >> (8 * done)) << (8 * lane)) & mask;
    // The hook receives the merged word, so a narrow write to a hooked register acts as a
    // whole-word write, with the other lanes taken from storage.
    WriteWord(reg, (Word(reg) & ~mask) | bits, ender);
    done += n;
  }
  return true;
}

uint32_t Card::Peek(uint32_t offset, uint32_t size) const {
  uint32_t value = 0;
  // Peek works byte by byte with no hooks, so a look from the control API neither pops a FIFO nor
  // latches an interrupt. Bytes past the window read as zero instead of failing.
  for (uint32_t i = 0; i < size && offset + i < kRegisterWindowSize; ++i) {
    const uint32_t at = offset + i;
    value |= ((Word(at & ~3u) >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return value;
}

void Card::Poke(uint32_t offset, uint32_t size, uint32_t value) {
  // Bytes past the window are dropped, and hooks are bypassed, so a poked FIFO, flash or DAC
  // register changes only its word and not the state behind it.
  for (uint32_t i = 0; i < size && offset + i < kRegisterWindowSize; ++i) {
    const uint32_t at = offset + i, shift = 8 * (at & 3);
    uint32_t& word = Word(at & ~3u);
    word = (word & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
  }
}

void Card::IgnoreWrite(uint32_t, uint32_t, RequestEnder&) {}

// The register keeps the last word, as plain storage; the DAC (dac.cpp) decodes it.
void Card::WriteDac(uint32_t reg, uint32_t value, RequestEnder&) {
  Word(reg) = value;
  dac_.Command(value);
}

// --- flash ----------------------------------------------------------------------------------

void Card::WriteFlashAddress(uint32_t reg, uint32_t value, RequestEnder&) {
  Word(reg) = value;
  // The controller decodes 24 address bits; the 64 KB part answers to each 64 KB alias.
  flashSelected_ = (value & FlashAddressBits) % kFlashSize;
  // The strobe programs the latched byte at the newly selected address. The data register is
  // refreshed afterwards, so it shows the byte as programmed.
  if ((value & FlashWriteStrobe) != 0) flash_.Program(flashSelected_, flashLatch_);
  Word(FlashDataOffset) = flash_.At(flashSelected_);
}

void Card::WriteFlashData(uint32_t, uint32_t value, RequestEnder&) {
  // Latched for the next strobe; a read of the register keeps showing the selected byte.
  flashLatch_ = static_cast<uint8_t>(value);
}

void Card::WriteFlashErase(uint32_t, uint32_t value, RequestEnder&) {
  // The first erase word arms only a card whose device ID has a matching low half.
  const uint32_t first = FlashEraseWord1 | (description_.deviceId & 0xFFFFu);
  if (value == first) {
    eraseArmed_ = true;
    return;
  }
  // An erase happens only when the second word directly follows the first; repeating the first
  // word just re-arms.
  const bool erase = eraseArmed_ && value == FlashEraseWord2;
  eraseArmed_ = false;  // any other word starts the sequence over
  if (!erase) return;
  flash_.Erase();
  // After an erase, the data register must show the erased contents at the selected address.
  Word(FlashDataOffset) = flash_.At(flashSelected_);
}

void Card::OverwriteFlash(uint32_t offset, std::span<const uint8_t> bytes) {
  flash_.Overwrite(offset, bytes);
  // The overwritten span may include the selected address, so the data register is refreshed.
  Word(FlashDataOffset) = flash_.At(flashSelected_);
}

// --- FIFOs ----------------------------------------------------------------------------------

uint32_t Card::ReadFifoData(uint32_t reg, RequestEnder& ender) {
  // Each sequencer has one data word: 0x30 is sequencer 0 and 0x34 is sequencer 1.
  const uint32_t s = (reg - kDataOffset) / 4;
  auto& rows = fifos_[s].rows;
  if (rows.Empty()) return kNoDataRow;
  const uint32_t row = rows.Front();
  // Reading any byte of the register pops one whole row. FifoChanged then stores the next row in
  // the word, which Peek shows.
  rows.PopFront();
  FifoChanged(s, ender);
  return row;
}

void Card::WriteFifoData(uint32_t reg, uint32_t, RequestEnder& ender) {
  const uint32_t s = (reg - kDataOffset) / 4;
  // Any write to the data register empties the FIFO; the value written is ignored.
  fifos_[s].rows.Clear();
  FifoChanged(s, ender);
}

void Card::WriteAFLevel(uint32_t reg, uint32_t value, RequestEnder& ender) {
  Word(reg) = value;
  // The level is stored before the check, so lowering it to a depth that is already reached raises
  // almost-full at once.
  FifoChanged((reg - kAFLevelOffset) / 4, ender);
}

// Rows go in one at a time, so each row can reach a pending DMA read and each depth step is
// checked for almost-full. A row that finds the ring full is counted in overflow and excluded from
// the returned count.
size_t Card::Feed(uint32_t sequencer, std::span<const uint32_t> rows, RequestEnder& ender) {
  Fifo& fifo = fifos_[sequencer];
  size_t accepted = 0;
  for (const uint32_t row : rows) {
    if (fifo.rows.Push(row)) {
      ++accepted;
    } else {
      ++fifo.overflow;
    }
    // Only sequencer 0 feeds DMA; pumping after each push drains rows into waiting reads before
    // the ring can fill.
    if (sequencer == 0) PumpDma(ender);
    FifoChanged(sequencer, ender);
  }
  return accepted;
}

void Card::FifoChanged(uint32_t s, RequestEnder& ender) {
  Fifo& fifo = fifos_[s];
  const auto depth = static_cast<uint32_t>(fifo.rows.Size());
  Word(kDepthOffset + 4 * s) = depth;
  Word(kDataOffset + 4 * s) = fifo.rows.Empty() ? kNoDataRow : fifo.rows.Front();
  const uint32_t level = Word(kAFLevelOffset + 4 * s);
  // A level of 0 disables almost-full. With level 4, a depth going from 3 to 4 raises once, and
  // nothing more is raised until depth falls below 4 and climbs back.
  const bool almostFull = level != 0 && depth >= level;
  if (almostFull && !fifo.almostFull) Raise(kIrqFifoAlmostFull, ender);
  fifo.almostFull = almostFull;
}

// --- interrupts -----------------------------------------------------------------------------

void Card::WriteIrqEnable(uint32_t reg, uint32_t value, RequestEnder&) {
  Word(reg) = value;
  latched_ &= value;  // a source that is switched off forgets its latch
}

bool Card::Raise(uint32_t sources, RequestEnder& ender) {
  // Disabled sources are dropped, not latched for later, and false is returned.
  const uint32_t bits = sources & Word(kIrqEnableOffset);
  if (bits == 0) return false;
  latched_ |= bits;
  DeliverInterrupt(ender);
  return true;
}

void Card::DeliverInterrupt(RequestEnder& ender) {
  if (latched_ == 0) return;
  // Hung waits are passed over and stay queued; the oldest live wait takes the latch.
  const auto it = std::find_if(irqWaits_.begin(), irqWaits_.end(),
                               [](const PendingRequest& r) { return !r.hung; });
  if (it == irqWaits_.end()) return;
  PendingRequest wait = std::move(*it);
  irqWaits_.erase(it);
  latched_ = 0;  // one interrupt line: the wait takes every latched source
  // Because natural is true, a completion fault may still turn this into a failure. Otherwise the
  // wait ends with the driver's warning status and 0 bytes.
  ender.End(wait, true, false, kIrqWaitCompleted, 0);
}

bool Card::TakeLatched() {
  if (latched_ == 0) return false;
  latched_ = 0;
  return true;
}

bool Card::BeginIrqWait(PendingRequest request) {
  // A hung wait never takes a latch, even one already present, and is queued until an abort.
  if (!request.hung && TakeLatched()) return true;
  irqWaits_.push_back(std::move(request));
  return false;
}

void Card::AbortIrqWaits(RequestEnder& ender) {
  // A moved-from deque is only valid-but-unspecified, so clear() makes it surely empty. Only waits
  // queued before the call are ended.
  auto waits = std::move(irqWaits_);
  irqWaits_.clear();
  for (auto& wait : waits) ender.End(wait, false, false, ERROR_OPERATION_ABORTED, 0);
}

// --- DMA ping-pong --------------------------------------------------------------------------

void Card::StartDma(RequestEnder& ender) {
  dmaRunning_ = true;
  // Pumping at once lets reads queued while DMA was stopped take the rows already waiting.
  PumpDma(ender);
}

void Card::StopDma(RequestEnder& ender) {
  dmaRunning_ = false;
  // Reads hung past stop are put back in order. All other reads end aborted with 0 bytes, even
  // when partly filled.
  auto reads = std::move(dmaReads_);
  dmaReads_.clear();
  // Rows already moved into an aborted buffer are gone with it.
  for (auto& read : reads) {
    if (read.hungPastStop)
      dmaReads_.push_back(std::move(read));
    else
      ender.End(read, false, false, ERROR_OPERATION_ABORTED, 0);
  }
}

bool Card::BeginDmaRead(PendingRequest request, RequestEnder& ender) {
  auto& rows = fifos_[0].rows;
  // first means no live read is queued ahead, so completing this one now keeps issue order.
  const bool first = std::none_of(dmaReads_.begin(), dmaReads_.end(),
                                  [](const PendingRequest& r) { return !r.hung; });
  // The FIFO must hold a whole buffer's rows: an outLen of 64 needs 16 rows. The caller completes
  // the request when true is returned, and the card raises DMA-done itself.
  if (!request.hung && dmaRunning_ && first && rows.Size() >= request.outLen / 4) {
    rows.PopInto(request.out, request.outLen / 4);
    FifoChanged(0, ender);
    Raise(kIrqDmaDone, ender);
    return true;
  }
  dmaReads_.push_back(std::move(request));
  // Rows present now move into the new read and may complete it at once, unless it is hung.
  PumpDma(ender);
  return false;
}

// Moves sequencer 0's rows into the pending reads, oldest first, and completes each read
// whose buffer is full. A hung read takes no rows.
void Card::PumpDma(RequestEnder& ender) {
  if (!dmaRunning_) return;
  auto& rows = fifos_[0].rows;
  bool took = false;
  for (auto it = dmaReads_.begin(); it != dmaReads_.end();) {
    if (it->hung) {
      ++it;
      continue;
    }
    // A read takes only whole rows within its remaining room: a 64-byte buffer with 40 filled
    // takes at most 6 rows.
    const size_t n = std::min<size_t>((it->outLen - it->filled) / 4, rows.Size());
    if (n > 0) {
      rows.PopInto(it->out + it->filled, n);
      it->filled += static_cast<uint32_t>(4 * n);
      took = true;
    }
    // A read left short ends the loop, so no later read gets rows before an older live read is
    // full.
    if (it->filled < it->outLen) break;
    PendingRequest read = std::move(*it);
    it = dmaReads_.erase(it);
    DmaBufferFull(read, ender);
  }
  // The depth and data registers are refreshed once after all moves, not once per row.
  if (took) FifoChanged(0, ender);
}

void Card::DmaBufferFull(PendingRequest& read, RequestEnder& ender) {
  // The read ends naturally and successfully, reporting its full length.
  ender.End(read, true, true, 0, read.outLen);
  Raise(kIrqDmaDone, ender);
}

// --- pending requests -----------------------------------------------------------------------

void Card::Cancel(uint64_t file, RequestEnder& ender) {
  // A file of 0 matches every request, and no hung flag keeps a request from this cancel.
  for (auto* list : {&irqWaits_, &dmaReads_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (file != 0 && it->file != file) {
        ++it;
        continue;
      }
      PendingRequest request = std::move(*it);
      it = list->erase(it);
      ender.End(request, false, false, ERROR_OPERATION_ABORTED, 0);
    }
  }
}

bool Card::CancelOne(uint64_t file, const plat::IoCompletionSink* sink, RequestEnder& ender) {
  for (auto* list : {&irqWaits_, &dmaReads_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->file != file || it->sink.get() != sink) continue;
      // Matching is by both file and sink, and the search stops at the first match. A request hung
      // past cancel stays queued, and false is returned.
      if (it->hungPastCancel) return false;
      PendingRequest request = std::move(*it);
      list->erase(it);
      ender.End(request, false, false, ERROR_OPERATION_ABORTED, 0);
      return true;
    }
  }
  return false;
}

size_t Card::PendingCount(uint32_t code) const {
  // Both queues are counted by request code, hung requests included.
  const auto count = [code](const std::deque<PendingRequest>& list) {
    return static_cast<size_t>(std::count_if(list.begin(), list.end(),
                                             [code](const PendingRequest& r) { return r.code == code; }));
  };
  return count(irqWaits_) + count(dmaReads_);
}

}  // namespace ksim::detail
