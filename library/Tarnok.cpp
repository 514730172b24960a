// The Tarnok library's project module: the stdcall twins of the exports and the load-time
// entry. Which names leave the library is fixed by the export list, Tarnok.exports.
//
// The modules' state is constant-initialised (constinit), so it is ready before any entry
// code runs; the entry then runs start-up once and hands later loader notifications to the
// handler that start-up installed.
#include "Tarnok.h"

#include "ADCExports.h"
#include "ADCImmediate.h"
#include "ADCStreamExports.h"
#include "CoreExports.h"
#include "DACExports.h"
#include "ExceptionState.h"
#include "PIOExports.h"
#include "platform/win32.h"

// VB<Name>: the stdcall twin of the export Name, for callers that can only call stdcall
// functions. It passes its arguments and the result on unchanged and does nothing else; on
// x86-64 it is a plain forwarder.
#define TARNOK_TWIN(Result, Name, Params, Args) \
  extern "C" TARNOK_API Result TARNOK_STDCALL VB##Name Params noexcept { return Name Args; }

TARNOK_TWIN(uint64_t, BRD_GetHighestBoardIndex, (void), ())
TARNOK_TWIN(uint32_t, BRD_GetNameA,
            (uint64_t iBoard, uint32_t BufLen, char* pNameBuf, uint32_t* pNameLen),
            (iBoard, BufLen, pNameBuf, pNameLen))
TARNOK_TWIN(uint32_t, BRD_GetNameW,
            (uint64_t iBoard, uint32_t BufLen, TWideChar* pNameBuf, uint32_t* pNameLen),
            (iBoard, BufLen, pNameBuf, pNameLen))
TARNOK_TWIN(uint32_t, BRD_GetSerialNumber, (uint64_t iBoard, TPSerialNumber pSN), (iBoard, pSN))
TARNOK_TWIN(uint32_t, BRD_Reset, (uint64_t iBoard), (iBoard))
TARNOK_TWIN(uint32_t, DAC_SetRange1, (uint64_t iBoard, uint32_t Ch, uint32_t Range),
            (iBoard, Ch, Range))
TARNOK_TWIN(uint32_t, DAC_SetRangeAll,
            (uint64_t iBoard, uint32_t RangeCt, const uint32_t* pRange), (iBoard, RangeCt, pRange))
TARNOK_TWIN(uint32_t, DAC_OutputCounts, (uint64_t iBoard, uint32_t Ch, uint64_t Counts),
            (iBoard, Ch, Counts))
TARNOK_TWIN(uint32_t, DAC_OutputV, (uint64_t iBoard, uint32_t Ch, double V), (iBoard, Ch, V))
TARNOK_TWIN(uint32_t, ADC_ConfigureAcquire,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t NewChunkingType, uint32_t Chunk),
            (iBoard, iSequencer, NewChunkingType, Chunk))
TARNOK_TWIN(uint32_t, ADC_AcquireBlock, (uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt),
            (iBoard, iSequencer, SampleCt))
TARNOK_TWIN(uint32_t, ADC_AcquireStream, (uint64_t iBoard, uint32_t iSequencer),
            (iBoard, iSequencer))
TARNOK_TWIN(uint32_t, ADC_AcquireEnd, (uint64_t iBoard, uint32_t iSequencer), (iBoard, iSequencer))
TARNOK_TWIN(uint32_t, ADC_SetCallback,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType, TPCallbackProc pCallback),
            (iBoard, iSequencer, CallbackType, pCallback))
TARNOK_TWIN(uint32_t, ADC_GetDataV,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* GotDataCt,
             double* pData, uint16_t* pStatus, uint16_t* pTimestamp),
            (iBoard, iSequencer, DataCt, GotDataCt, pData, pStatus, pTimestamp))
TARNOK_TWIN(uint32_t, ADC_GetDataCounts,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* GotDataCt,
             uint16_t* pData, uint16_t* pStatus, uint16_t* pTimestamp),
            (iBoard, iSequencer, DataCt, GotDataCt, pData, pStatus, pTimestamp))
TARNOK_TWIN(uint32_t, ADC_GetDataRaw,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, uint32_t* GotDataCt,
             uint32_t* pDataRaw),
            (iBoard, iSequencer, DataCt, GotDataCt, pDataRaw))
TARNOK_TWIN(uint32_t, ADC_PollData, (uint64_t iBoard, uint32_t iSequencer), (iBoard, iSequencer))
TARNOK_TWIN(uint32_t, ADC_ClearData, (uint64_t iBoard, uint32_t iSequencer), (iBoard, iSequencer))
TARNOK_TWIN(uint8_t, PIO_In8, (uint64_t iBoard, uint32_t Offset), (iBoard, Offset))
TARNOK_TWIN(uint16_t, PIO_In16, (uint64_t iBoard, uint32_t Offset), (iBoard, Offset))
TARNOK_TWIN(uint32_t, PIO_In32, (uint64_t iBoard, uint32_t Offset), (iBoard, Offset))
// The 8- and 16-bit Data arrive in a 32-bit argument slot; only their own bits are passed on.
TARNOK_TWIN(uint32_t, PIO_Out8, (uint64_t iBoard, uint32_t Offset, uint8_t Data),
            (iBoard, Offset, Data))
TARNOK_TWIN(uint32_t, PIO_Out16, (uint64_t iBoard, uint32_t Offset, uint16_t Data),
            (iBoard, Offset, Data))
TARNOK_TWIN(uint32_t, PIO_Out32, (uint64_t iBoard, uint32_t Offset, uint32_t Data),
            (iBoard, Offset, Data))
TARNOK_TWIN(uint32_t, PIO_INS8,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, uint8_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_INS16,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, uint16_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_INS32,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, uint32_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_OUTS8,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, const uint8_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_OUTS16,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, const uint16_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_OUTS32,
            (uint64_t iBoard, uint32_t Offset, uint32_t DataCt, const uint32_t* pData),
            (iBoard, Offset, DataCt, pData))
TARNOK_TWIN(uint32_t, PIO_WaitForIRQ, (uint64_t iBoard, uint32_t IRQIndex), (iBoard, IRQIndex))
TARNOK_TWIN(uint32_t, PIO_PollForIRQ, (uint64_t iBoard, uint32_t IRQIndex), (iBoard, IRQIndex))
TARNOK_TWIN(uint32_t, PIO_AbortIRQWait, (uint64_t iBoard, uint32_t IRQIndex), (iBoard, IRQIndex))
TARNOK_TWIN(uint32_t, PIO_DMAPiongControl,
            (uint64_t iBoard, uint8_t* pControlReply, uint32_t ControlSize, uint32_t* ReplySize),
            (iBoard, pControlReply, ControlSize, ReplySize))
TARNOK_TWIN(uint32_t, PIO_DMAPiongIn,
            (uint64_t iBoard, uint8_t* pData, uint32_t DataSize, struct _OVERLAPPED* pOverlap),
            (iBoard, pData, DataSize, pOverlap))
TARNOK_TWIN(uint32_t, PIO_GetDeviceHandle, (uint64_t iBoard, uintptr_t* hDevice),
            (iBoard, hDevice))
TARNOK_TWIN(uint32_t, PIO_QueryBARBase, (uint64_t iBoard, uint32_t iBAR, uint32_t* pBase),
            (iBoard, iBAR, pBase))
TARNOK_TWIN(uint32_t, ADC_SetRange1,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t Ch, uint32_t RangeCode),
            (iBoard, iSequencer, Ch, RangeCode))
TARNOK_TWIN(uint32_t, ADC_SetRangeAll,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t RangeCt, const uint32_t* pRangeCodes),
            (iBoard, iSequencer, RangeCt, pRangeCodes))
TARNOK_TWIN(uint32_t, ADC_SetRate, (uint64_t iBoard, uint32_t iSequencer, double Hz),
            (iBoard, iSequencer, Hz))
TARNOK_TWIN(uint32_t, ADC_GetRate, (uint64_t iBoard, uint32_t iSequencer, double* pHz),
            (iBoard, iSequencer, pHz))
TARNOK_TWIN(uint32_t, ADC_SetChannelCount, (uint64_t iBoard, uint32_t iSequencer, uint32_t ChCt),
            (iBoard, iSequencer, ChCt))
TARNOK_TWIN(uint32_t, ADC_SetDifferential, (uint64_t iBoard, uint32_t bDifferential),
            (iBoard, bDifferential))
TARNOK_TWIN(uint32_t, ADC_GetImmediateV,
            (uint64_t iBoard, uint32_t iSequencer, double* V, uint32_t Ch, uint32_t Range),
            (iBoard, iSequencer, V, Ch, Range))
TARNOK_TWIN(uint32_t, ADC_GetImmediateRaw,
            (uint64_t iBoard, uint32_t iSequencer, uint32_t* Data, uint32_t Ch, uint32_t Range),
            (iBoard, iSequencer, Data, Ch, Range))
TARNOK_TWIN(uint32_t, ADC_GetImmediateScanRaw,
            (uint64_t iBoard, uint32_t* pRawData, uint32_t Range), (iBoard, pRawData, Range))
TARNOK_TWIN(uint32_t, ADC_GetImmediateScanV, (uint64_t iBoard, double* pVData, uint32_t Range),
            (iBoard, pVData, Range))
TARNOK_TWIN(uint32_t, BRD_GetDeviceID, (uint64_t iBoard, uint32_t* pDeviceID),
            (iBoard, pDeviceID))
TARNOK_TWIN(uint32_t, PIO_DMAChPiongIn,
            (uint64_t iBoard, uint32_t DMAChannel, uint8_t* pData, uint32_t DataSize,
             struct _OVERLAPPED* pOverlap),
            (iBoard, DMAChannel, pData, DataSize, pOverlap))

#if defined(_WIN32)

// Every library thread holds a reference on this module until its exit (TBasalThread): the
// process-detach notification comes when the program has freed the library and no library
// thread is left, on the program's thread or on the last library thread's way out (which then
// runs the handler itself), or when the process terminates.
extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
  (void)hinstDLL;
  // A process that terminates has stopped its other threads before the detach
  // notification (lpvReserved non-nil): ending an acquisition then must not wait for them.
  if (fdwReason == DLL_PROCESS_DETACH) bDetachProcessTerminating = lpvReserved != nullptr;
  // The exception states' TLS slot, taken first: without it nothing could be raised.
  if (fdwReason == DLL_PROCESS_ATTACH && !BeginExceptionStates()) return FALSE;
  // The detaching thread is the module's only one: when its own state cannot be made, the
  // handler runs on the module's.
  if (fdwReason == DLL_PROCESS_DETACH && !ThreadExceptionStateReady()) EndExceptionStates();
  if (fdwReason == DLL_PROCESS_ATTACH)
    InitDLL();
  else if (DLLProc != nullptr)
    DLLProc(static_cast<int32_t>(fdwReason));
  if (fdwReason == DLL_THREAD_DETACH) EndThreadExceptionState();
  if (fdwReason == DLL_PROCESS_DETACH && lpvReserved == nullptr) EndExceptionStates();
  return TRUE;
}

#else

namespace {

__attribute__((constructor)) void TarnokProcessAttach() { InitDLL(); }

// Runs before the C++ destructors of the library's globals: the handles are closed before
// the table is released.
__attribute__((destructor)) void TarnokProcessDetach() {
  if (DLLProc != nullptr) DLLProc(DLL_PROCESS_DETACH);
}

}  // namespace

#endif
