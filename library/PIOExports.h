// PIOExports: register access to a card through the driver, the card's interrupt and its
// DMA ping-pong transfers.
#pragma once

#include <cstdint>
#include <string_view>

#include "TarnokExport.h"
#include "platform/win32.h"

// What a failed single read returns, cut to the access width; the last-error value tells it
// apart from a register that holds the same value.
inline constexpr uint32_t PIOReadFailureValue = 0xAA55AA55;

// The DMA ping-pong control bytes that start and stop a transfer.
inline constexpr std::string_view DMAPiongStart{"\x11", 1};
inline constexpr std::string_view DMAPiongStop{"\x10", 1};

// One read or write of N = 1, 2 or 4 bytes at Offset (only its low 16 bits reach the
// driver). _InN returns the value, or the failure value with the status as last error;
// _OutN returns the status.
uint32_t _InN(uint8_t N, uint64_t iBoard, uint32_t Offset) noexcept;
uint32_t _OutN(uint8_t N, uint64_t iBoard, uint32_t Offset, uint32_t Data) noexcept;

// DataCt accesses of DataN bytes each at Offset in one string request (IOCTL_PIO_INSTR or
// IOCTL_PIO_OUTSTR); pBuf holds DataN * DataCt bytes. The driver learns the count only from
// that length. Returns the request's status.
uint32_t _DirSN(uint32_t DirIOCTL, uint8_t DataN, uint64_t iBoard, uint32_t Offset,
                uint32_t DataCt, void* pBuf) noexcept;

// Sends the bytes of Control as one DMA control request, with no room for a reply.
uint32_t DoDMAPiongControl(uint64_t iBoard, std::string_view Control) noexcept;
// PIO_DMAPiongIn for the library's own records, which are known to be sound: without the
// check of the caller's overlapped record.
uint32_t DoDMAPiongIn(uint64_t iBoard, uint8_t* pData, uint32_t DataSize,
                      OVERLAPPED* pOverlap) noexcept;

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

// DataCt reads or writes of one register. One element goes through the single access (and
// a read then leaves its status as the last-error value too); any other count, 0 included,
// through one string request.
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                             uint8_t* pData) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                              uint16_t* pData) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                              uint32_t* pData) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                              const uint8_t* pData) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_OUTS16(uint64_t iBoard, uint32_t Offset,
                                               uint32_t DataCt, const uint16_t* pData) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_OUTS32(uint64_t iBoard, uint32_t Offset,
                                               uint32_t DataCt, const uint32_t* pData) noexcept;

// The card's interrupt. IRQIndex is not used: the card has one interrupt (iiOnly).
// PIO_WaitForIRQ blocks until the driver's wait ends: 0 when an interrupt ended it, 995 when
// PIO_AbortIRQWait (from another thread) did.
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_WaitForIRQ(uint64_t iBoard, uint32_t IRQIndex) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_PollForIRQ(uint64_t iBoard, uint32_t IRQIndex) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_AbortIRQWait(uint64_t iBoard, uint32_t IRQIndex) noexcept;

// Sends ControlSize control bytes from pControlReply; the reply comes back in the same
// buffer, whose room is *ReplySize on entry (none when ReplySize is nil), and its length
// through ReplySize.
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_DMAPiongControl(uint64_t iBoard, uint8_t* pControlReply,
                                                        uint32_t ControlSize,
                                                        uint32_t* ReplySize) noexcept;
// Starts an overlapped DMA read of DataSize bytes: 0 when it completed at once, 997 while it
// is pending (the caller keeps pData and *pOverlap alive and collects the result with
// GetOverlappedResult on the board's device handle), else the failure.
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_DMAPiongIn(uint64_t iBoard, uint8_t* pData,
                                                   uint32_t DataSize,
                                                   OVERLAPPED* pOverlap) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_DMAChPiongIn(uint64_t iBoard, uint32_t DMAChannel,
                                                     uint8_t* pData, uint32_t DataSize,
                                                     OVERLAPPED* pOverlap) noexcept;

// The board's device handle, still the library's: the caller must not close it.
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_GetDeviceHandle(uint64_t iBoard,
                                                        uintptr_t* hDevice) noexcept;
// The base of PCI base address register iBAR (0 to 5).
TARNOK_EXPORT uint32_t TARNOK_CDECL PIO_QueryBARBase(uint64_t iBoard, uint32_t iBAR,
                                                     uint32_t* pBase) noexcept;
}
