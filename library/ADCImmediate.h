// ADCImmediate: immediate conversions, done entirely inside one call without acquisition
// threads or DMA. A scan converts every channel of the board's sequencers once; how depends
// on the board's immediate mode (16-bit commands with a one-row lag, paced 32-bit commands,
// or a short continuous run of sequencer 0).
#pragma once

#include <array>
#include <cstdint>

#include "TarnokExport.h"

// Entries of a scan array: sequencer s's channel c at s * ADCChCt + c.
inline constexpr uint32_t ScanEntryCt = 16;

// The two range words (channel n's code in bits 4n to 4n+3), sequencer 0 first.
using TRangeWords = std::array<uint32_t, 2>;

// Empties the sequencer's FIFO (a write of 0 to its data register); the write's status.
uint32_t ClearFIFO(uint64_t iBoard, uint32_t iSequencer) noexcept;

// The three paths of ADC_GetImmediateScanRaw, after the range registers hold Gains. Each
// returns a status; the first failed register access ends the path with its status, and the
// output entries that it preset or filled hold 0x80000000 again (only the 32-bit path's
// ERROR_READ_FAULT keeps the rows that the card delivered).
uint32_t GetImmediateScanRaw_Native16(uint64_t iBoard, uint32_t* pRawData, uint32_t Range,
                                      const TRangeWords& NewGains);
uint32_t GetImmediateScanRaw_Native32(uint64_t iBoard, uint32_t* pRawData, uint32_t Range,
                                      const TRangeWords& NewGains);
uint32_t GetImmediateScanRaw_Emulated(uint64_t iBoard, uint32_t* pRawData, uint32_t Range,
                                      const TRangeWords& NewGains);

// How long the emulated path waits for its rows (each of its two waits), in milliseconds:
// a scan at its 10 kHz pace fills the FIFO to its level in under 3 ms.
inline constexpr uint32_t EmulatedWaitMs = 500;

extern "C" {
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRawData,
                                                            uint32_t Range) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetImmediateScanV(uint64_t iBoard, double* pVData,
                                                          uint32_t Range) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer,
                                                        uint32_t* Data, uint32_t Ch,
                                                        uint32_t Range) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer,
                                                      double* V, uint32_t Ch,
                                                      uint32_t Range) noexcept;
}
