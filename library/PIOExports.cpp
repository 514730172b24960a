#include "PIOExports.h"

#include "Core.h"

namespace {

// The request record of one access: input and output of its request.
TPortOp MakePortOp(uint8_t N, uint32_t Offset, uint32_t Data32) noexcept {
  TPortOp DataBuffer{};
  DataBuffer.Addr = static_cast<uint16_t>(Offset);  // the driver takes a 16-bit offset
  DataBuffer.Flags = pofRelative;
  DataBuffer.Size = N;
  DataBuffer.Data32 = Data32;
  return DataBuffer;
}

constexpr uint32_t CutToWidth(uint8_t N, uint32_t Value) noexcept {
  return N >= 4 ? Value : Value & ((1u << (8 * N)) - 1);
}

}  // namespace

uint32_t _InN(uint8_t N, uint64_t iBoard, uint32_t Offset) noexcept {
  const uint32_t FailureValue = CutToWidth(N, PIOReadFailureValue);
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) {
    SetLastError(Status);
    return FailureValue;
  }
  try {
    TPortOp DataBuffer = MakePortOp(N, Offset, 0);
    SetLastError(ERROR_SUCCESS);
    const uint32_t Status =
        DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_PORT_IN, &DataBuffer, sizeof DataBuffer,
                          &DataBuffer, sizeof DataBuffer, nullptr, nullptr);
    if (Status != ERROR_SUCCESS) {
      SetLastError(Status);
      return FailureValue;
    }
    return CutToWidth(N, DataBuffer.Data32);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return FailureValue;
  }
}

uint32_t _OutN(uint8_t N, uint64_t iBoard, uint32_t Offset, uint32_t Data) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  try {
    TPortOp DataBuffer = MakePortOp(N, Offset, Data);
    return DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_PORT_OUT, &DataBuffer, sizeof DataBuffer,
                             &DataBuffer, sizeof DataBuffer, nullptr, nullptr);
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

extern "C" {

uint8_t TARNOK_CDECL PIO_In8(uint64_t iBoard, uint32_t Offset) noexcept {
  return static_cast<uint8_t>(_InN(1, iBoard, Offset));
}

uint16_t TARNOK_CDECL PIO_In16(uint64_t iBoard, uint32_t Offset) noexcept {
  return static_cast<uint16_t>(_InN(2, iBoard, Offset));
}

uint32_t TARNOK_CDECL PIO_In32(uint64_t iBoard, uint32_t Offset) noexcept {
  return _InN(4, iBoard, Offset);
}

uint32_t TARNOK_CDECL PIO_Out8(uint64_t iBoard, uint32_t Offset, uint8_t Data) noexcept {
  return _OutN(1, iBoard, Offset, Data);
}

uint32_t TARNOK_CDECL PIO_Out16(uint64_t iBoard, uint32_t Offset, uint16_t Data) noexcept {
  return _OutN(2, iBoard, Offset, Data);
}

uint32_t TARNOK_CDECL PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Data) noexcept {
  return _OutN(4, iBoard, Offset, Data);
}

}  // extern "C"
