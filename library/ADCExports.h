// ADCExports: the analog-input settings. Each lives only in the card's registers: ranges,
// the pace of each sequencer, the number of channels scanned and the input mode. The setters
// are guarded operations and refuse while an acquisition runs on the sequencer.
#pragma once

#include <cstdint>

#include "TarnokExport.h"

// The divisor of a pace: ERROR_SUCCESS and Divisor (0 for 0 Hz), or ERROR_INVALID_DATA when
// the quotient BaseClock / Hz is not finite or does not round to a divisor from 1 to
// 2^32 - 1 (too fast, negative, too slow). Rounding is to the nearest integer, ties to even,
// whatever the FPU's rounding mode.
uint32_t RateDivisor(uint32_t BaseClock, double Hz, uint32_t& Divisor) noexcept;

extern "C" {
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                                  uint32_t RangeCode) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer,
                                                    uint32_t RangeCt,
                                                    const uint32_t* pRangeCodes) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetRate(uint64_t iBoard, uint32_t iSequencer,
                                                double Hz) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetRate(uint64_t iBoard, uint32_t iSequencer,
                                                double* pHz) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                                        uint32_t ChCt) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetDifferential(uint64_t iBoard,
                                                        uint32_t bDifferential) noexcept;
}
