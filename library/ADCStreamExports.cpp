#include "ADCStreamExports.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "ADCModel.h"
#include "PIOExports.h"

constinit bool bDetachProcessTerminating = false;

namespace {

std::atomic<void (*)(TPReadData)> gChunkTakenHook{nullptr};

bool CanAcquire(TRegisterMap Map) noexcept {
  return Map == rmTramel || Map == rmZulen || Map == rmKorvane;
}

bool IsCallbackType(uint32_t CallbackType) noexcept {
  return CallbackType == ctRaw || CallbackType == ctCounts || CallbackType == ctV;
}

// Writes Count zero elements to caller memory; false at the first byte that cannot be written.
template <class T>
bool ZeroOutput(T* p, uint32_t Count) noexcept {
  static constexpr std::array<unsigned char, 4096> Zeros{};
  auto* Dst = reinterpret_cast<unsigned char*>(p);
  uint64_t Bytes = uint64_t{Count} * sizeof(T);
  while (Bytes > 0) {
    const auto Part = static_cast<size_t>(std::min<uint64_t>(Bytes, Zeros.size()));
    if (!PlatSafeWrite(Dst, Zeros.data(), Part)) return false;
    Dst += Part;
    Bytes -= Part;
  }
  return true;
}

// Stores Value at p, which may be misaligned, and steps p on; nothing for a nil p.
template <class T>
void StoreUnaligned(T*& p, const T& Value) noexcept {
  if (p == nullptr) return;
  std::memcpy(static_cast<void*>(p), &Value, sizeof Value);
  ++p;
}

// ---------------------------------------------------------------------------------------
// Start and end

struct TAcquireOp : TGuardedOp {
  uint32_t SampleCt = 0;
  TAcquireMode ThisAcquireMode = amStream;
  uint32_t ChunkSize = 0;
  uint64_t Budget = 0;
};

void StartAcquisition(TAcquireOp& Op) {
  TSequencerAcq& Seq = Dev[Op.iBoard].SequencerAcq[Op.iSequencer];
  // Busy also while an earlier acquisition is still being torn down: its stopping writes
  // would stop the new one.
  if (Seq.Busy()) {
    Op.Status = ERROR_BUSY;
    return;
  }
  // Signalled while no teardown runs; made once, closed with the board's handles.
  if (Seq.hTeardownEnded == INVALID_HANDLE_VALUE) {
    const HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) throw std::bad_alloc();
    Seq.hTeardownEnded = h;
  }
  uint32_t ThisCallbackType = Seq.CallbackType;
  void* pThisCallback = Seq.pCallback;
  if (!IsCallbackType(ThisCallbackType)) pThisCallback = nullptr;
  if (pThisCallback == nullptr) ThisCallbackType = ctNone;

  auto NewAcquireThread = std::make_unique<TPoolAcquireThread>();
  if (pThisCallback == nullptr) {
    NewAcquireThread->FinalChunkPool = std::make_unique<TChunkPool>();
  } else {
    auto ThisCallbackThread = std::make_unique<TPoolCallbackThread>();
    ThisCallbackThread->iBoard = Op.iBoard;
    ThisCallbackThread->iSequencer = Op.iSequencer;
    ThisCallbackThread->CallbackType = ThisCallbackType;
    if (ThisCallbackType == ctRaw)
      ThisCallbackThread->pCallbackRaw = reinterpret_cast<TPCallbackProcSRaw>(pThisCallback);
    else if (ThisCallbackType == ctCounts)
      ThisCallbackThread->pCallbackCounts = reinterpret_cast<TPCallbackProcSCounts>(pThisCallback);
    else
      ThisCallbackThread->pCallbackV = reinterpret_cast<TPCallbackProcSV>(pThisCallback);
    NewAcquireThread->CallbackThread = ThisCallbackThread.release();  // owned from here
  }
  NewAcquireThread->iBoard = Op.iBoard;
  NewAcquireThread->ChunkSize = Op.ChunkSize;
  NewAcquireThread->AcquireMode = Op.ThisAcquireMode;
  NewAcquireThread->BlockSampleCt = Op.SampleCt;
  NewAcquireThread->Account = std::make_shared<TChunkAccount>(Op.ChunkSize, Op.Budget);
  // Started before it is stored: a thread that cannot be started leaves the sequencer idle.
  // It needs this mutex only when it ends, so it cannot run ahead of the store.
  NewAcquireThread->Start();
  Seq.AcquireThread = NewAcquireThread.release();
  Op.Status = ERROR_SUCCESS;
}

struct TEndOp : TGuardedOp {
  TPoolAcquireThread* OldAcquireThread = nullptr;
};

uint32_t AcquireEndInner(uint64_t iBoard, uint32_t iSequencer, TTeardown Teardown) noexcept {
  TEndOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
      Status != ERROR_SUCCESS)
    return Status;
  return GuardedExport([&]() -> uint32_t {
    RunSeqWork(Op, [Teardown](TEndOp& O) {
      TSequencerAcq& Seq = Dev[O.iBoard].SequencerAcq[O.iSequencer];
      O.OldAcquireThread = Seq.AcquireThread;
      Seq.AcquireThread = nullptr;
      if (O.OldAcquireThread == nullptr) return;
      // The sequencer stays busy until the teardown below is complete.
      Seq.bEnding = true;
      if (Seq.hTeardownEnded != INVALID_HANDLE_VALUE) ResetEvent(Seq.hTeardownEnded);
      // Asked for under the mutex, under which the acquire thread starts the card: it either
      // sees the end and never starts it, or has started it before the stop below.
      if (Teardown != TTeardown::tdNoWait) O.OldAcquireThread->Terminate();
    });
    if (Op.OldAcquireThread == nullptr) return ERROR_NOT_READY;
    const TScopeExit Idle([&]() noexcept {
      try {
        RunSeqWork(Op, [](TEndOp& O) {
          TSequencerAcq& Seq = Dev[O.iBoard].SequencerAcq[O.iSequencer];
          Seq.bEnding = false;
          if (Seq.hTeardownEnded != INVALID_HANDLE_VALUE) SetEvent(Seq.hTeardownEnded);
        });
      } catch (...) {
      }
    });
    if (Teardown == TTeardown::tdNoWait) {
      // The process is terminating and its threads are gone: stop the card, wait for
      // nothing, and leave the objects to the process's end.
      PIO_Out32(iBoard, IRQEnableOffset, 0);
      DoDMAPiongControl(iBoard, DMAPiongStop);
      return ERROR_SUCCESS;
    }
    // Outside the mutex: the acquire thread takes it while it ends. An acquisition that had
    // ended by itself for a failure says why.
    const uint32_t Status = Op.OldAcquireThread->Finish();
    delete Op.OldAcquireThread;
    ReleaseEndedCallbackThreads(iBoard);
    return Status;
  });
}

// ---------------------------------------------------------------------------------------
// Retrieval

// The sequencer's acquisition when it has a final pool to retrieve from; otherwise nullptr,
// with Op.Status saying why.
TPoolAcquireThread* RetrievableAcquisition(TGuardedOp& Op) noexcept {
  TPoolAcquireThread* Thread = Dev[Op.iBoard].SequencerAcq[Op.iSequencer].AcquireThread;
  if (Thread == nullptr)
    Op.Status = ERROR_NOT_READY;
  else if (Thread->FinalChunkPool == nullptr)
    Op.Status = ERROR_INVALID_FILTER_PROC;
  else
    return Thread;
  return nullptr;
}

struct TGetDataOp : TGuardedOp {
  uint32_t ThisDataLeft = 0;
  TPReadData pRead = nullptr;
  TChunkPool* ThisChunkPool = nullptr;
  uint64_t TakenFrom = 0;  // serial of the acquisition the chunk came from
  bool bRecycle = false;
};

// The acquisition a chunk was taken from, if it still runs on the sequencer.
TPoolAcquireThread* SameAcquisition(const TGetDataOp& Op) noexcept {
  TPoolAcquireThread* Thread = Dev[Op.iBoard].SequencerAcq[Op.iSequencer].AcquireThread;
  return Thread != nullptr && Thread->Serial == Op.TakenFrom ? Thread : nullptr;
}

// What an empty queue answers: 38, or why the acquisition ended by itself. Read before the
// queue is looked at: once it is set, every chunk is queued.
uint32_t EmptyQueueStatus(uint32_t EndStatus) noexcept {
  return EndStatus != ERROR_SUCCESS ? EndStatus : ERROR_HANDLE_EOF;
}

void TakeStep(TGetDataOp& Op) {
  TPoolAcquireThread* Thread = RetrievableAcquisition(Op);
  if (Thread == nullptr) return;
  const uint32_t EndStatus = Thread->EndStatus();
  Op.ThisChunkPool = Thread->FinalChunkPool.get();
  Op.pRead = Op.ThisChunkPool->PopFirst();
  if (Op.pRead == nullptr) {
    Op.Status = EmptyQueueStatus(EndStatus);
    return;
  }
  Op.TakenFrom = Thread->Serial;
  Op.ThisDataLeft = Op.pRead->DataUsed / BytesPerRow;
}

void PutBackStep(TGetDataOp& Op) {
  if (TPoolAcquireThread* Thread = SameAcquisition(Op)) {
    Thread->FinalChunkPool->PushFirst(Op.pRead);
    Op.bRecycle = false;
  }
}

void RecycleStep(TGetDataOp& Op) {
  if (TPoolAcquireThread* Thread = SameAcquisition(Op)) {
    Thread->RecycleChunk(Op.pRead);
    Op.bRecycle = false;
  }
}

struct TPollOp : TGuardedOp {
  TPAcqChunkLink pLink = nullptr;
  std::shared_ptr<TChunkAccount> Account;
  uint32_t EndStatus = ERROR_SUCCESS;
};

}  // namespace

void SetChunkTakenHookForTest(void (*Hook)(TPReadData pRead)) noexcept {
  gChunkTakenHook.store(Hook, std::memory_order_relaxed);
}

uint32_t ADC_Acquire_Inner(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt) noexcept {
  TAcquireOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  Op.SampleCt = SampleCt;
  auto Checks = [](TAcquireOp& O) -> uint32_t {
    if (const uint32_t Status = ValidateBoardIndex(O.iBoard); Status != ERROR_SUCCESS)
      return Status;
    if (O.iSequencer != siFirst) return ERROR_INVALID_INDEX;
    if (!CanAcquire(Dev[O.iBoard].RegisterMap)) return ERROR_BAD_DEV_TYPE;
    // The chunk size comes from the almost-full level. A failed read returns its status; a
    // level of 0, or one whose chunk does not fit 32 bits or the memory budget, is refused:
    // nothing is started.
    const uint32_t Level = PIO_In32(O.iBoard, AFLevelOffset);
    if (const auto Status = static_cast<uint32_t>(GetLastError()); Status != ERROR_SUCCESS)
      return Status;
    // Records that a driver never let go of stay charged against the bound.
    ReleaseEndedKeptReads();
    const uint64_t Budget = AcquireMemoryBudget(), Kept = KeptReadBytes();
    O.Budget = Budget > Kept ? Budget - Kept : 0;
    if (Level == 0 || Level > UINT32_MAX / 8) return ERROR_INVALID_DATA;
    O.ChunkSize = 8 * Level;
    // The budget must hold the records in flight at once (the reads and the chunk being
    // delivered); a smaller one would end the acquisition after its first chunk.
    if (ChunkRecordCost(O.ChunkSize) > O.Budget / RecordsInFlight) return ERROR_INVALID_DATA;
    O.ThisAcquireMode = O.SampleCt == 0 ? amStream : amBlock;
    // Callback threads of earlier acquisitions that have ended are released now.
    ReleaseEndedCallbackThreads(O.iBoard);
    return ERROR_SUCCESS;
  };
  return GuardedSeqOperation(Op, Checks, StartAcquisition);
}

uint32_t ADC_GetData_Inner(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                           uint32_t* GotDataCt, uint16_t* pStatus, uint16_t* pTimestamp,
                           uint32_t* pDataRaw, uint16_t* pDataCounts, double* pDataV) noexcept {
  if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
      Status != ERROR_SUCCESS)
    return Status;
  if (DataCt == 0) return ERROR_SUCCESS;
  if (GotDataCt != nullptr && !PlatSafeStore(GotDataCt, uint32_t{0})) return ERROR_INVALID_ADDRESS;
  if ((pStatus != nullptr && !ZeroOutput(pStatus, DataCt)) ||
      (pTimestamp != nullptr && !ZeroOutput(pTimestamp, DataCt)) ||
      (pDataRaw != nullptr && !ZeroOutput(pDataRaw, DataCt)) ||
      (pDataCounts != nullptr && !ZeroOutput(pDataCounts, DataCt)) ||
      (pDataV != nullptr && !ZeroOutput(pDataV, DataCt)))
    return ERROR_INVALID_ADDRESS;

  TGetDataOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  uint32_t Total = 0;
  const uint32_t Status = GuardedExport([&]() -> uint32_t {
    uint32_t Result = ERROR_INTERNAL_ERROR;  // not finished yet
    const bool bConvert =
        pStatus != nullptr || pTimestamp != nullptr || pDataCounts != nullptr || pDataV != nullptr;
    do {
      Op.pRead = nullptr;
      RunSeqWork(Op, TakeStep);
      if (Op.pRead == nullptr) {
        Result = Op.Status;
        break;
      }
      // The chunk is this call's now; it goes back (or is freed) on every way out.
      bool bHeld = true;
      const TScopeExit Release([&]() noexcept {
        if (bHeld) DisposeReadData(Op.pRead);
      });
      if (auto* Hook = gChunkTakenHook.load(std::memory_order_relaxed)) Hook(Op.pRead);
      const uint32_t n = std::min(DataCt, Op.ThisDataLeft);
      const uint32_t* Rows = Op.pRead->pData;
      if (pDataRaw != nullptr) {
        std::memcpy(pDataRaw, Rows, size_t{n} * BytesPerRow);
        pDataRaw += n;
      }
      if (bConvert) {
        for (uint32_t i = 0; i < n; ++i) {
          // The caller's arrays may lie at any address: the values are copied in bytewise.
          uint16_t RowStatus = 0, Timestamp = 0, Counts = 0;
          double V = 0.0;
          ParseADRow(Rows[i], &RowStatus, &Timestamp, &Counts, &V);
          StoreUnaligned(pStatus, RowStatus);
          StoreUnaligned(pTimestamp, Timestamp);
          StoreUnaligned(pDataCounts, Counts);
          StoreUnaligned(pDataV, V);
        }
      }
      DataCt -= n;
      Op.ThisDataLeft -= n;
      Total += n;
      Op.bRecycle = true;
      if (Op.ThisDataLeft > 0) {
        std::memmove(Op.pRead->pData, Op.pRead->pData + n, size_t{Op.ThisDataLeft} * BytesPerRow);
        Op.pRead->DataUsed = Op.ThisDataLeft * BytesPerRow;
        RunSeqWork(Op, PutBackStep);
      }
      if (Op.bRecycle) RunSeqWork(Op, RecycleStep);
      // Not taken back: the acquisition it came from has ended; the chunk is freed.
      bHeld = Op.bRecycle;
    } while (DataCt > 0);
    if (Result == ERROR_INTERNAL_ERROR) Result = ERROR_SUCCESS;
    return Result;
  });
  if (Status == ERROR_INTERNAL_ERROR) return Status;  // the count stays 0
  if (GotDataCt != nullptr && !PlatSafeStore(GotDataCt, Total)) return ERROR_INVALID_ADDRESS;
  return Status;
}

namespace {

// Waits until no teardown of the board's acquisition is in progress, whichever thread runs
// it (a callback that ended its own acquisition, say): the library's code must not run on
// after the detach handler has returned. A teardown ends within the grace for a hanging
// read and its cancellation; one sequencer has one teardown at a time.
void AwaitTeardownsOfBoard(uint64_t iBoard) noexcept {
  constexpr DWORD BoundMs = 10 * HangingReadGraceMs;
  HANDLE hEnded = INVALID_HANDLE_VALUE;
  try {
    WithSeqThreadingMutexHeld(iBoard, siFirst, [&] {
      const TSequencerAcq& Seq = Dev[iBoard].SequencerAcq[siFirst];
      if (Seq.bEnding) hEnded = Seq.hTeardownEnded;
    });
  } catch (...) {
    return;
  }
  // Closed only by the detach handler, after this wait.
  if (hEnded != INVALID_HANDLE_VALUE) WaitForSingleObject(hEnded, BoundMs);
}

}  // namespace

void EndAcquisitionOnDetach(uint64_t iBoard) noexcept {
#if defined(_WIN32)
  // A terminating process has lost its other threads already: nothing is waited for.
  const TTeardown Teardown = bDetachProcessTerminating ? TTeardown::tdNoWait : TTeardown::tdJoin;
#else
  const TTeardown Teardown = TTeardown::tdJoin;
#endif
  AcquireEndInner(iBoard, siFirst, Teardown);
  // After this handler's own end: a teardown that another thread began before it (and that
  // left it nothing to end) is still running, and it adopts its callback thread only as it
  // completes.
  if (Teardown != TTeardown::tdNoWait) AwaitTeardownsOfBoard(iBoard);
  EndCallbackThreadsOfBoard(iBoard, Teardown);
}

extern "C" {

uint32_t TARNOK_CDECL ADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                           uint32_t NewChunkingType, uint32_t Chunk) noexcept {
  (void)iBoard;
  (void)iSequencer;
  (void)NewChunkingType;
  (void)Chunk;
  // The chunk size always comes from the FIFO almost-full level.
  return ERROR_NOT_SUPPORTED;
}

uint32_t TARNOK_CDECL ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer,
                                       uint32_t SampleCt) noexcept {
  if (SampleCt == 0) return ERROR_SUCCESS;
  return ADC_Acquire_Inner(iBoard, iSequencer, SampleCt);
}

uint32_t TARNOK_CDECL ADC_AcquireStream(uint64_t iBoard, uint32_t iSequencer) noexcept {
  return ADC_Acquire_Inner(iBoard, iSequencer, 0);
}

uint32_t TARNOK_CDECL ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer) noexcept {
  return AcquireEndInner(iBoard, iSequencer, TTeardown::tdJoin);
}

uint32_t TARNOK_CDECL ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t CallbackType,
                                      TPCallbackProc pCallback) noexcept {
  struct TCallbackOp : TGuardedOp {
    void* pCallback = nullptr;
    uint32_t CallbackType = ctNone;
  } Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  Op.CallbackType = CallbackType;
  Op.pCallback = reinterpret_cast<void*>(pCallback);
  auto Checks = [](TCallbackOp& O) -> uint32_t {
    if (const uint32_t Status = ValidateBoardAndSequencerIndex(O.iBoard, O.iSequencer);
        Status != ERROR_SUCCESS)
      return Status;
    if (O.CallbackType == ctNone)
      O.pCallback = nullptr;
    else if (!IsCallbackType(O.CallbackType))
      return ERROR_INVALID_HOOK_FILTER;
    if (O.pCallback == nullptr) O.CallbackType = ctNone;
    return ERROR_SUCCESS;
  };
  auto Work = [](TCallbackOp& O) {
    TSequencerAcq& Seq = Dev[O.iBoard].SequencerAcq[O.iSequencer];
    if (Seq.Busy()) {
      O.Status = ERROR_BUSY;
      return;
    }
    Seq.CallbackType = O.CallbackType;
    Seq.pCallback = O.pCallback;
    O.Status = ERROR_SUCCESS;
  };
  return GuardedSeqOperation(Op, Checks, Work);
}

uint32_t TARNOK_CDECL ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                   uint32_t* GotDataCt, double* pData, uint16_t* pStatus,
                                   uint16_t* pTimestamp) noexcept {
  return ADC_GetData_Inner(iBoard, iSequencer, DataCt, GotDataCt, pStatus, pTimestamp, nullptr,
                           nullptr, pData);
}

uint32_t TARNOK_CDECL ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                        uint32_t* GotDataCt, uint16_t* pData, uint16_t* pStatus,
                                        uint16_t* pTimestamp) noexcept {
  return ADC_GetData_Inner(iBoard, iSequencer, DataCt, GotDataCt, pStatus, pTimestamp, nullptr,
                           pData, nullptr);
}

uint32_t TARNOK_CDECL ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                     uint32_t* GotDataCt, uint32_t* pDataRaw) noexcept {
  return ADC_GetData_Inner(iBoard, iSequencer, DataCt, GotDataCt, nullptr, nullptr, pDataRaw,
                           nullptr, nullptr);
}

uint32_t TARNOK_CDECL ADC_PollData(uint64_t iBoard, uint32_t iSequencer) noexcept {
  TPollOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  auto Checks = [](TPollOp& O) { return ValidateBoardAndSequencerIndex(O.iBoard, O.iSequencer); };
  auto Work = [](TPollOp& O) {
    if (TPoolAcquireThread* Thread = RetrievableAcquisition(O)) {
      const uint32_t EndStatus = Thread->EndStatus();
      O.Status = Thread->FinalChunkPool->bGotData() ? ERROR_SUCCESS : EmptyQueueStatus(EndStatus);
    }
  };
  return GuardedSeqOperation(Op, Checks, Work);
}

uint32_t TARNOK_CDECL ADC_ClearData(uint64_t iBoard, uint32_t iSequencer) noexcept {
  TPollOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  auto Checks = [](TPollOp& O) { return ValidateBoardAndSequencerIndex(O.iBoard, O.iSequencer); };
  auto Work = [](TPollOp& O) {
    if (TPoolAcquireThread* Thread = RetrievableAcquisition(O)) {
      O.EndStatus = Thread->EndStatus();
      O.pLink = Thread->FinalChunkPool->TakeChain();
      O.Account = Thread->Account;
      O.Status = ERROR_SUCCESS;
    }
  };
  const uint32_t Status = GuardedSeqOperation(Op, Checks, Work);
  if (Status != ERROR_SUCCESS) return Status;
  if (Op.pLink == nullptr) return EmptyQueueStatus(Op.EndStatus);
  // Freed outside the mutex; the records leave the acquisition's budget.
  Op.Account->Release(TChunkPool::FreeChain(Op.pLink));
  return ERROR_SUCCESS;
}

}  // extern "C"
