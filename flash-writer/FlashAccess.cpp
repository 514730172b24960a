#include "FlashAccess.h"

#include <algorithm>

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

// Runs a register access up to FlashAccessAttempts times: the status of the last attempt.
template <typename Access>
uint32_t Attempted(Access access) {
  uint32_t status = 0;
  for (uint32_t attempt = 0; attempt < FlashAccessAttempts; ++attempt)
    if ((status = access()) == 0) break;
  return status;
}

// The first failure of a run of steps that goes on past failures.
struct FirstFailure {
  uint32_t status = 0;
  void Note(uint32_t s) {
    if (status == 0) status = s;
  }
};

// Past the erase a byte left out is lost for good: every byte is programmed, whatever the
// others did. A byte programmed twice is harmless, as programming only clears bits.
void ProgramRange(uint32_t base, const TFlashBuf& Buf, int64_t iBoard, FirstFailure& failure) {
  for (uint32_t i = FlashAreaSize; i-- > 0;)
    failure.Note(Attempted([&] { return WriteFlashByte(base + i, Buf[i], iBoard); }));
}

// Reads the whole range back and counts in `report` the bytes that differ from what was
// programmed or cannot be read.
void VerifyRange(uint32_t base, const TFlashBuf& expected, int64_t iBoard,
                 TFlashWriteReport& report, FirstFailure& readFailure) {
  for (uint32_t i = FlashAreaSize; i-- > 0;) {
    uint32_t word = 0;
    const uint32_t status = Attempted([&] { return ReadFlashByte(base + i, iBoard, word); });
    readFailure.Note(status);
    if (status != 0) ++report.Unreadable;
    else if (static_cast<uint8_t>(word) != expected[i]) ++report.NotTaken;
    else continue;
    const uint32_t address = base + i;
    if (report.NotTaken + report.Unreadable == 1) {
      report.FirstAddress = report.LastAddress = address;
    } else {
      report.FirstAddress = std::min(report.FirstAddress, address);
      report.LastAddress = std::max(report.LastAddress, address);
    }
  }
}

// The result of a run past the erase: the first failure that remained, else the read-back's.
uint32_t Outcome(const FirstFailure& programming, const FirstFailure& reading,
                 const TFlashWriteReport& report) {
  if (programming.status != 0) return programming.status;
  if (reading.status != 0) return reading.status;
  return report.NotTaken != 0 ? ERROR_CRC : 0;
}

// The erase up to the restored upper half; `preserved` receives that half as it was saved,
// so that the caller can verify it when it is done with the card. A failure before the erase
// words is returned at once; from them on, failures are noted in `failure` and the call goes
// on to the end.
uint32_t EraseKeepingUpperHalf(int64_t iBoard, TFlashBuf& preserved, TFlashWriteReport& report,
                               FirstFailure& failure) {
  uint32_t deviceId = 0;
  if (const uint32_t status = BRD_GetDeviceID(Board(iBoard), &deviceId); status != 0)
    return status;  // the arming stays for the next attempt
  if (!IsArmed(iBoard)) return ERROR_ACCESS_DENIED;
  // One arming permits one erase, whatever happens from here on.
  EraseArmed[static_cast<size_t>(iBoard)] = false;

  // A failed read here must stop us: restoring garbage would destroy the upper half.
  if (const uint32_t status = ReadRange(PreservedBase, iBoard, preserved); status != 0)
    return status;

  // From the first erase word on, the card may have been erased: only the end of the run
  // leaves it complete. A failed word sends the pair again (an erase twice over is harmless,
  // nothing has been programmed yet).
  report.bErased = true;
  const uint32_t word1 = FlashEraseWord1 | (deviceId & 0xFFFFu);
  failure.Note(Attempted([&] {
    const uint32_t status = PIO_Out32(Board(iBoard), FlashEraseOffset, word1);
    return status != 0 ? status : PIO_Out32(Board(iBoard), FlashEraseOffset, FlashEraseWord2);
  }));
  Sleep(EraseSettleMs);

  // Every byte goes back, 0xFF included.
  ProgramRange(PreservedBase, preserved, iBoard, failure);
  return 0;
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

uint32_t EraseFlash(int64_t iBoard, TFlashWriteReport* Report) {
  TFlashWriteReport report;
  TFlashBuf preserved;
  FirstFailure programming, reading;
  uint32_t status = EraseKeepingUpperHalf(iBoard, preserved, report, programming);
  if (status == 0) {
    VerifyRange(PreservedBase, preserved, iBoard, report, reading);
    status = Outcome(programming, reading, report);
  }
  if (Report != nullptr) *Report = report;
  return status;
}

uint32_t ReadFlash(TFlashBuf& Buf, int64_t iBoard) {
  TFlashBuf read;
  if (const uint32_t status = ReadRange(0, iBoard, read); status != 0) return status;
  Buf = read;
  return 0;
}

uint32_t WriteFlash(const TFlashBuf& Buf, int64_t iBoard, TFlashWriteReport* Report) {
  TFlashWriteReport report;
  TFlashBuf preserved;
  FirstFailure programming, reading;
  uint32_t status = EraseKeepingUpperHalf(iBoard, preserved, report, programming);
  if (status == 0) {
    ProgramRange(0, Buf, iBoard, programming);
    // Check both halves only now, when the card is no longer being programmed.
    VerifyRange(0, Buf, iBoard, report, reading);
    VerifyRange(PreservedBase, preserved, iBoard, report, reading);
    status = Outcome(programming, reading, report);
  }
  if (Report != nullptr) *Report = report;
  return status;
}
