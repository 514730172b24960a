/*
 * Makes and frees chunk records (a buffer plus an auto-reset event) and their list links, and
 * implements the pool as a mutex-guarded doubly linked queue, optionally counted by a semaphore.
 * Push allocates the link before taking the mutex and releases the semaphore after dropping it.
 * Pop waits on the semaphore first, unlinks under the mutex and frees the link after, so nothing
 * is allocated or freed while the mutex is held. A kill release with nothing queued lets the
 * waiting pop find an empty list and return nil.
 */
#include "ChunkPool.h"

#include <new>

namespace {

// Holds the pool mutex for one scope. The wait's result is not examined: a mutex abandoned
// by a thread that ended while holding it is taken over.
class TPoolLock {
 public:
  explicit TPoolLock(HANDLE hMutex) noexcept : hMutex_(hMutex) {
    WaitForSingleObject(hMutex_, INFINITE);
  }
  ~TPoolLock() { ReleaseMutex(hMutex_); }
  TPoolLock(const TPoolLock&) = delete;
  TPoolLock& operator=(const TPoolLock&) = delete;

 private:
  HANDLE hMutex_;
};

bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

TPReadData NewReadData(uint32_t Size) {
  auto* pRead = static_cast<TPReadData>(LocalAlloc(LMEM_FIXED, sizeof(TReadData)));
  if (pRead == nullptr) throw std::bad_alloc();
  pRead->Ovl = OVERLAPPED{};
  pRead->Ovl.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // At least one byte, so that a buffer exists for every size.
  pRead->pData = static_cast<TPUInt32>(LocalAlloc(LMEM_FIXED, Size > 0 ? Size : 1));
  // CreateEventW fails with nullptr, which CloseAndInvalidateHandle would pass to CloseHandle, so
  // the event member is set to INVALID_HANDLE_VALUE first; a null pData is skipped by
  // DisposeReadData.
  if (!IsValid(pRead->Ovl.hEvent) || pRead->pData == nullptr) {
    if (!IsValid(pRead->Ovl.hEvent)) pRead->Ovl.hEvent = INVALID_HANDLE_VALUE;
    DisposeReadData(pRead);
    throw std::bad_alloc();
  }
  return pRead;
}

void DisposeReadData(TPReadData pRead) noexcept {
  if (pRead == nullptr) return;
  CloseAndInvalidateHandle(pRead->Ovl.hEvent);
  if (pRead->pData != nullptr) LocalFree(pRead->pData);
  LocalFree(pRead);
}

TPAcqChunkLink NewLink(TPReadData pRead) {
  auto* pLink = static_cast<TPAcqChunkLink>(LocalAlloc(LMEM_FIXED, sizeof(TAcqChunkLink)));
  if (pLink == nullptr) throw std::bad_alloc();
  pLink->pPrev = nullptr;
  pLink->pNext = nullptr;
  pLink->pRead = pRead;
  return pLink;
}

TPReadData DisposeLink(TPAcqChunkLink pOldLink) noexcept {
  if (pOldLink == nullptr) return nullptr;
  TPReadData pRead = pOldLink->pRead;
  pOldLink->pRead = nullptr;
  LocalFree(pOldLink);
  return pRead;
}

TChunkPool::TChunkPool(bool bWithSemaphore) {
  hPoolMutex = CreateMutexW(nullptr, FALSE, nullptr);
  if (!IsValid(hPoolMutex)) {
    hPoolMutex = INVALID_HANDLE_VALUE;
    throw std::bad_alloc();
  }
  if (bWithSemaphore) {
    hPoolSem = CreateSemaphoreW(nullptr, 0, MaxPoolSemaphoreCount, nullptr);
    if (!IsValid(hPoolSem)) {
      hPoolSem = INVALID_HANDLE_VALUE;
      CloseAndInvalidateHandle(hPoolMutex);
      throw std::bad_alloc();
    }
  }
}

// The semaphore is closed first, which sets hPoolSem invalid, so the draining PopLast calls below
// skip their wait and stop at the first nil.
TChunkPool::~TChunkPool() {
  // Without the semaphore the pops below never wait.
  CloseAndInvalidateHandle(hPoolSem);
  while (TPReadData pRead = PopLast()) DisposeReadData(pRead);
  CloseAndInvalidateHandle(hPoolMutex);
}

void TChunkPool::Push(TPReadData pRead, TEnd End) {
  // If NewLink raises, nothing is queued and the semaphore count is unchanged, so count and list
  // stay in step.
  TPAcqChunkLink pLink = NewLink(pRead);  // outside the lock
  {
    const TPoolLock Lock(hPoolMutex);
    if (End == TEnd::Last) {
      pLink->pPrev = pLast;
      if (pLast != nullptr)
        pLast->pNext = pLink;
      else
        pFirst = pLink;
      pLast = pLink;
    } else {
      pLink->pNext = pFirst;
      if (pFirst != nullptr)
        pFirst->pPrev = pLink;
      else
        pLast = pLink;
      pFirst = pLink;
    }
  }
  // Released only after the link is in the list, so a consumer woken by this count always finds a
  // record or the preceding kill's nil.
  if (hPoolSem != INVALID_HANDLE_VALUE) ReleaseSemaphore(hPoolSem, 1, nullptr);
}

void TChunkPool::PushLast(TPReadData pRead) { Push(pRead, TEnd::Last); }
void TChunkPool::PushFirst(TPReadData pRead) { Push(pRead, TEnd::First); }

void TChunkPool::PushKill() noexcept {
  if (hPoolSem != INVALID_HANDLE_VALUE) ReleaseSemaphore(hPoolSem, 1, nullptr);
}

// Each successful wait consumes one push or one kill. For example, after PushLast(A) then
// PushKill, the first pop returns A and the second finds the list empty and returns nil.
TPReadData TChunkPool::Pop(TEnd End) noexcept {
  // Semaphore before mutex: a consumer waiting for data never holds up the producers.
  if (hPoolSem != INVALID_HANDLE_VALUE) WaitForSingleObject(hPoolSem, INFINITE);
  TPAcqChunkLink pLink = nullptr;
  {
    const TPoolLock Lock(hPoolMutex);
    if (End == TEnd::First) {
      pLink = pFirst;
      if (pLink != nullptr) pFirst = pLink->pNext;
      // When the list was already empty, pLink stays nil and both ends are reset to nil.
      if (pFirst != nullptr)
        pFirst->pPrev = nullptr;
      else
        pLast = nullptr;
    } else {
      pLink = pLast;
      if (pLink != nullptr) pLast = pLink->pPrev;
      if (pLast != nullptr)
        pLast->pNext = nullptr;
      else
        pFirst = nullptr;
    }
  }
  return DisposeLink(pLink);  // outside the lock
}

TPReadData TChunkPool::PopLast() noexcept { return Pop(TEnd::Last); }
TPReadData TChunkPool::PopFirst() noexcept { return Pop(TEnd::First); }

// The answer is a snapshot: another thread may push or pop as soon as the lock is dropped.
bool TChunkPool::bGotData() noexcept {
  const TPoolLock Lock(hPoolMutex);
  return pLast != nullptr;
}

// The semaphore is not decremented here, so on a counted pool its count would exceed the records
// left; this is why the chain is taken from pools without one only.
TPAcqChunkLink TChunkPool::TakeChain() noexcept {
  const TPoolLock Lock(hPoolMutex);
  TPAcqChunkLink pLink = pFirst;
  pFirst = nullptr;
  pLast = nullptr;
  return pLink;
}

uint32_t TChunkPool::FreeChain(TPAcqChunkLink pLink) noexcept {
  uint32_t Count = 0;
  while (pLink != nullptr) {
    // The next pointer is read before DisposeLink frees the current link.
    TPAcqChunkLink pNext = pLink->pNext;
    DisposeReadData(DisposeLink(pLink));
    pLink = pNext;
    ++Count;
  }
  return Count;
}
