// PIOExports: register access to a card through the driver.
#pragma once

#include <cstdint>

#include "TarnokExport.h"
#include "platform/win32.h"

// What a failed single read returns, cut to the access width; the last-error value tells it
// apart from a register that holds the same value.
inline constexpr uint32_t PIOReadFailureValue = 0xAA55AA55;

// One read or write of N = 1, 2 or 4 bytes at Offset (only its low 16 bits reach the
// driver). _InN returns the value, or the failure value with the status as last error;
// _OutN returns the status.
uint32_t _InN(uint8_t N, uint64_t iBoard, uint32_t Offset) noexcept;
uint32_t _OutN(uint8_t N, uint64_t iBoard, uint32_t Offset, uint32_t Data) noexcept;

extern "C" {
TARNOK_EXPORT uint8_t TARNOK_CDECL PIO_In8(uint64_t iBoard, uint32_t Offset) noexcept;
TARNOK_EXPORT uint16_t TARNOK_CDECL PIO_In16(uint64_t iBoard, uint32_t Offset) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_In32(uint64_t iBoard, uint32_t Offset) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_Out8(uint64_t iBoard, uint32_t Offset,
                                             uint8_t Data) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_Out16(uint64_t iBoard, uint32_t Offset,
                                              uint16_t Data) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_Out32(uint64_t iBoard, uint32_t Offset,
                                              uint32_t Data) noexcept;
}
