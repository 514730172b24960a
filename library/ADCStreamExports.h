// ADCStreamExports: block and stream acquisition on sequencer 0 (start, end, callback
// registration) and the retrieval of acquired data in polling mode.
#pragma once

#include <cstdint>

#include "AcquireThreads.h"
#include "TarnokExport.h"

// The common start of both acquisitions; SampleCt 0 is a stream.
uint32_t ADC_Acquire_Inner(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt) noexcept;
// The three data exports' routine; every pointer may be nil.
uint32_t ADC_GetData_Inner(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                           uint32_t* GotDataCt, uint16_t* pStatus, uint16_t* pTimestamp,
                           uint32_t* pDataRaw, uint16_t* pDataCounts, double* pDataV) noexcept;

// Test hook: called on the reader's thread with the chunk each time a data export has taken
// one out of the queue, before it copies the chunk's rows and hands the chunk back (nil:
// nothing).
void SetChunkTakenHookForTest(void (*Hook)(TPReadData pRead)) noexcept;

// Windows: the process-detach notification came with the process terminating (its other
// threads are gone). Set by the entry before the detach handler runs.
extern constinit bool bDetachProcessTerminating;
// The detach handler's step for one board: ends the acquisition of sequencer 0 and the
// callback threads still delivering for the board, so that nothing of the library runs
// afterwards.
void EndAcquisitionOnDetach(uint64_t iBoard) noexcept;

extern "C" {
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                                         uint32_t NewChunkingType,
                                                         uint32_t Chunk) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t SampleCt) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_AcquireStream(uint64_t iBoard,
                                                      uint32_t iSequencer) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer,
                                                    uint32_t CallbackType,
                                                    TPCallbackProc pCallback) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer,
                                                 uint32_t DataCt, uint32_t* GotDataCt,
                                                 double* pData, uint16_t* pStatus,
                                                 uint16_t* pTimestamp) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer,
                                                      uint32_t DataCt, uint32_t* GotDataCt,
                                                      uint16_t* pData, uint16_t* pStatus,
                                                      uint16_t* pTimestamp) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer,
                                                   uint32_t DataCt, uint32_t* GotDataCt,
                                                   uint32_t* pDataRaw) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_PollData(uint64_t iBoard, uint32_t iSequencer) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL ADC_ClearData(uint64_t iBoard, uint32_t iSequencer) noexcept;
}
