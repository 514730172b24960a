#include "FlashAccess.h"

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

uint32_t ProgramRange(uint32_t base, const TFlashBuf& Buf, int64_t iBoard) {
  for (uint32_t i = FlashAreaSize; i-- > 0;)
    if (const uint32_t status = WriteFlashByte(base + i, Buf[i], iBoard); status != 0) return status;
  return 0;
}

// Reads the range back: a byte that differs from what was programmed is ERROR_CRC.
uint32_t VerifyRange(uint32_t base, const TFlashBuf& expected, int64_t iBoard) {
  for (uint32_t i = FlashAreaSize; i-- > 0;) {
    uint32_t word = 0;
    if (const uint32_t status = ReadFlashByte(base + i, iBoard, word); status != 0) return status;
    if (static_cast<uint8_t>(word) != expected[i]) return ERROR_CRC;
  }
  return 0;
}

// The erase without the final check of the upper half; `preserved` receives that half as it
// was saved, so that the caller can verify it when it is done with the card.
uint32_t EraseKeepingUpperHalf(int64_t iBoard, TFlashBuf& preserved) {
  uint32_t deviceId = 0;
  if (const uint32_t status = BRD_GetDeviceID(Board(iBoard), &deviceId); status != 0)
    return status;  // the arming stays for the next attempt
  if (!IsArmed(iBoard)) return ERROR_ACCESS_DENIED;
  // One arming permits one erase, whatever happens from here on.
  EraseArmed[static_cast<size_t>(iBoard)] = false;

  // A failed read here must stop us: restoring garbage would destroy the upper half.
  if (const uint32_t status = ReadRange(PreservedBase, iBoard, preserved); status != 0)
    return status;

  const uint32_t word1 = FlashEraseWord1 | (deviceId & 0xFFFFu);
  if (const uint32_t status = PIO_Out32(Board(iBoard), FlashEraseOffset, word1); status != 0)
    return status;
  if (const uint32_t status = PIO_Out32(Board(iBoard), FlashEraseOffset, FlashEraseWord2);
      status != 0)
    return status;
  Sleep(EraseSettleMs);

  // Every byte goes back, 0xFF included.
  return ProgramRange(PreservedBase, preserved, iBoard);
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

uint32_t EraseFlash(int64_t iBoard) {
  TFlashBuf preserved;
  if (const uint32_t status = EraseKeepingUpperHalf(iBoard, preserved); status != 0) return status;
  return VerifyRange(PreservedBase, preserved, iBoard);
}

uint32_t ReadFlash(TFlashBuf& Buf, int64_t iBoard) {
  TFlashBuf read;
  if (const uint32_t status = ReadRange(0, iBoard, read); status != 0) return status;
  Buf = read;
  return 0;
}

uint32_t WriteFlash(const TFlashBuf& Buf, int64_t iBoard) {
  TFlashBuf preserved;
  if (const uint32_t status = EraseKeepingUpperHalf(iBoard, preserved); status != 0) return status;
  if (const uint32_t status = ProgramRange(0, Buf, iBoard); status != 0) return status;
  // Check both halves only now, when the card is no longer being programmed.
  if (const uint32_t status = VerifyRange(0, Buf, iBoard); status != 0) return status;
  return VerifyRange(PreservedBase, preserved, iBoard);
}
