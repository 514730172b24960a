// Card flash access: single flash bytes through the card's address, data and erase
// registers, the whole 32 KB area the flash writer manages (0x0000-0x7FFF), and the guarded
// erase that keeps the upper half (0x8000-0xFFFF).
//
// Reaches the card only through the Tarnok exports; paces accesses by busy-waiting on the
// performance counter. No Qt here: the window is the only caller, on its own thread.
// Results are Windows error codes (0 = success).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cards/CardDefinition.h"

inline constexpr uint32_t FlashAreaSize = 0x8000;  // bytes the flash writer manages
inline constexpr uint32_t PreservedBase = 0x8000;  // start of the half the erase keeps

// Pause rates, as fractions of a second: after selecting an address for a read (4 us) and
// after a write strobe (8 us); and the erase's settling time, the only pause that sleeps.
inline constexpr int64_t ReadSettleRate = 250000;
inline constexpr int64_t ProgramSettleRate = 125000;
inline constexpr uint32_t EraseSettleMs = 600;

// How often one byte's register accesses are tried once the card has been erased (programming
// it, and reading it back) before the byte counts as failed, and the pause before each further
// attempt. A card that stops answering for a while (up to 24 failed accesses in a row, or
// about 24 ms) loses nothing; the pauses come only after a failure, so a save without one is
// as fast as ever.
// Once a byte has used up its attempts, each following byte is tried once only until an
// access succeeds again: a card that is gone costs one attempt per byte, not 24 ms.
inline constexpr uint32_t FlashAccessAttempts = 25;
inline constexpr int64_t RetryPauseRate = 1000;  // 1 ms

// Element n holds the byte at flash address n (or PreservedBase + n for the upper half).
using TFlashBuf = std::array<uint8_t, FlashAreaSize>;

// Counts per second of the performance counter, read once at program start.
extern int64_t PerfFrequency;
// One entry per listed board: true from ArmFlashErase until that card's next erase.
extern std::vector<bool> EraseArmed;

// Busy-waits for one rate-th of a second; never sleeps or yields.
void SpinDelay(int64_t rate);

// Selects the address (bits 0-23), waits 4 us and reads the data register into Word (callers
// use bits 0-7). Fails with the status of the first register access that failed.
uint32_t ReadFlashByte(uint32_t Address, int64_t iBoard, uint32_t& Word);
// Programs one byte (bits can only be cleared); the byte is not read back.
uint32_t WriteFlashByte(uint32_t Address, uint8_t Data, int64_t iBoard);

// What an erase or a whole-area write did to the card, for the caller's report.
struct TFlashWriteReport {
  bool bErased = false;       // the erase words were sent: the card's flash has been changed
  uint32_t NotTaken = 0;      // bytes that read back other than they were programmed
  uint32_t Unreadable = 0;    // bytes that could not be read back
  uint32_t FirstAddress = 0;  // lowest and highest flash address of those bytes
  uint32_t LastAddress = 0;
  std::vector<uint32_t> Missing;  // every such flash address, in ascending order
};

// A card's upper half as it was saved before an erase. Its holder keeps it from that save
// until a write of it has read back correctly: while bKept, the next erase of the card
// programs these bytes instead of saving what the card then reads, which may be the damage a
// failed write left.
struct TUpperHalf {
  bool bKept = false;
  TFlashBuf Bytes{};
};

// Permits the card's next erase: always 0, or ERROR_INVALID_INDEX for a board beyond EraseArmed.
uint32_t ArmFlashErase(int64_t iBoard);
// The guarded erase. ERROR_ACCESS_DENIED when the card is not armed; the device-ID query's
// status when that fails (the arming then stays). Otherwise the arming is used up first and
// the upper half is saved, unless `Kept` holds it (a failed read stops here, before anything
// is erased). Once the erase words are sent the call runs to the end whatever fails: the upper
// half is programmed back byte by byte (a failed access tried again) and read back. The
// result is then the first failure that remained, else ERROR_CRC when a byte did not come
// back; `Report`, when given, receives what the read-back found. `Kept`, when given, holds
// the saved upper half from the save on and lets it go once it has read back correctly.
uint32_t EraseFlash(int64_t iBoard, TFlashWriteReport* Report = nullptr,
                    TUpperHalf* Kept = nullptr);

// Reads addresses 0x7FFF down to 0 into Buf. On failure Buf is left unchanged.
uint32_t ReadFlash(TFlashBuf& Buf, int64_t iBoard);
// Erases (see EraseFlash), programs the upper half back and addresses 0x7FFF down to 0 from
// Buf, then reads back the area and the upper half. Past the erase words every byte is
// programmed and read back whatever fails; the result is the first failure that remained,
// else ERROR_CRC when a byte differs from what was programmed. `Report` and `Kept` as for
// EraseFlash.
uint32_t WriteFlash(const TFlashBuf& Buf, int64_t iBoard, TFlashWriteReport* Report = nullptr,
                    TUpperHalf* Kept = nullptr);
