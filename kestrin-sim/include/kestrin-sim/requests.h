// The request codes and records of the Kestrin driver interface, as the simulated driver
// serves them. For tests and tools; the library keeps its own declarations.
#pragma once

#include <cstdint>

namespace ksim {

// Code = device type << 16 | access << 14 | function << 2 | method.
inline constexpr uint32_t kDeviceType = 0x80FF;
inline constexpr uint32_t kAnyAccess = 0, kReadAccess = 1, kWriteAccess = 2;
inline constexpr uint32_t kBuffered = 0, kDirectIn = 1, kDirectOut = 2;
// Functions of the driver's own range; a code of the driver's device type with a function
// in it that the driver does not serve fails with ERROR_NOT_SUPPORTED, any other code with
// ERROR_INVALID_FUNCTION.
inline constexpr uint32_t kFirstFunction = 0x800;
inline constexpr uint32_t kLastFunction = 0x8FF;

constexpr uint32_t RequestCode(uint32_t function, uint32_t method, uint32_t access) {
  return kDeviceType << 16 | access << 14 | function << 2 | method;
}
constexpr uint32_t RequestDeviceType(uint32_t code) { return code >> 16; }
constexpr uint32_t RequestAccess(uint32_t code) { return (code >> 14) & 3; }
constexpr uint32_t RequestFunction(uint32_t code) { return (code >> 2) & 0xFFF; }
constexpr uint32_t RequestMethod(uint32_t code) { return code & 3; }

inline constexpr uint32_t IOCTL_QUERY_INFO = 0x80FF6000;
inline constexpr uint32_t IOCTL_QUERY_BAR_BASE = 0x80FF6004;
inline constexpr uint32_t IOCTL_IRQ_WAIT_BEGIN = 0x80FF6040;
inline constexpr uint32_t IOCTL_IRQ_WAIT_ABORT = 0x80FF2048;
inline constexpr uint32_t IOCTL_IRQ_POLL = 0x80FF6050;
inline constexpr uint32_t IOCTL_PORT_IN = 0x80FF6080;
inline constexpr uint32_t IOCTL_PORT_OUT = 0x80FFA088;
inline constexpr uint32_t IOCTL_PIO_INSTR = 0x80FF6086;
inline constexpr uint32_t IOCTL_PIO_OUTSTR = 0x80FFA08D;
inline constexpr uint32_t IOCTL_DMA_PIONG_CONTROL = 0x80FFA100;
inline constexpr uint32_t IOCTL_DMA_PIONG_READ = 0x80FF6102;

static_assert(IOCTL_PORT_OUT == RequestCode(0x822, kBuffered, kWriteAccess));
static_assert(IOCTL_PIO_OUTSTR == RequestCode(0x823, kDirectIn, kWriteAccess));
static_assert(IOCTL_DMA_PIONG_READ == RequestCode(0x840, kDirectOut, kReadAccess));

// Control bytes of IOCTL_DMA_PIONG_CONTROL.
inline constexpr uint8_t kDmaStart = 0x11;
inline constexpr uint8_t kDmaStop = 0x10;

// TPortOp, 8 bytes little-endian: Addr 16 @0, Flags 8 @2, Size 8 @3, Data32 32 @4.
inline constexpr uint8_t pofRelative = 1;
// TCardInfo, 8 bytes: DeviceID 32 @0, BaseAddress 16 @4, Reserved 16 @6.
inline constexpr uint32_t kPortOpSize = 8;
inline constexpr uint32_t kCardInfoSize = 8;

// A failed IOCTL_IRQ_POLL: no interrupt was latched.
inline constexpr uint32_t kPollNothingLatched = 259;  // ERROR_NO_MORE_ITEMS
// How a pending IRQ wait ends when an interrupt arrives (the driver's warning status).
inline constexpr uint32_t kIrqWaitCompleted = 18;  // ERROR_NO_MORE_FILES
// Requests on a handle whose machine has been replaced.
inline constexpr uint32_t kDeviceGone = 55;  // ERROR_DEV_NOT_EXIST

}  // namespace ksim
