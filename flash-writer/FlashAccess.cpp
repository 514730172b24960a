#include "FlashAccess.h"

#include <algorithm>
#include <utility>

#include "TarnokImports.h"
#include "platform/win32.h"

namespace {

int64_t ReadPerfFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// The library takes the board index unsigned; ours is the list index, sign-extended.
uint64_t Board(int64_t iBoard) { return static_cast<uint64_t>(iBoard); }

bool IsArmed(int64_t iBoard) {
  return iBoard >= 0 && static_cast<uint64_t>(iBoard) < EraseArmed.size() &&
         EraseArmed[static_cast<size_t>(iBoard)];
}

// Reads flash addresses base + 0x7FFF down to base into Buf.
uint32_t ReadRange(uint32_t base, int64_t iBoard, TFlashBuf& Buf) {
  for (uint32_t i = FlashAreaSize; i-- > 0;) {
    uint32_t word = 0;
    if (const uint32_t status = ReadFlashByte(base + i, iBoard, word); status != 0) return status;
    Buf[i] = static_cast<uint8_t>(word);
  }
  return 0;
}

// The attempts at each byte's register accesses during one erase or write, past the erase
// words. A byte is tried up to FlashAccessAttempts times with a pause before each further
// attempt, which rides out a card that stops answering for a while. Once a byte has used up
// its attempts the card may be gone: each following byte is then tried once, until an access
// succeeds again.
class Attempts {
 public:
  // The status of the last attempt.
  template <typename Access>
  uint32_t Run(Access access) {
    const uint32_t attempts = bUnanswered ? 1 : FlashAccessAttempts;
    uint32_t status = 0;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) SpinDelay(RetryPauseRate);
      if ((status = access()) == 0) {
        bUnanswered = false;
        return 0;
      }
    }
    bUnanswered = true;
    return status;
  }

 private:
  bool bUnanswered = false;  // the last byte used up its attempts
};

// The first failure of a run of steps that goes on past failures.
struct FirstFailure {
  uint32_t status = 0;
  void Note(uint32_t s) {
    if (status == 0) status = s;
  }
};

// Past the erase a byte left out is lost for good: every byte is programmed, whatever the
// others did. A byte programmed twice is harmless, as programming only clears bits.
void ProgramRange(uint32_t base, const TFlashBuf& Buf, int64_t iBoard, Attempts& attempts,
                  FirstFailure& failure) {
  for (uint32_t i = FlashAreaSize; i-- > 0;)
    failure.Note(attempts.Run([&] { return WriteFlashByte(base + i, Buf[i], iBoard); }));
}

// Reads the whole range back and records in `report` the bytes that differ from what was
// programmed or cannot be read. True when every byte read back as programmed.
bool VerifyRange(uint32_t base, const TFlashBuf& expected, int64_t iBoard, Attempts& attempts,
                 TFlashWriteReport& report, FirstFailure& readFailure) {
  const size_t missingBefore = report.Missing.size();
  for (uint32_t i = FlashAreaSize; i-- > 0;) {
    uint32_t word = 0;
    const uint32_t status = attempts.Run([&] { return ReadFlashByte(base + i, iBoard, word); });
    readFailure.Note(status);
    if (status != 0) ++report.Unreadable;
    else if (static_cast<uint8_t>(word) != expected[i]) ++report.NotTaken;
    else continue;
    const uint32_t address = base + i;
    if (report.Missing.empty()) {
      report.FirstAddress = report.LastAddress = address;
    } else {
      report.FirstAddress = std::min(report.FirstAddress, address);
      report.LastAddress = std::max(report.LastAddress, address);
    }
    report.Missing.push_back(address);
  }
  return report.Missing.size() == missingBefore;
}

// The result of a run past the erase: the first failure that remained, else the read-back's.
uint32_t Outcome(const FirstFailure& programming, const FirstFailure& reading,
                 const TFlashWriteReport& report) {
  if (programming.status != 0) return programming.status;
  if (reading.status != 0) return reading.status;
  return report.NotTaken != 0 ? ERROR_CRC : 0;
}

// The guarded erase with the upper half kept, then, when `image` is given, the area programmed
// from it; then both read back. `upper` holds the upper half from its save (or from an
// earlier run, which is then not read again) until it has read back correctly.
uint32_t EraseAndProgram(int64_t iBoard, const TFlashBuf* image, TUpperHalf& upper,
                         TFlashWriteReport& report) {
  uint32_t deviceId = 0;
  if (const uint32_t status = BRD_GetDeviceID(Board(iBoard), &deviceId); status != 0)
    return status;  // the arming stays for the next attempt
  if (!IsArmed(iBoard)) return ERROR_ACCESS_DENIED;
  // One arming permits one erase, whatever happens from here on.
  EraseArmed[static_cast<size_t>(iBoard)] = false;

  // A failed read here must stop us: restoring garbage would destroy the upper half. A half
  // kept from an earlier write is not read again: the card may now hold what that write
  // failed to put back.
  if (!upper.bKept) {
    TFlashBuf saved;
    if (const uint32_t status = ReadRange(PreservedBase, iBoard, saved); status != 0)
      return status;
    upper.Bytes = saved;
    upper.bKept = true;
  }

  // From the first erase word on, the card may have been erased: only the end of the run
  // leaves it complete. A failed word sends the pair again (an erase twice over is harmless,
  // nothing has been programmed yet).
  report.bErased = true;
  Attempts attempts;
  FirstFailure programming, reading;
  const uint32_t word1 = FlashEraseWord1 | (deviceId & 0xFFFFu);
  programming.Note(attempts.Run([&] {
    const uint32_t status = PIO_Out32(Board(iBoard), FlashEraseOffset, word1);
    return status != 0 ? status : PIO_Out32(Board(iBoard), FlashEraseOffset, FlashEraseWord2);
  }));
  Sleep(EraseSettleMs);

  // Every byte goes back, 0xFF included.
  ProgramRange(PreservedBase, upper.Bytes, iBoard, attempts, programming);
  if (image != nullptr) ProgramRange(0, *image, iBoard, attempts, programming);
  // Check only now, when the card is no longer being programmed.
  if (image != nullptr) VerifyRange(0, *image, iBoard, attempts, report, reading);
  if (VerifyRange(PreservedBase, upper.Bytes, iBoard, attempts, report, reading))
    upper.bKept = false;
  std::sort(report.Missing.begin(), report.Missing.end());
  return Outcome(programming, reading, report);
}

// Runs EraseAndProgram with the caller's report and kept half, or local ones.
uint32_t EraseAndProgram(int64_t iBoard, const TFlashBuf* image, TFlashWriteReport* Report,
                         TUpperHalf* Kept) {
  TFlashWriteReport report;
  TUpperHalf upper;
  const uint32_t status =
      EraseAndProgram(iBoard, image, Kept != nullptr ? *Kept : upper, report);
  if (Report != nullptr) *Report = std::move(report);
  return status;
}

}  // namespace

int64_t PerfFrequency = ReadPerfFrequency();
std::vector<bool> EraseArmed;

void SpinDelay(int64_t rate) {
  if (rate == 0) return;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const int64_t target = now.QuadPart + PerfFrequency / rate;
  // Compare as a signed difference so that a counter wrap cannot end or stretch the pause.
  do {
    QueryPerformanceCounter(&now);
  } while (static_cast<int64_t>(static_cast<uint64_t>(now.QuadPart) -
                                static_cast<uint64_t>(target)) <= 0);
}

uint32_t ReadFlashByte(uint32_t Address, int64_t iBoard, uint32_t& Word) {
  if (const uint32_t status =
          PIO_Out32(Board(iBoard), FlashAddressOffset, Address & FlashAddressBits);
      status != 0)
    return status;
  SpinDelay(ReadSettleRate);
  Word = PIO_In32(Board(iBoard), FlashDataOffset);
  // The read's value cannot tell a failure (0xAA55AA55) from data; the last error can.
  return GetLastError();
}

uint32_t WriteFlashByte(uint32_t Address, uint8_t Data, int64_t iBoard) {
  if (const uint32_t status = PIO_Out32(Board(iBoard), FlashDataOffset, Data); status != 0)
    return status;
  if (const uint32_t status = PIO_Out32(Board(iBoard), FlashAddressOffset,
                                        (Address & FlashAddressBits) | FlashWriteStrobe);
      status != 0)
    return status;
  SpinDelay(ProgramSettleRate);
  return 0;
}

uint32_t ArmFlashErase(int64_t iBoard) {
  if (iBoard < 0 || static_cast<uint64_t>(iBoard) >= EraseArmed.size()) return ERROR_INVALID_INDEX;
  EraseArmed[static_cast<size_t>(iBoard)] = true;
  return 0;
}

uint32_t EraseFlash(int64_t iBoard, TFlashWriteReport* Report, TUpperHalf* Kept) {
  return EraseAndProgram(iBoard, nullptr, Report, Kept);
}

uint32_t ReadFlash(TFlashBuf& Buf, int64_t iBoard) {
  TFlashBuf read;
  if (const uint32_t status = ReadRange(0, iBoard, read); status != 0) return status;
  Buf = read;
  return 0;
}

uint32_t WriteFlash(const TFlashBuf& Buf, int64_t iBoard, TFlashWriteReport* Report,
                    TUpperHalf* Kept) {
  return EraseAndProgram(iBoard, &Buf, Report, Kept);
}
