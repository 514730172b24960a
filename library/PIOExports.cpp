#include "PIOExports.h"

#include <string>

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

// One element of a repeated read goes through the single read. The element is preset with
// the failure value, which also proves it writable before anything reaches the card (a read
// may take a row from a FIFO).
template <class T>
uint32_t RepeatedIn(uint64_t iBoard, uint32_t Offset, uint32_t DataCt, T* pData) noexcept {
  constexpr auto N = static_cast<uint8_t>(sizeof(T));
  if (DataCt != 1) return _DirSN(IOCTL_PIO_INSTR, N, iBoard, Offset, DataCt, pData);
  if (!PlatSafeStore(pData, static_cast<T>(PIOReadFailureValue))) return ERROR_INVALID_ADDRESS;
  const auto Value = static_cast<T>(_InN(N, iBoard, Offset));
  const auto Status = static_cast<uint32_t>(GetLastError());
  if (!PlatSafeStore(pData, Value)) return ERROR_INVALID_ADDRESS;
  SetLastError(Status);
  return Status;
}

template <class T>
uint32_t RepeatedOut(uint64_t iBoard, uint32_t Offset, uint32_t DataCt, const T* pData) noexcept {
  constexpr auto N = static_cast<uint8_t>(sizeof(T));
  // A direct-in request only reads the caller's buffer.
  if (DataCt != 1)
    return _DirSN(IOCTL_PIO_OUTSTR, N, iBoard, Offset, DataCt, const_cast<T*>(pData));
  T Value{};
  if (!PlatSafeLoad(pData, Value)) return ERROR_INVALID_ADDRESS;
  return _OutN(N, iBoard, Offset, Value);
}

// A request to the board that carries no buffers and no overlapped record.
uint32_t SendBare(uint64_t iBoard, uint32_t IOCTLCode) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  return DoDeviceIoControl(Dev[iBoard].hDevice, IOCTLCode, nullptr, 0, nullptr, 0, nullptr,
                           nullptr);
}

// A DMA read pends on the caller's overlapped record. Without one it could not: on a device
// opened for overlapped I/O a request without a record has no defined way to wait. The
// record must be readable and writable whole: the system writes its status and reads its
// event in the caller's thread, where a bad record would fault instead of failing.
uint32_t DMARead(uint64_t iBoard, void* pIn, uint32_t InSize, uint8_t* pData, uint32_t DataSize,
                 OVERLAPPED* pOverlap) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (pOverlap == nullptr) return ERROR_INVALID_PARAMETER;
  OVERLAPPED Record;
  if (!PlatSafeLoad(pOverlap, Record) || !PlatSafeStore(pOverlap, Record)) return ERROR_NOACCESS;
  return DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_DMA_PIONG_READ, pIn, InSize, pData,
                           DataSize, nullptr, pOverlap);
}

}  // namespace

uint32_t _InN(uint8_t N, uint64_t iBoard, uint32_t Offset) noexcept {
  const uint32_t FailureValue = CutToWidth(N, PIOReadFailureValue);
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) {
    SetLastError(Status);
    return FailureValue;
  }
  if (!ThreadExceptionStateReady()) {
    SetLastError(ERROR_INTERNAL_ERROR);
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
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
  try {
    TPortOp DataBuffer = MakePortOp(N, Offset, Data);
    return DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_PORT_OUT, &DataBuffer, sizeof DataBuffer,
                             &DataBuffer, sizeof DataBuffer, nullptr, nullptr);
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

uint32_t _DirSN(uint32_t DirIOCTL, uint8_t DataN, uint64_t iBoard, uint32_t Offset,
                uint32_t DataCt, void* pBuf) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  // The count travels only as the buffer's length: a count whose length does not fit the
  // request would reach the driver as a shorter run.
  const uint64_t BufSize = uint64_t{DataN} * DataCt;
  if (BufSize > UINT32_MAX) return ERROR_INVALID_INDEX;
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
  try {
    TPortOp DataBuffer = MakePortOp(DataN, Offset, 0);
    return DoDeviceIoControl(Dev[iBoard].hDevice, DirIOCTL, &DataBuffer, sizeof DataBuffer, pBuf,
                             static_cast<uint32_t>(BufSize), nullptr, nullptr);
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

uint32_t DoDMAPiongIn(uint64_t iBoard, uint8_t* pData, uint32_t DataSize,
                      OVERLAPPED* pOverlap) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  return DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_DMA_PIONG_READ, nullptr, 0, pData, DataSize,
                           nullptr, pOverlap);
}

uint32_t DoDMAPiongControl(uint64_t iBoard, std::string_view Control) noexcept {
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
  try {
    // A copy of our own: the request's buffer is an output buffer too (with no room here).
    std::string Buffer(Control);
    return PIO_DMAPiongControl(iBoard, reinterpret_cast<uint8_t*>(Buffer.data()),
                               static_cast<uint32_t>(Buffer.size()), nullptr);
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

uint32_t TARNOK_CDECL PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                               uint8_t* pData) noexcept {
  return RepeatedIn(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                uint16_t* pData) noexcept {
  return RepeatedIn(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                uint32_t* pData) noexcept {
  return RepeatedIn(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                const uint8_t* pData) noexcept {
  return RepeatedOut(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                 const uint16_t* pData) noexcept {
  return RepeatedOut(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                 const uint32_t* pData) noexcept {
  return RepeatedOut(iBoard, Offset, DataCt, pData);
}

uint32_t TARNOK_CDECL PIO_WaitForIRQ(uint64_t iBoard, uint32_t /*IRQIndex*/) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
  try {
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) {
      const auto Error = static_cast<uint32_t>(GetLastError());
      return Error != ERROR_SUCCESS ? Error : ERROR_GEN_FAILURE;
    }
    const TScopeExit CloseEvent([&]() noexcept { CloseAndInvalidateHandle(hEvent); });
    OVERLAPPED Overlapped{};
    Overlapped.hEvent = hEvent;
    const HANDLE hDevice = Dev[iBoard].hDevice;

    // Sent directly: the wait's status is judged below, after it has ended.
    DWORD BytesReturned = 0;
    SetLastError(ERROR_SUCCESS);
    if (DeviceIoControl(hDevice, IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, &BytesReturned,
                        &Overlapped))
      return ERROR_SUCCESS;  // an interrupt was already latched
    auto Error = static_cast<uint32_t>(GetLastError());
    if (Error == ERROR_SUCCESS) Error = ERROR_GEN_FAILURE;
    // A wait that fails at once, also with 18, is a failure.
    if (Error != ERROR_IO_PENDING) return Error;

    // Block until the driver ends the wait; its result is the thread's last-error value
    // afterwards. An interrupt ends the wait with the driver's warning status, which arrives
    // as ERROR_NO_MORE_FILES and means success; an abort with ERROR_OPERATION_ABORTED. A wait
    // that completes without a status of its own leaves ERROR_IO_PENDING from above, and
    // callers get that. A failure without a code is reported as ERROR_GEN_FAILURE, never as
    // success.
    const BOOL Completed = GetOverlappedResult(hDevice, &Overlapped, &BytesReturned, TRUE);
    Error = static_cast<uint32_t>(GetLastError());
    if (Error == ERROR_NO_MORE_FILES) return ERROR_SUCCESS;
    if (!Completed && Error == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
    return Error;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

uint32_t TARNOK_CDECL PIO_PollForIRQ(uint64_t iBoard, uint32_t /*IRQIndex*/) noexcept {
  return SendBare(iBoard, IOCTL_IRQ_POLL);
}

uint32_t TARNOK_CDECL PIO_AbortIRQWait(uint64_t iBoard, uint32_t /*IRQIndex*/) noexcept {
  return SendBare(iBoard, IOCTL_IRQ_WAIT_ABORT);
}

uint32_t TARNOK_CDECL PIO_DMAPiongControl(uint64_t iBoard, uint8_t* pControlReply,
                                          uint32_t ControlSize, uint32_t* ReplySize) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  // The reply's room comes in through ReplySize and its length goes back out: the control
  // bytes are not sent unless both can.
  uint32_t Room = 0;
  if (ReplySize != nullptr && (!PlatSafeLoad(ReplySize, Room) || !PlatSafeStore(ReplySize, Room)))
    return ERROR_INVALID_ADDRESS;
  uint32_t ReplyBytes = 0;
  const uint32_t Status =
      DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_DMA_PIONG_CONTROL, pControlReply, ControlSize,
                        pControlReply, Room, &ReplyBytes, nullptr);
  if (ReplySize != nullptr && !PlatSafeStore(ReplySize, ReplyBytes) && Status == ERROR_SUCCESS)
    return ERROR_INVALID_ADDRESS;
  return Status;
}

uint32_t TARNOK_CDECL PIO_DMAPiongIn(uint64_t iBoard, uint8_t* pData, uint32_t DataSize,
                                     OVERLAPPED* pOverlap) noexcept {
  return DMARead(iBoard, nullptr, 0, pData, DataSize, pOverlap);
}

uint32_t TARNOK_CDECL PIO_DMAChPiongIn(uint64_t iBoard, uint32_t DMAChannel, uint8_t* pData,
                                       uint32_t DataSize, OVERLAPPED* pOverlap) noexcept {
  // The system copies the input when the request starts: a local will do for a pending read.
  return DMARead(iBoard, &DMAChannel, sizeof DMAChannel, pData, DataSize, pOverlap);
}

uint32_t TARNOK_CDECL PIO_GetDeviceHandle(uint64_t iBoard, uintptr_t* hDevice) noexcept {
  if (!PlatSafeStore(hDevice, uintptr_t{0})) return ERROR_NOACCESS;
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (!PlatSafeStore(hDevice, reinterpret_cast<uintptr_t>(Dev[iBoard].hDevice)))
    return ERROR_NOACCESS;
  return ERROR_SUCCESS;
}

uint32_t TARNOK_CDECL PIO_QueryBARBase(uint64_t iBoard, uint32_t iBAR, uint32_t* pBase) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (pBase == nullptr || !PlatSafeStore(pBase, uint32_t{0})) return ERROR_INVALID_ACCESS;
  if (iBAR > 5) return ERROR_INVALID_PARAMETER;
  uint32_t Buffer = iBAR;  // in: the index; out: its base
  const uint32_t Status = DoDeviceIoControl(Dev[iBoard].hDevice, IOCTL_QUERY_BAR_BASE, &Buffer,
                                            sizeof Buffer, &Buffer, sizeof Buffer, nullptr,
                                            nullptr);
  if (Status != ERROR_SUCCESS) return Status;
  if (!PlatSafeStore(pBase, Buffer)) return ERROR_INVALID_ACCESS;
  return ERROR_SUCCESS;
}

}  // extern "C"
