// DACExports: the analog outputs. Every operation ends in 32-bit command words written to the
// card's DAC command register; nothing is read back, the library's knowledge of each output's
// range is the board's LastDACRanges.
#pragma once

#include <cstdint>

#include "TarnokExport.h"

// LTC2664 command word (every register map but rmKorvane): Data in bits 0-15, Address in
// 16-19, Command in 20-23.
inline constexpr uint32_t LTC2664Cmd_Data = 3;       // write the code to one output, update it
inline constexpr uint32_t LTC2664Cmd_Range = 6;      // write the span of one output
inline constexpr uint32_t LTC2664Cmd_Data_All = 10;  // write the code to all, update all
inline constexpr uint32_t LTC2664Cmd_Range_All = 14;  // write the span of all outputs

// Command word of the rmKorvane boards' DAC: Data in bits 0-15, the output within its group
// of four in 16-17, Command in 18-20, the group select in 21-22 (bit 21 outputs 0-3, bit 22
// outputs 4-7).
inline constexpr uint32_t VIDACCmd_Data = 0;   // write the output code
inline constexpr uint32_t VIDACCmd_Range = 7;  // set the range: Data = code OR VIDACRangeMark
inline constexpr uint32_t VIDACRangeMark = 0x4150;

// What "not set since the library was loaded" looks like in LastDACRanges, and the code an
// output in that state is converted with (-10 to +10 V).
inline constexpr uint32_t DACRangeNotSet = 0xFFFFFFFF;
inline constexpr uint32_t DACRangeAssumed = 3;

// The conversion parameters of one range code: counts = V / Span * 65536 + CountOffset.
struct TDACRangeParam {
  double Span;          // full width of the range, in V or mA
  int32_t CountOffset;  // added to the scaled value
};

// 0 with an accepted range code or constant in Range (a constant is turned into its code in
// place), ERROR_HANDLE_EOF for rcNoChange (nothing to change; Range unchanged), else
// ERROR_INVALID_PARAMETER. The board index is not checked.
uint32_t ValidateDACRange(uint32_t& Range, uint64_t iBoard) noexcept;
// The parameters of a range code for the board's family; a NaN Span and CountOffset
// 0x80000000 for a code the family does not have.
TDACRangeParam GetDACRangeParam(uint64_t iBoard, uint32_t RangeCode) noexcept;

// Build one command word and write it to the board's DAC command register; the write's status.
uint32_t LTC2664_WriteDAC(uint64_t iBoard, uint32_t Command, uint32_t Address,
                          uint32_t Data) noexcept;
uint32_t VIDAC_WriteDAC(uint64_t iBoard, uint32_t Command, uint32_t Address,
                        uint32_t Data) noexcept;

// The counts that V gives on a range: 0 and the counts, ERROR_INVALID_DATA when they fall
// outside 0 to 0xFFFF, ERROR_INTERNAL_ERROR for a V that is not finite or whose scaled value
// does not fit 64 bits. Rounds to the nearest, ties to even, whatever the FPU's mode.
uint32_t DACCountsFromV(double V, const TDACRangeParam& Param, uint16_t& Counts) noexcept;

extern "C" {
TARNOK_EXPORT uint32_t TARNOK_CDECL DAC_SetRange1(uint64_t iBoard, uint32_t Ch,
                                                  uint32_t Range) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL DAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCt,
                                                    const uint32_t* pRange) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL DAC_OutputCounts(uint64_t iBoard, uint32_t Ch,
                                                     uint64_t Counts) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL DAC_OutputV(uint64_t iBoard, uint32_t Ch, double V) noexcept;
}
