#include "DACExports.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <vector>

#include "Core.h"
#include "PIOExports.h"

namespace {

// The range constants each family accepts; a constant's position is its range code.
constexpr uint32_t LTC2664RangeConstants[] = {rcUnipolar5, rcUnipolar10, rcBipolar5,
                                              rcBipolar10, rcBipolar2_5};
constexpr uint32_t VIDACRangeConstants[] = {rcUnipolar5,   rcUnipolar10,  rcBipolar5,
                                            rcBipolar10,   rcCurrent4_20, rcCurrent0_20,
                                            rcCurrent0_24};

// Conversion parameters by range code.
constexpr TDACRangeParam LTC2664RangeParams[] = {
    {5.0, 0}, {10.0, 0}, {10.0, 0x8000}, {20.0, 0x8000}, {5.0, 0x8000}};
constexpr TDACRangeParam VIDACRangeParams[] = {
    {5.0, 0}, {10.0, 0}, {10.0, 0x8000}, {20.0, 0x8000}, {16.0, -0x4000}, {20.0, 0}, {24.0, 0}};

// The rmKorvane boards carry the second DAC family; every other board an LTC2664.
bool IsVIDACBoard(uint64_t iBoard) noexcept { return Dev[iBoard].RegisterMap == rmKorvane; }

// LastDACRanges is written and read by the exports of any thread without a lock.
uint32_t RecordedRange(TDeviceData& Board, uint32_t Output) noexcept {
  return std::atomic_ref(Board.LastDACRanges[Output]).load(std::memory_order_relaxed);
}
void RecordRange(TDeviceData& Board, uint32_t Output, uint32_t Code) noexcept {
  std::atomic_ref(Board.LastDACRanges[Output]).store(Code, std::memory_order_relaxed);
}

// The one word that sets one output's range, in the board's family.
uint32_t WriteOutputRange(uint64_t iBoard, uint32_t Output, uint32_t Code) noexcept {
  if (IsVIDACBoard(iBoard))
    return VIDAC_WriteDAC(iBoard, VIDACCmd_Range, Output, Code | VIDACRangeMark);
  return LTC2664_WriteDAC(iBoard, LTC2664Cmd_Range, Output, Code);
}

// The one word that drives one output with a code (never an all-output command).
uint32_t WriteOutputCode(uint64_t iBoard, uint32_t Output, uint32_t Counts) noexcept {
  if (IsVIDACBoard(iBoard)) return VIDAC_WriteDAC(iBoard, VIDACCmd_Data, Output, Counts);
  return LTC2664_WriteDAC(iBoard, LTC2664Cmd_Data, Output, Counts);
}

uint32_t CheckBoardAndChannel(uint64_t iBoard, uint32_t Ch) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (Ch != ciAll && Ch >= Dev[iBoard].DACCt) return ERROR_INVALID_INDEX;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t ValidateDACRange(uint32_t& Range, uint64_t iBoard) noexcept {
  if (Range == rcNoChange) return ERROR_HANDLE_EOF;
  const std::span<const uint32_t> Constants =
      IsVIDACBoard(iBoard) ? std::span<const uint32_t>(VIDACRangeConstants)
                           : std::span<const uint32_t>(LTC2664RangeConstants);
  if (Range < Constants.size()) return ERROR_SUCCESS;
  const auto Found = std::find(Constants.begin(), Constants.end(), Range);
  if (Found == Constants.end()) return ERROR_INVALID_PARAMETER;
  Range = static_cast<uint32_t>(Found - Constants.begin());
  return ERROR_SUCCESS;
}

TDACRangeParam GetDACRangeParam(uint64_t iBoard, uint32_t RangeCode) noexcept {
  const std::span<const TDACRangeParam> Params =
      IsVIDACBoard(iBoard) ? std::span<const TDACRangeParam>(VIDACRangeParams)
                           : std::span<const TDACRangeParam>(LTC2664RangeParams);
  if (RangeCode < Params.size()) return Params[RangeCode];
  return {std::nan(""), static_cast<int32_t>(0x80000000u)};
}

uint32_t LTC2664_WriteDAC(uint64_t iBoard, uint32_t Command, uint32_t Address,
                          uint32_t Data) noexcept {
  const uint32_t Word = (Command & 0xF) << 20 | (Address & 0xF) << 16 | (Data & 0xFFFF);
  return PIO_Out32(iBoard, DACOffset, Word);
}

uint32_t VIDAC_WriteDAC(uint64_t iBoard, uint32_t Command, uint32_t Address,
                        uint32_t Data) noexcept {
  const uint32_t GroupSelect = (Address & 4) != 0 ? 2 : 1;
  const uint32_t Word =
      GroupSelect << 21 | (Command & 7) << 18 | (Address & 3) << 16 | (Data & 0xFFFF);
  return PIO_Out32(iBoard, DACOffset, Word);
}

uint32_t DACCountsFromV(double V, const TDACRangeParam& Param, uint16_t& Counts) noexcept {
  if (!std::isfinite(V)) return ERROR_INTERNAL_ERROR;
  // The quotient is rounded to a double even where the FPU keeps more precision (x87 on
  // i386), so that every build rounds the same value; the scaling by 65536 is exact.
  const volatile double Quotient = V / Param.Span;
  const double Scaled = Quotient * 65536.0;
  // Also refuses a NaN from a Span that is not a number.
  if (!(Scaled >= -0x1p63 && Scaled < 0x1p63)) return ERROR_INTERNAL_ERROR;
  const double Floor = std::floor(Scaled);
  // Far outside the 16 bits: refused before the sum could leave 64 bits.
  if (Floor < -0x1p20 || Floor > 0x1p20) return ERROR_INVALID_DATA;
  // Ties to even by hand: the caller may have changed the FPU's rounding mode.
  const double Fraction = Scaled - Floor;
  auto Rounded = static_cast<int64_t>(Floor);
  if (Fraction > 0.5 || (Fraction == 0.5 && (Rounded & 1) != 0)) ++Rounded;
  const int64_t Sum = Rounded + Param.CountOffset;
  if (Sum < 0 || Sum > 0xFFFF) return ERROR_INVALID_DATA;
  Counts = static_cast<uint16_t>(Sum);
  return ERROR_SUCCESS;
}

extern "C" {

// An output's range is recorded only once the word that sets it was written, so the record
// never names a range that the output does not have.
uint32_t TARNOK_CDECL DAC_SetRange1(uint64_t iBoard, uint32_t Ch, uint32_t Range) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = CheckBoardAndChannel(iBoard, Ch); Status != ERROR_SUCCESS)
      return Status;
    uint32_t Code = Range;
    if (const uint32_t Status = ValidateDACRange(Code, iBoard); Status != ERROR_SUCCESS)
      return Status == ERROR_HANDLE_EOF ? ERROR_SUCCESS : Status;
    TDeviceData& Board = Dev[iBoard];

    if (Ch != ciAll) {
      const uint32_t Status = WriteOutputRange(iBoard, Ch, Code);
      if (Status == ERROR_SUCCESS) RecordRange(Board, Ch, Code);
      return Status;
    }
    if (!IsVIDACBoard(iBoard)) {
      // One word sets every output of the LTC2664.
      const uint32_t Status = LTC2664_WriteDAC(iBoard, LTC2664Cmd_Range_All, 0, Code);
      if (Status == ERROR_SUCCESS)
        for (uint32_t Output = 0; Output < Board.DACCt; ++Output) RecordRange(Board, Output, Code);
      return Status;
    }
    // Every output gets its word, also after a failure; a failure is reported even when a
    // later write succeeds.
    uint32_t Failure = ERROR_SUCCESS;
    for (uint32_t Output = 0; Output < Board.DACCt; ++Output) {
      const uint32_t Status = WriteOutputRange(iBoard, Output, Code);
      if (Status == ERROR_SUCCESS)
        RecordRange(Board, Output, Code);
      else
        Failure = Status;
    }
    return Failure;
  });
}

uint32_t TARNOK_CDECL DAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCt,
                                      const uint32_t* pRange) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
    if (RangeCt == 0) return ERROR_SUCCESS;
    if (pRange == nullptr) return ERROR_INVALID_ADDRESS;
    TDeviceData& Board = Dev[iBoard];
    const uint32_t n = std::min(RangeCt, Board.DACCt);
    std::vector<uint32_t> Ranges(Board.DACCt);
    if (!PlatSafeRead(Ranges.data(), pRange, n * sizeof(uint32_t))) return ERROR_INVALID_ADDRESS;

    // All are checked before anything is written.
    for (uint32_t i = 0; i < n; ++i) {
      if (Ranges[i] == rcNoChange) continue;
      if (const uint32_t Status = ValidateDACRange(Ranges[i], iBoard); Status != ERROR_SUCCESS)
        return Status;
    }
    // The last value given goes on for the outputs beyond it.
    std::fill(Ranges.begin() + n, Ranges.end(), Ranges[n - 1]);

    for (uint32_t Output = 0; Output < Board.DACCt; ++Output) {
      if (Ranges[Output] == rcNoChange) continue;
      const uint32_t Status = WriteOutputRange(iBoard, Output, Ranges[Output]);
      if (Status != ERROR_SUCCESS) return Status;
      RecordRange(Board, Output, Ranges[Output]);
    }
    return ERROR_SUCCESS;
  });
}

uint32_t TARNOK_CDECL DAC_OutputCounts(uint64_t iBoard, uint32_t Ch, uint64_t Counts) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = CheckBoardAndChannel(iBoard, Ch); Status != ERROR_SUCCESS)
      return Status;
    // A code has 16 bits: more would drive the low bits alone, a value never asked for.
    if (Counts > 0xFFFF) return ERROR_INVALID_DATA;
    const auto Code = static_cast<uint32_t>(Counts);
    if (!IsVIDACBoard(iBoard)) {
      if (Ch == ciAll) return LTC2664_WriteDAC(iBoard, LTC2664Cmd_Data_All, 0, Code);
      return LTC2664_WriteDAC(iBoard, LTC2664Cmd_Data, Ch, Code);
    }
    if (Ch != ciAll) return VIDAC_WriteDAC(iBoard, VIDACCmd_Data, Ch, Code);
    uint32_t Failure = ERROR_SUCCESS;
    for (uint32_t Output = 0; Output < Dev[iBoard].DACCt; ++Output) {
      if (const uint32_t Status = VIDAC_WriteDAC(iBoard, VIDACCmd_Data, Output, Code);
          Status != ERROR_SUCCESS)
        Failure = Status;
    }
    return Failure;
  });
}

uint32_t TARNOK_CDECL DAC_OutputV(uint64_t iBoard, uint32_t Ch, double V) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = CheckBoardAndChannel(iBoard, Ch); Status != ERROR_SUCCESS)
      return Status;
    TDeviceData& Board = Dev[iBoard];
    const uint32_t First = Ch == ciAll ? 0 : Ch;
    const uint32_t End = Ch == ciAll ? Board.DACCt : Ch + 1;
    // Each output by its own recorded range; the first that cannot take V ends the call.
    for (uint32_t Output = First; Output < End; ++Output) {
      uint32_t Code = RecordedRange(Board, Output);
      if (Code == DACRangeNotSet) Code = DACRangeAssumed;
      uint16_t Counts = 0;
      if (const uint32_t Status = DACCountsFromV(V, GetDACRangeParam(iBoard, Code), Counts);
          Status != ERROR_SUCCESS)
        return Status;
      if (const uint32_t Status = WriteOutputCode(iBoard, Output, Counts); Status != ERROR_SUCCESS)
        return Status;
    }
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
