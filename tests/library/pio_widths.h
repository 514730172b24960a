// The register exports by access width (1, 2 or 4 bytes), so that a table of widths reaches
// each of them.
#pragma once

#include <cstdint>

#include "PIOExports.h"

namespace tarnok_test {

// `value` cut to `width` bytes.
inline uint32_t Cut(uint32_t value, uint8_t width) {
  return width == 4 ? value : value & ((1u << 8 * width) - 1);
}

// What a single read returns when it fails.
inline uint32_t FailureValue(uint8_t width) { return Cut(0xAA55AA55, width); }

inline uint32_t In(uint8_t width, uint64_t iBoard, uint32_t Offset) {
  switch (width) {
    case 1:
      return PIO_In8(iBoard, Offset);
    case 2:
      return PIO_In16(iBoard, Offset);
    default:
      return PIO_In32(iBoard, Offset);
  }
}

// Data cut to the width, as a caller of that width passes it.
inline uint32_t Out(uint8_t width, uint64_t iBoard, uint32_t Offset, uint32_t Data) {
  switch (width) {
    case 1:
      return PIO_Out8(iBoard, Offset, static_cast<uint8_t>(Data));
    case 2:
      return PIO_Out16(iBoard, Offset, static_cast<uint16_t>(Data));
    default:
      return PIO_Out32(iBoard, Offset, Data);
  }
}

// The INS or OUTS export of one width on a byte buffer.
inline uint32_t Ins(uint8_t width, uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                    void* pData) {
  switch (width) {
    case 1:
      return PIO_INS8(iBoard, Offset, DataCt, static_cast<uint8_t*>(pData));
    case 2:
      return PIO_INS16(iBoard, Offset, DataCt, static_cast<uint16_t*>(pData));
    default:
      return PIO_INS32(iBoard, Offset, DataCt, static_cast<uint32_t*>(pData));
  }
}

inline uint32_t Outs(uint8_t width, uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                     const void* pData) {
  switch (width) {
    case 1:
      return PIO_OUTS8(iBoard, Offset, DataCt, static_cast<const uint8_t*>(pData));
    case 2:
      return PIO_OUTS16(iBoard, Offset, DataCt, static_cast<const uint16_t*>(pData));
    default:
      return PIO_OUTS32(iBoard, Offset, DataCt, static_cast<const uint32_t*>(pData));
  }
}

}  // namespace tarnok_test
