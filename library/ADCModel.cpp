/*
 * Turns range arguments into range codes and data rows into volts, and provides the index check
 * and checked register reads used by the analog-input code. A range code indexes SpanV directly.
 * Named constants reach the same codes through NamedRanges. Volts are the row's signed 16-bit
 * counts times the span of its code, divided by 16000.
 */
#include "ADCModel.h"

#include <array>
#include <bit>

#include "PIOExports.h"

namespace {

// Nominal span in volts per range code; exact in binary, so counts x span is exact and the
// one division by 16000 is the only rounding.
constexpr std::array<double, 8> SpanV = {12.0, 5.0, 2.5, 1.25, 0.625, 0.3125, 0.0, 10.0};
constexpr double CountsPerSpan = 16000.0;

struct TNamedRange {
  uint32_t Constant;
  uint32_t Code;
};
// Code 6 has no entry, so no named constant can translate to it.
constexpr std::array<TNamedRange, 7> NamedRanges = {{
    {rcBipolar12, 0},
    {rcBipolar5, 1},
    {rcBipolar2_5, 2},
    {rcBipolar1_25, 3},
    {rcBipolar_625, 4},
    {rcBipolar_3125, 5},
    {rcBipolar10, 7},
}};

}  // namespace

double NoValueV() noexcept { return std::bit_cast<double>(NaNBits); }

double VoltsPerCount(uint32_t RangeCode) noexcept {
  return RangeCode < SpanV.size() ? SpanV[RangeCode] / CountsPerSpan : 0.0;
}

uint32_t ValidateADCRange(uint32_t& Range) noexcept {
  if (Range == rcNoChange) return ERROR_HANDLE_EOF;
  // Values up to 7 are always taken as codes, so the named table is searched only for larger
  // values.
  if (Range <= 7) return Range == ADCNoRangeCode ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  for (const TNamedRange& Named : NamedRanges) {
    if (Named.Constant == Range) {
      Range = Named.Code;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

double VFromRow(uint32_t Row) noexcept {
  if ((Row & ADRow_NoData) != 0) return NoValueV();
  const uint32_t Code = (Row >> ADRow_RangeShift) & 7;
  if (Code == ADCNoRangeCode) return NoValueV();
  // Example: low half 0xC180 is -16000 as int16; with code 1 (5 V span) that gives -16000 x 5 /
  // 16000 = -5.0 V.
  const auto Counts = static_cast<int16_t>(Row & 0xFFFF);
  return Counts * SpanV[Code] / CountsPerSpan;
}

void ParseADRow(uint32_t Row, uint16_t* pStatus, uint16_t* pTimestamp, uint16_t* pDataCounts,
                double* pDataV) noexcept {
  if (pDataCounts != nullptr) *pDataCounts = static_cast<uint16_t>(Row & 0xFFFF);
  if (pStatus != nullptr) *pStatus = static_cast<uint16_t>(Row >> 16);
  if (pTimestamp != nullptr) *pTimestamp = 0;
  if (pDataV != nullptr) *pDataV = VFromRow(Row);
}

uint32_t ValidateBoardAndSequencerIndex(uint64_t iBoard, uint32_t iSequencer) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  // Success is stored as the last-error value too, so a stale failure from an earlier call is
  // cleared.
  const uint32_t Status = iSequencer < 2 ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
  SetLastError(Status);
  return Status;
}

uint32_t ReadRegister16(uint64_t iBoard, uint32_t Offset, uint16_t& Value) noexcept {
  Value = PIO_In16(iBoard, Offset);
  return static_cast<uint32_t>(GetLastError());
}

uint32_t ReadRegister32(uint64_t iBoard, uint32_t Offset, uint32_t& Value) noexcept {
  Value = PIO_In32(iBoard, Offset);
  return static_cast<uint32_t>(GetLastError());
}
