// AcquireThreads: the worker threads of block and stream acquisition on sequencer 0 (the
// acquire thread, the fill thread and the callback thread) and the memory bound of one
// acquisition.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ChunkPool.h"
#include "Core.h"
#include "Tarnok.h"

enum TAcquireMode : uint8_t { amBlock = 0, amStream = 1 };

inline constexpr uint32_t BytesPerRow = 4;

// What one acquisition may hold in chunk records (queued, pending and in hand), in bytes.
inline constexpr uint64_t DefaultAcquireMemoryBudget = 256ull << 20;
// Test hook: the budget of acquisitions started from now on; 0 restores the default.
void SetAcquireMemoryBudget(uint64_t Bytes) noexcept;
uint64_t AcquireMemoryBudget() noexcept;
// What one record of ChunkSize bytes costs against the budget.
uint64_t ChunkRecordCost(uint32_t ChunkSize) noexcept;

// DMA reads the acquire thread keeps at the driver.
inline constexpr uint32_t ReadsInFlight = 4;
// The records one acquisition has in flight at most: its reads and the chunk being delivered.
inline constexpr uint32_t RecordsInFlight = ReadsInFlight + 1;

// How long the ending waits for a read that the driver has not completed after the DMA stop
// byte before it cancels it, and then for the cancel.
inline constexpr DWORD HangingReadGraceMs = 1000;
// Test hook: the grace of endings from now on; 0 restores the default.
void SetHangingReadGrace(DWORD Ms) noexcept;
DWORD HangingReadGrace() noexcept;

// Records whose read the driver ended neither on the stop nor on the cancel: it may still
// write into them, so they are kept, never freed, and stay charged against the memory bound
// of every later acquisition (KeptReadBytes) until the driver has ended their read.
uint64_t KeptReadBytes() noexcept;
size_t KeptReadCount() noexcept;
// Frees the kept records whose read has ended since (closing the device ends every read).
void ReleaseEndedKeptReads() noexcept;

// The records one acquisition has made and not yet freed, against its budget. Shared by the
// threads and the exports that free records of a running acquisition (ADC_ClearData).
class TChunkAccount {
 public:
  TChunkAccount(uint32_t ChunkSize, uint64_t Budget) noexcept
      : Cost_(ChunkRecordCost(ChunkSize)), Budget_(Budget) {}
  // Reserves one record; false when it would exceed the budget (or the data pool semaphore's
  // count, which would lose a chunk unnoticed).
  bool TryReserve() noexcept;
  void Release(uint32_t Records) noexcept;

 private:
  const uint64_t Cost_;
  const uint64_t Budget_;
  std::atomic<uint64_t> Records_{0};
};

class TPoolCallbackThread;
class TPoolFillThread;

// How ending an acquisition waits for its threads.
enum class TTeardown : uint8_t {
  tdJoin,    // wait for the threads (every call but the one below)
  tdNoWait,  // Windows, process terminating: the other threads are gone already.
};

class TPoolAcquireThread final : public TBasalThread {
 public:
  TPoolAcquireThread();  // Create: suspended, with its empty pool
  ~TPoolAcquireThread() override;  // Destroy: DMA stop, wait for the body, free the pools

  // Returns a record for reuse (PushLast on the empty pool); never raises.
  void RecycleChunk(TPReadData pRead) noexcept;
  // A record of ChunkSize bytes within the budget; nil when the budget is spent. Raises
  // std::bad_alloc when memory or an event is not to be had.
  TPReadData NewRecord();
  // Ends the acquisition as an exception does, from another of its threads: the exit code
  // becomes Status, the DMA stops so that the loop sees it.
  void Fail(uint32_t Status) noexcept;
  // Why the acquisition ended by itself, once its ending is complete: the exit code of a loop
  // that stopped for a failure before termination was asked for; 0 while it runs, and for a
  // completed block or an acquisition ended by ADC_AcquireEnd. Every chunk it delivered is
  // queued before this turns non-zero.
  uint32_t EndStatus() const noexcept { return EndStatus_.load(std::memory_order_acquire); }
  // Termination must have been asked for: sends the DMA stop (a read the loop waits for then
  // completes), waits for the body to end and returns EndStatus. The destructor does the same.
  uint32_t Finish() noexcept;

  // Set by the start before the thread starts.
  uint64_t iBoard = 0;
  std::atomic<uint32_t> ChunkSize{0};
  std::unique_ptr<TChunkPool> EmptyChunkPool;
  std::unique_ptr<TChunkPool> FinalChunkPool;   // polling mode
  TPoolCallbackThread* CallbackThread = nullptr;  // callback mode; nil once detached
  TAcquireMode AcquireMode = amStream;
  uint32_t BlockSampleCt = 0;
  std::shared_ptr<TChunkAccount> Account;
  // Tells acquisitions apart that a recycled object address would not.
  const uint64_t Serial;

 protected:
  void Execute() override;

 private:
  struct TRun;
  void Acquire(TRun& Run);
  void Ending(TRun& Run) noexcept;
  bool GetAChunk(TRun& Run);
  void StopCard(TRun& Run) noexcept;
  void TerminateCallbackThread() noexcept;
  // Waits for the read of a record that left the loop's hands; cancels it when the driver
  // does not complete it within the grace after the stop (bStopped) or after termination.
  // False when the driver did not end it even then: it may still write into the record.
  bool AwaitRead(TPReadData pRead, bool bStopped) noexcept;
  // Collects the read's outcome into the record; false as AwaitRead (Status is then 995).
  bool CollectRead(TPReadData pRead, bool bStopped) noexcept;
  // Takes a record out of the acquisition: freed when its read is settled, else kept for
  // good, since the driver may still write into it.
  void DropRead(TPReadData pRead, bool bSettled) noexcept;

  std::atomic<uint32_t> FailStatus_{0};
  std::atomic<uint32_t> EndStatus_{0};
  bool bCallbackStarted_ = false;
  bool bFinished_ = false;
};

class TPoolFillThread final : public TBasalThread {
 public:
  explicit TPoolFillThread(TPoolAcquireThread* Owner);  // raises when no event can be made
  ~TPoolFillThread() override;
  HANDLE hFillEvent = INVALID_HANDLE_VALUE;
  TPoolAcquireThread* AcquireThread;

 protected:
  void Execute() override;
  void TerminatedSet() override;
};

class TPoolCallbackThread final : public TBasalThread {
 public:
  TPoolCallbackThread();  // Create: suspended, with its data pool and semaphore
  ~TPoolCallbackThread() override;

  uint64_t iBoard = 0;
  uint32_t iSequencer = 0;
  std::unique_ptr<TChunkPool> DataChunkPool;
  uint32_t CallbackType = ctNone;
  TPCallbackProcSRaw pCallbackRaw = nullptr;
  TPCallbackProcSCounts pCallbackCounts = nullptr;
  TPCallbackProcSV pCallbackV = nullptr;
  TPoolAcquireThread* AcquireThread = nullptr;  // guarded by the sequencer mutex

  // Converts one chunk and calls the callback once; raises std::bad_alloc when the arrays
  // cannot be made.
  void CallCallback(TPReadData pRead);
  // The link of the sequencer's list of ending callback threads (TSequencerAcq).
  TPoolCallbackThread* pNextEnding = nullptr;

 protected:
  void Execute() override;

 private:
  bool bFailed_ = false;
};

// Callback threads detached from their acquisition deliver what is queued and end on their
// own; the library keeps them in the sequencer's list and releases them afterwards.
// Releases board iBoard's ended ones.
void ReleaseEndedCallbackThreads(uint64_t iBoard) noexcept;
// How many of them still deliver (for tests).
size_t DeliveringCallbackThreads() noexcept;
// Unloading: ends those of board iBoard (nothing more is delivered) and waits for them as
// Teardown says, except for the calling thread itself.
void EndCallbackThreadsOfBoard(uint64_t iBoard, TTeardown Teardown) noexcept;
