// ADCModel: how the library sees a card's analog input. Range arguments and codes, data rows
// and their conversion to volts, and the index check of every per-sequencer export. Nothing
// here is exported; the settings, the immediate conversions and the acquisition share it.
#pragma once

#include <cstdint>

#include "Core.h"

// Start/stop word: bits 7-9 hold the range code of the conversion it starts, bits 12-14 the
// channel (or the highest channel of a scan); bit 17 is set in every 32-bit word written.
inline constexpr uint32_t ADCCmd_RangeMask = 0x380;
inline constexpr uint32_t ADCCmd_RangeShift = 7;
inline constexpr uint32_t ADCCmd_ChannelMask = 0x7000;
inline constexpr uint32_t ADCCmd_ChannelShift = 12;
inline constexpr uint32_t ADCCmd_Bit17 = 0x20000;

// Data row: counts in bits 0-15 (signed), range code in 16-18, channel field in 20-23,
// bit 31 set = no conversion. 0x80000000 is the fill value of entries no conversion reached.
inline constexpr uint32_t ADRow_NoData = 0x80000000;
inline constexpr uint32_t ADRow_RangeShift = 16;
inline constexpr uint32_t ADRow_ChannelShift = 20;

// The range code that no input range has: rejected as an argument, NaN in a row.
inline constexpr uint32_t ADCNoRangeCode = 6;

// The quiet NaN that stands for "no value" wherever the library delivers volts.
inline constexpr uint64_t NaNBits = 0xFFF8000000000000ull;
double NoValueV() noexcept;

// Volts per count of a range code (0-7); 0.0 for code 6, which has no input range. The
// nominal span of a code is 16000 counts.
double VoltsPerCount(uint32_t RangeCode) noexcept;

// Translates a range argument in place to its code: 0 for a code (0-5, 7) or a named
// analog-input range constant; ERROR_HANDLE_EOF (38) for rcNoChange (keep the range; the
// callers turn it into success); ERROR_INVALID_PARAMETER (87) for anything else, 6 included.
// The argument is changed only on success. Sets no last-error value.
uint32_t ValidateADCRange(uint32_t& Range) noexcept;

// A data row in volts: counts x volts per count of its code, rounded once; NaN (NaNBits)
// for a no-data row or code 6. No allocation, no lock.
double VFromRow(uint32_t Row) noexcept;

// Splits a row into the outputs whose pointer is not nil: counts (bits 0-15), status
// (bits 16-31: range code in 0-2, channel in 4-7, no-data in 15), timestamp (always 0) and
// volts (VFromRow). No allocation, no lock.
void ParseADRow(uint32_t Row, uint16_t* pStatus, uint16_t* pTimestamp, uint16_t* pDataCounts,
                double* pDataV) noexcept;

// Checked register reads for the analog-input code: the value through Value and the read's
// status (the last-error value that PIO_In16/PIO_In32 leave) as the result. A failed read's
// failure value must never become a command word or data.
uint32_t ReadRegister16(uint64_t iBoard, uint32_t Offset, uint16_t& Value) noexcept;
uint32_t ReadRegister32(uint64_t iBoard, uint32_t Offset, uint32_t& Value) noexcept;

// The board check, then iSequencer < 2 (ERROR_INVALID_INDEX otherwise). A bad board returns
// the board check's result with its last-error value; otherwise the result is also left as
// the last-error value.
uint32_t ValidateBoardAndSequencerIndex(uint64_t iBoard, uint32_t iSequencer) noexcept;
