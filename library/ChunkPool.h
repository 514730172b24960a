// ChunkPool: the chunk records of block and stream acquisition and the pools that carry them
// between the acquisition's threads and the retrieval exports.
#pragma once

#include <cstdint>

#include "Core.h"

using TPUInt32 = uint32_t*;

// One chunk: one DMA read of the FIFO into a buffer of its own. Apart from Ovl the record is
// not cleared when it is made: Status and DataUsed are set when a read starts on it.
struct TReadData {
  TPUInt32 pData;    // LocalAlloc'd buffer of the acquisition's chunk size, one row per element
  OVERLAPPED Ovl;    // its event: the record's own auto-reset event, reused by every read
  uint32_t Status;   // 997 while the read pends, else the read's final status
  uint32_t DataUsed; // valid bytes from the start of pData, whole rows
};
using TPReadData = TReadData*;

// One node of a pool's list; exists only inside a pool.
struct TAcqChunkLink {
  TAcqChunkLink* pPrev;
  TAcqChunkLink* pNext;
  TPReadData pRead;
};
using TPAcqChunkLink = TAcqChunkLink*;

// Makes a record with a Size-byte buffer and its event. Raises std::bad_alloc when the
// record, its buffer or its event cannot be made (nothing is left behind).
TPReadData NewReadData(uint32_t Size);
// Closes the event and frees the buffer and the record. The record must be in no pool and
// have no read in flight. Nil does nothing.
void DisposeReadData(TPReadData pRead) noexcept;
// A link for pRead; raises std::bad_alloc when none can be allocated.
TPAcqChunkLink NewLink(TPReadData pRead);
// Frees the link and returns its record; nil gives nil.
TPReadData DisposeLink(TPAcqChunkLink pOldLink) noexcept;

// A mutex-guarded doubly linked queue of records, optionally counted by a semaphore on which
// its one consumer blocks. The pool mutex is the library's innermost lock: no pool operation
// takes another lock, and every allocation happens outside it.
class TChunkPool {
 public:
  // bWithSemaphore: the pool gets its counting semaphore (initial 0, maximum
  // MaxPoolSemaphoreCount) now, before anything can be pushed. Raises std::bad_alloc when a
  // handle cannot be made.
  explicit TChunkPool(bool bWithSemaphore = false);
  virtual ~TChunkPool();  // Destroy: disposes every queued record, closes the handles
  TChunkPool(const TChunkPool&) = delete;
  TChunkPool& operator=(const TChunkPool&) = delete;

  void PushLast(TPReadData pRead);
  void PushFirst(TPReadData pRead);
  // Releases the semaphore once without queuing anything: after every record still queued,
  // the consumer's pop returns nil. Nothing happens on a pool without a semaphore.
  void PushKill() noexcept;
  // With a semaphore these wait for a record or a kill; without, an empty pool gives nil.
  TPReadData PopLast() noexcept;
  TPReadData PopFirst() noexcept;
  bool bGotData() noexcept;
  // Takes the whole chain of queued links out, leaving the pool empty (pools without a
  // semaphore only). The caller frees the chain with FreeChain.
  TPAcqChunkLink TakeChain() noexcept;
  // Frees every link of a chain with its record; the number of records freed.
  static uint32_t FreeChain(TPAcqChunkLink pLink) noexcept;

  HANDLE hPoolSem = INVALID_HANDLE_VALUE;
  HANDLE hPoolMutex = INVALID_HANDLE_VALUE;
  TPAcqChunkLink pFirst = nullptr;  // guarded by hPoolMutex
  TPAcqChunkLink pLast = nullptr;   // guarded by hPoolMutex

 private:
  enum class TEnd { First, Last };
  void Push(TPReadData pRead, TEnd End);
  TPReadData Pop(TEnd End) noexcept;
};

inline constexpr LONG MaxPoolSemaphoreCount = 0xFFFFFF;
