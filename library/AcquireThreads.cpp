#include "AcquireThreads.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ADCImmediate.h"
#include "ADCModel.h"
#include "PIOExports.h"

// ---------------------------------------------------------------------------------------
// The memory bound

namespace {

std::atomic<uint64_t> gAcquireMemoryBudget{DefaultAcquireMemoryBudget};
std::atomic<DWORD> gHangingReadGrace{HangingReadGraceMs};

// The status a failed register read left, or 0.
uint32_t LastReadStatus() noexcept { return static_cast<uint32_t>(GetLastError()); }

}  // namespace

void SetAcquireMemoryBudget(uint64_t Bytes) noexcept {
  gAcquireMemoryBudget.store(Bytes != 0 ? Bytes : DefaultAcquireMemoryBudget,
                             std::memory_order_relaxed);
}

uint64_t AcquireMemoryBudget() noexcept {
  return gAcquireMemoryBudget.load(std::memory_order_relaxed);
}

void SetHangingReadGrace(DWORD Ms) noexcept {
  gHangingReadGrace.store(Ms != 0 ? Ms : HangingReadGraceMs, std::memory_order_relaxed);
}

DWORD HangingReadGrace() noexcept { return gHangingReadGrace.load(std::memory_order_relaxed); }

uint64_t ChunkRecordCost(uint32_t ChunkSize) noexcept {
  return uint64_t{ChunkSize} + sizeof(TReadData) + sizeof(TAcqChunkLink);
}

bool TChunkAccount::TryReserve() noexcept {
  uint64_t Records = Records_.load(std::memory_order_relaxed);
  do {
    // One below the semaphore's maximum: the kill needs a count of its own.
    if ((Records + 1) * Cost_ > Budget_ || Records + 1 >= uint64_t{MaxPoolSemaphoreCount})
      return false;
  } while (!Records_.compare_exchange_weak(Records, Records + 1, std::memory_order_relaxed));
  return true;
}

void TChunkAccount::Release(uint32_t Records) noexcept {
  Records_.fetch_sub(Records, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Callback threads that outlive their acquisition
//
// Each sequencer keeps its own list in the board table, under its mutex: the table and the
// mutex outlive every use, the detach handler's at a process's exit included.

namespace {

// Takes the sequencer's list of ending callback threads out, or only the ended ones; nil
// when the mutex cannot be had.
TPoolCallbackThread* TakeEndingThreads(uint64_t iBoard, bool bEndedOnly) noexcept {
  TPoolCallbackThread* Taken = nullptr;
  auto Take = [&] {
    TPoolCallbackThread** pp = &Dev[iBoard].SequencerAcq[siFirst].pEndingCallbackThreads;
    while (TPoolCallbackThread* Thread = *pp) {
      if (bEndedOnly && !Thread->Finished()) {
        pp = &Thread->pNextEnding;
        continue;
      }
      *pp = Thread->pNextEnding;
      Thread->pNextEnding = Taken;
      Taken = Thread;
    }
  };
  try {
    WithSeqThreadingMutexHeld(iBoard, siFirst, Take);
  } catch (...) {
  }
  return Taken;
}

}  // namespace

void ReleaseEndedCallbackThreads(uint64_t iBoard) noexcept {
  TPoolCallbackThread* Ended = TakeEndingThreads(iBoard, true);
  while (TPoolCallbackThread* Thread = Ended) {
    Ended = Thread->pNextEnding;
    delete Thread;  // its body has ended
  }
}

size_t DeliveringCallbackThreads() noexcept {
  size_t Count = 0;
  for (uint64_t iBoard = 0; iBoard < Dev.size(); ++iBoard) {
    try {
      WithSeqThreadingMutexHeld(iBoard, siFirst, [&] {
        for (TPoolCallbackThread* Thread = Dev[iBoard].SequencerAcq[siFirst].pEndingCallbackThreads;
             Thread != nullptr; Thread = Thread->pNextEnding)
          if (!Thread->Finished()) ++Count;
      });
    } catch (...) {
    }
  }
  return Count;
}

void EndCallbackThreadsOfBoard(uint64_t iBoard, TTeardown Teardown) noexcept {
  TPoolCallbackThread* Threads = TakeEndingThreads(iBoard, false);
  while (TPoolCallbackThread* Thread = Threads) {
    Threads = Thread->pNextEnding;
    // A terminating process has no other threads left: their objects are left alone.
    if (Teardown == TTeardown::tdNoWait) continue;
    // The library goes away: nothing more is delivered, the rest is freed with the pool.
    Thread->Terminate();
    // A thread never waits for itself. The handler runs on a callback thread whose body
    // still runs when its callback called exit: that object stays, as the thread never
    // returns to it. (On Windows it may also run on a callback thread whose body has ended,
    // in its last module reference's release: that object goes as any other.)
    if (Thread->OnOwnThread() && !Thread->Finished()) continue;
    Thread->WaitFor();
    delete Thread;
  }
}

// ---------------------------------------------------------------------------------------
// TPoolAcquireThread

// The working values of one run of Execute, which its ending needs.
struct TPoolAcquireThread::TRun {
  uint32_t StartStop = 0;
  bool bStartStopKnown = false;
  uint32_t AFLevel = 0;
  bool bAFLevelKnown = false;
  bool bCardStopped = false;
  bool bPriorityRaised = false;
  std::unique_ptr<TChunkPool> PendingPool;
  uint32_t InFlight = 0;
  TBasalThreadPtr<TPoolFillThread> FillThread;
};

namespace {
std::atomic<uint64_t> gNextAcquisitionSerial{1};
}

TPoolAcquireThread::TPoolAcquireThread()
    : EmptyChunkPool(std::make_unique<TChunkPool>()),
      Serial(gNextAcquisitionSerial.fetch_add(1, std::memory_order_relaxed)) {}

TPoolAcquireThread::~TPoolAcquireThread() {
  Finish();
  // A callback thread is still attached only when the body never ran.
  delete CallbackThread;
  CallbackThread = nullptr;
  EmptyChunkPool.reset();
  FinalChunkPool.reset();
}

uint32_t TPoolAcquireThread::Finish() noexcept {
  if (!bFinished_) {
    bFinished_ = true;
    // A read on which the loop waits is completed by the driver after the stop byte.
    DoDMAPiongControl(iBoard, DMAPiongStop);
    try {
      ShutdownThread();
    } catch (...) {
      // The base's destructor still waits for the body.
    }
  }
  return EndStatus();
}

void TPoolAcquireThread::RecycleChunk(TPReadData pRead) noexcept {
  try {
    EmptyChunkPool->PushLast(pRead);
  } catch (...) {
    // No link to queue it with: the record goes; the fill thread makes another.
    DisposeReadData(pRead);
    Account->Release(1);
  }
}

TPReadData TPoolAcquireThread::NewRecord() {
  if (!Account->TryReserve()) return nullptr;
  try {
    return NewReadData(ChunkSize.load(std::memory_order_relaxed));
  } catch (...) {
    Account->Release(1);
    throw;
  }
}

void TPoolAcquireThread::Fail(uint32_t Status) noexcept {
  uint32_t Expected = 0;
  if (FailStatus_.compare_exchange_strong(Expected, Status)) DoDMAPiongControl(iBoard, DMAPiongStop);
}

void TPoolAcquireThread::Execute() {
  TRun Run;
  SetExitCode(ERROR_INTERNAL_ERROR);
  try {
    Acquire(Run);
  } catch (...) {
    SetExitCode(ERROR_INTERNAL_ERROR);
  }
  if (const uint32_t Failed = FailStatus_.load(); Failed != 0) SetExitCode(Failed);
  // Stopped by itself for a failure (nobody had asked for the end yet): the callers are told
  // once the ending is complete. Every chunk was queued before.
  const uint32_t Code = ExitCode();
  const bool bOwnFailure = Code != ERROR_SUCCESS && !Terminated();
  Ending(Run);
  if (bOwnFailure) EndStatus_.store(Code, std::memory_order_release);
}

void TPoolAcquireThread::Acquire(TRun& Run) {
  // A failed read of the start/stop word or the level ends the acquisition with its status:
  // the failure value (0xAA55AA55, go bit set) must never reach the card as a command word.
  const uint32_t StartStop = PIO_In32(iBoard, ADCStartStopOffset);
  if (const uint32_t Status = LastReadStatus(); Status != ERROR_SUCCESS) {
    SetExitCode(Status);
    return;
  }
  Run.StartStop = StartStop | ADCCmd_Bit17 | ADCCmd_Continuous;
  Run.bStartStopKnown = true;
  Run.AFLevel = PIO_In32(iBoard, AFLevelOffset);
  if (const uint32_t Status = LastReadStatus(); Status != ERROR_SUCCESS) {
    SetExitCode(Status);
    return;
  }
  Run.bAFLevelKnown = true;

  Run.PendingPool = std::make_unique<TChunkPool>();
  Run.FillThread.reset(new TPoolFillThread(this));
  Run.FillThread->Start();
  if (CallbackThread != nullptr) {
    CallbackThread->AcquireThread = this;
    CallbackThread->Start();
    bCallbackStarted_ = true;
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  Run.bPriorityRaised = true;

  // The level is read again as the chunk size's source; the size itself stays the one the
  // start computed, which every record of the acquisition already has.
  PIO_In32(iBoard, AFLevelOffset);
  if (const uint32_t Status = LastReadStatus(); Status != ERROR_SUCCESS) {
    SetExitCode(Status);
    return;
  }

  // Rows already in the FIFO (what a stopped acquisition left, the conversion that a
  // setting's write of the start/stop word made) are not this acquisition's: its rows are
  // the ones converted after its start, gap-free from the first.
  if (const uint32_t Status = ClearFIFO(iBoard, siFirst); Status != ERROR_SUCCESS) {
    SetExitCode(Status);
    return;
  }
  // The card is started under the sequencer's mutex, under which ADC_AcquireEnd asks for the
  // end: an end asked for before is seen here and the card never starts; one asked for later
  // sends its DMA stop after the start, which completes the reads.
  bool bStarted = false;
  auto StartCard = [&] {
    if (Terminated()) return;
    DoDMAPiongControl(iBoard, DMAPiongStart);
    if (!GetAChunk(Run)) return;
    PIO_Out32(iBoard, IRQEnableOffset, IRQEn_DMADone);
    PIO_Out32(iBoard, ADCStartStopOffset + dSequencer, Run.StartStop & ~ADCCmd_Go);
    PIO_Out32(iBoard, ADCStartStopOffset, Run.StartStop | ADCCmd_Go);
    bStarted = true;
  };
  WithSeqThreadingMutexHeld(iBoard, siFirst, StartCard);
  if (!bStarted) {
    if (Terminated()) SetExitCode(ERROR_OPERATION_ABORTED);
    return;
  }

  for (;;) {
    while (Run.InFlight < ReadsInFlight)
      if (!GetAChunk(Run)) return;
    TPReadData pRead = Run.PendingPool->PopFirst();
    --Run.InFlight;
    const bool bSettled = CollectRead(pRead, false);
    if (pRead->Status != ERROR_SUCCESS) {
      SetExitCode(pRead->Status);
      DropRead(pRead, bSettled);
      return;
    }
    const uint32_t Rows = pRead->DataUsed / BytesPerRow;
    if (Rows == 0) {
      // A completion without rows delivers nothing.
      RecycleChunk(pRead);
    } else {
      try {
        if (FinalChunkPool != nullptr)
          FinalChunkPool->PushLast(pRead);
        else
          CallbackThread->DataChunkPool->PushLast(pRead);
      } catch (...) {
        DisposeReadData(pRead);
        Account->Release(1);
        throw;
      }
    }
    if (AcquireMode == amBlock) {
      if (Rows >= BlockSampleCt) {
        SetExitCode(ERROR_SUCCESS);
        return;
      }
      BlockSampleCt -= Rows;
    }
    if (FailStatus_.load() != 0) return;
    if (Terminated()) {
      SetExitCode(ERROR_OPERATION_ABORTED);
      return;
    }
  }
}

bool TPoolAcquireThread::GetAChunk(TRun& Run) {
  TPReadData pRead = EmptyChunkPool->PopLast();
  if (pRead == nullptr) {
    pRead = NewRecord();
    if (pRead == nullptr) {
      // The budget is spent: a consumer slower than the card. The acquisition ends as a
      // failed read does; what was delivered stays a gap-free prefix.
      SetExitCode(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  if (!EmptyChunkPool->bGotData()) SetEvent(Run.FillThread->hFillEvent);
  const uint32_t Size = ChunkSize.load(std::memory_order_relaxed);
  pRead->DataUsed = Size;
  pRead->Status = DoDMAPiongIn(iBoard, reinterpret_cast<uint8_t*>(pRead->pData), Size,
                               &pRead->Ovl);
  try {
    Run.PendingPool->PushLast(pRead);
  } catch (...) {
    // The read may still be in flight: it is ended before its record goes.
    DoDMAPiongControl(iBoard, DMAPiongStop);
    DropRead(pRead, CollectRead(pRead, true));
    throw;
  }
  ++Run.InFlight;
  return true;
}

bool TPoolAcquireThread::AwaitRead(TPReadData pRead, bool bStopped) noexcept {
  // Slices, so that a read the driver never completes is noticed once the acquisition stops.
  const DWORD GraceMs = HangingReadGrace();
  const DWORD SliceMs = std::min<DWORD>(100, GraceMs);
  DWORD WaitedAfterStop = 0;
  for (;;) {
    if (WaitForSingleObject(pRead->Ovl.hEvent, SliceMs) != WAIT_TIMEOUT) return true;
    if (!bStopped && !Terminated() && FailStatus_.load() == 0) continue;
    WaitedAfterStop += SliceMs;
    if (WaitedAfterStop >= GraceMs) {
      // The driver did not complete the read after the stop byte: cancel it, then wait for
      // its completion, after which nothing writes into the record any more. A driver that
      // ignores the cancel too gets one more grace, and no more.
      CancelIoEx(Dev[iBoard].hDevice, &pRead->Ovl);
      return WaitForSingleObject(pRead->Ovl.hEvent, GraceMs) != WAIT_TIMEOUT;
    }
  }
}

bool TPoolAcquireThread::CollectRead(TPReadData pRead, bool bStopped) noexcept {
  if (pRead->Status != ERROR_IO_PENDING && pRead->Status != ERROR_SUCCESS) return true;
  if (pRead->Status == ERROR_IO_PENDING && !AwaitRead(pRead, bStopped)) {
    pRead->Status = ERROR_OPERATION_ABORTED;
    pRead->DataUsed = 0;
    return false;
  }
  DWORD Bytes = 0;
  if (GetOverlappedResult(Dev[iBoard].hDevice, &pRead->Ovl, &Bytes, TRUE)) {
    pRead->Status = ERROR_SUCCESS;
    // Only the rows the driver reported: a short completion never delivers stale contents.
    const uint32_t Used = std::min<uint32_t>(Bytes, ChunkSize.load(std::memory_order_relaxed));
    pRead->DataUsed = Used / BytesPerRow * BytesPerRow;
  } else {
    const auto Status = static_cast<uint32_t>(GetLastError());
    pRead->Status = Status != ERROR_SUCCESS ? Status : ERROR_GEN_FAILURE;
    pRead->DataUsed = 0;
  }
  return true;
}

namespace {

// The kept records, in a list of their own: taken whole and put back whole, so that keeping
// one never waits and needs no handle.
struct TKeptRead {
  TPReadData pRead;
  uint64_t Cost;
  TKeptRead* pNext;
};
constinit std::atomic<TKeptRead*> KeptReads{nullptr};
constinit std::atomic<uint64_t> KeptBytes{0};
constinit std::atomic<size_t> KeptCount{0};

// Queues a chain (pFirst to pLast) at the head of the list.
void PutBackKeptReads(TKeptRead* pFirst, TKeptRead* pLast) noexcept {
  TKeptRead* Head = KeptReads.load(std::memory_order_relaxed);
  do {
    pLast->pNext = Head;
  } while (!KeptReads.compare_exchange_weak(Head, pFirst, std::memory_order_release,
                                            std::memory_order_relaxed));
}

void KeepRead(TPReadData pRead, uint64_t Cost) noexcept {
  // Charged even when no entry can be had: then the record is never freed.
  KeptBytes.fetch_add(Cost, std::memory_order_relaxed);
  KeptCount.fetch_add(1, std::memory_order_relaxed);
  auto* pKept = new (std::nothrow) TKeptRead{pRead, Cost, nullptr};
  if (pKept != nullptr) PutBackKeptReads(pKept, pKept);
}

}  // namespace

uint64_t KeptReadBytes() noexcept { return KeptBytes.load(std::memory_order_relaxed); }

size_t KeptReadCount() noexcept { return KeptCount.load(std::memory_order_relaxed); }

void ReleaseEndedKeptReads() noexcept {
  TKeptRead* pKept = KeptReads.exchange(nullptr, std::memory_order_acquire);
  TKeptRead* pFirst = nullptr;
  TKeptRead* pLast = nullptr;
  while (pKept != nullptr) {
    TKeptRead* pNext = pKept->pNext;
    // The record's event is signalled when the driver ends the read; nothing else waits on it
    // any more.
    if (WaitForSingleObject(pKept->pRead->Ovl.hEvent, 0) == WAIT_OBJECT_0) {
      DisposeReadData(pKept->pRead);
      KeptBytes.fetch_sub(pKept->Cost, std::memory_order_relaxed);
      KeptCount.fetch_sub(1, std::memory_order_relaxed);
      delete pKept;
    } else {
      pKept->pNext = pFirst;
      pFirst = pKept;
      if (pLast == nullptr) pLast = pKept;
    }
    pKept = pNext;
  }
  if (pFirst != nullptr) PutBackKeptReads(pFirst, pLast);
}

void TPoolAcquireThread::DropRead(TPReadData pRead, bool bSettled) noexcept {
  if (!bSettled) {
    // It leaves the acquisition, not the memory bound.
    KeepRead(pRead, ChunkRecordCost(ChunkSize.load(std::memory_order_relaxed)));
    Account->Release(1);
    return;
  }
  Account->Release(1);
  DisposeReadData(pRead);
}

void TPoolAcquireThread::StopCard(TRun& Run) noexcept {
  if (Run.bStartStopKnown)
    PIO_Out32(iBoard, ADCStartStopOffset, Run.StartStop & ~ADCCmd_Go);
  PIO_Out32(iBoard, IRQEnableOffset, 0);
  DoDMAPiongControl(iBoard, DMAPiongStop);
  Run.bCardStopped = true;
}

void TPoolAcquireThread::TerminateCallbackThread() noexcept {
  TPoolCallbackThread* OldCallbackThread = nullptr;
  try {
    auto Detach = [&] {
      OldCallbackThread = CallbackThread;
      CallbackThread = nullptr;
      if (OldCallbackThread == nullptr) return;
      OldCallbackThread->AcquireThread = nullptr;
      if (!bCallbackStarted_) return;
      // Handed over before the kill, so that it cannot end unseen: it delivers the chunks
      // still queued, ends, and is released by the library afterwards.
      TSequencerAcq& Seq = Dev[iBoard].SequencerAcq[siFirst];
      OldCallbackThread->pNextEnding = Seq.pEndingCallbackThreads;
      Seq.pEndingCallbackThreads = OldCallbackThread;
    };
    WithSeqThreadingMutexHeld(iBoard, siFirst, Detach);
  } catch (...) {
  }
  if (OldCallbackThread == nullptr) return;
  if (!bCallbackStarted_) {
    delete OldCallbackThread;  // never ran: nothing to deliver
    return;
  }
  OldCallbackThread->DataChunkPool->PushKill();
}

void TPoolAcquireThread::Ending(TRun& Run) noexcept {
  StopCard(Run);
  TerminateCallbackThread();
  if (Run.bPriorityRaised) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  if (Run.bAFLevelKnown) PIO_Out32(iBoard, AFLevelOffset, Run.AFLevel);
  if (Run.FillThread != nullptr) {
    // Termination signals its event (TerminatedSet).
    Run.FillThread->Terminate();
    Run.FillThread.reset();
  }
  if (Run.PendingPool != nullptr) {
    // Reads still in flight are waited for (cancelled when the driver does not end them) and
    // discarded: no record goes while the driver may still write into it.
    while (TPReadData pRead = Run.PendingPool->PopFirst()) DropRead(pRead, CollectRead(pRead, true));
    Run.PendingPool.reset();
  }
}

// ---------------------------------------------------------------------------------------
// TPoolFillThread

TPoolFillThread::TPoolFillThread(TPoolAcquireThread* Owner) : AcquireThread(Owner) {
  hFillEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (hFillEvent == nullptr || hFillEvent == INVALID_HANDLE_VALUE) {
    hFillEvent = INVALID_HANDLE_VALUE;
    throw std::bad_alloc();
  }
}

TPoolFillThread::~TPoolFillThread() {
  ShutdownThread();
  CloseAndInvalidateHandle(hFillEvent);
}

void TPoolFillThread::TerminatedSet() { SetEvent(hFillEvent); }

void TPoolFillThread::Execute() {
  try {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    do {
      // Within the budget only: at the bound the acquire thread decides.
      if (TPReadData pRead = AcquireThread->NewRecord()) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        AcquireThread->RecycleChunk(pRead);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
      }
      WaitForSingleObject(hFillEvent, INFINITE);
    } while (!Terminated());
  } catch (...) {
    // No record to be had: the acquisition ends as an exception ends it.
    AcquireThread->Fail(ERROR_INTERNAL_ERROR);
  }
}

// ---------------------------------------------------------------------------------------
// TPoolCallbackThread

TPoolCallbackThread::TPoolCallbackThread()
    : DataChunkPool(std::make_unique<TChunkPool>(true)) {}

TPoolCallbackThread::~TPoolCallbackThread() {
  ShutdownThread();
  DataChunkPool.reset();
}

void TPoolCallbackThread::Execute() {
  for (;;) {
    TPReadData pRead = DataChunkPool->PopFirst();
    if (pRead == nullptr) Terminate();  // the kill: every chunk before it was delivered
    if (Terminated()) {
      DisposeReadData(pRead);
      break;
    }
    if (!bFailed_) {
      try {
        CallCallback(pRead);
      } catch (...) {
        // The chunk could not be converted: the acquisition ends as an exception ends it,
        // and nothing after the gap is delivered.
        bFailed_ = true;
      }
    }
    bool bFail = bFailed_;
    try {
      auto Return = [&] {
        if (AcquireThread != nullptr) {
          if (bFail) AcquireThread->Fail(ERROR_INTERNAL_ERROR);
          AcquireThread->RecycleChunk(pRead);
          pRead = nullptr;
        }
      };
      WithSeqThreadingMutexHeldAsIs(iBoard, iSequencer, Return);
    } catch (...) {
    }
    DisposeReadData(pRead);
  }
}

void TPoolCallbackThread::CallCallback(TPReadData pRead) {
  const uint32_t RowCt = pRead->DataUsed / BytesPerRow;
  if (RowCt == 0) return;
  if (CallbackType != ctRaw && CallbackType != ctCounts && CallbackType != ctV) return;
  const uint32_t* Rows = pRead->pData;
  std::vector<uint32_t> DataRaw;
  std::vector<uint16_t> DataCounts, Status, Timestamp;
  std::vector<double> DataV;
  if (CallbackType == ctRaw) {
    DataRaw.assign(Rows, Rows + RowCt);
  } else {
    Status.assign(RowCt, 0);
    Timestamp.assign(RowCt, 0);
    if (CallbackType == ctCounts)
      DataCounts.assign(RowCt, 0);
    else
      DataV.assign(RowCt, 0.0);
    for (uint32_t i = 0; i < RowCt; ++i)
      ParseADRow(Rows[i], &Status[i], &Timestamp[i],
                 DataCounts.empty() ? nullptr : &DataCounts[i], DataV.empty() ? nullptr : &DataV[i]);
  }
  std::atomic_ref<bool> bInCallback(Dev[iBoard].SequencerAcq[iSequencer].bInCallback);
  bInCallback.store(true);
  try {
    if (CallbackType == ctRaw)
      pCallbackRaw(iBoard, iSequencer, RowCt, DataRaw.data());
    else if (CallbackType == ctCounts)
      pCallbackCounts(iBoard, iSequencer, RowCt, DataCounts.data(), Status.data(),
                      Timestamp.data());
    else
      pCallbackV(iBoard, iSequencer, RowCt, DataV.data(), Status.data(), Timestamp.data());
  } catch (...) {
    // What the callback raises is its own business: the next chunk is delivered as usual.
  }
  bInCallback.store(false);
}
