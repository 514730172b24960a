#include "ExceptionState.h"

#if defined(_WIN32)

#include <atomic>
#include <exception>

#include "platform/win32.h"

namespace {

// The per-thread record of the C++ ABI (__cxa_eh_globals): the caught exceptions' stack and
// the count of uncaught ones.
struct TEhGlobals {
  void* pCaughtExceptions;
  unsigned int UncaughtExceptions;
};

// One thread's state, in a list so that unloading frees those of threads that live on.
struct TThreadState {
  TEhGlobals Globals;
  TThreadState* pPrev;
  TThreadState* pNext;
};

// Constant-initialised: usable before any constructor of the module has run, and needing no
// handle.
constinit SRWLOCK StatesLock = SRWLOCK_INIT;
constinit TThreadState* pStates = nullptr;  // guarded by StatesLock
constinit std::atomic<DWORD> StateSlot{TLS_OUT_OF_INDEXES};
constinit std::atomic<bool> bStatesEnded{false};
constinit TEhGlobals EndedGlobals{};

DWORD Slot() noexcept {
  DWORD Index = StateSlot.load(std::memory_order_acquire);
  if (Index != TLS_OUT_OF_INDEXES) return Index;
  const DWORD Mine = TlsAlloc();
  if (Mine == TLS_OUT_OF_INDEXES) std::terminate();
  if (StateSlot.compare_exchange_strong(Index, Mine, std::memory_order_acq_rel)) return Mine;
  TlsFree(Mine);  // another thread was first
  return Index;
}

void Unlink(TThreadState* State) noexcept {
  if (State->pPrev != nullptr) State->pPrev->pNext = State->pNext;
  else pStates = State->pNext;
  if (State->pNext != nullptr) State->pNext->pPrev = State->pPrev;
}

TEhGlobals* ThisThreadsGlobals() noexcept {
  if (bStatesEnded.load(std::memory_order_acquire)) return &EndedGlobals;
  // The runtime asks for the state inside exception handling: the thread's last-error value,
  // which TlsGetValue resets, is kept.
  const DWORD LastError = GetLastError();
  const DWORD Index = Slot();
  auto* State = static_cast<TThreadState*>(TlsGetValue(Index));
  if (State == nullptr) {
    State = static_cast<TThreadState*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *State));
    if (State == nullptr) std::terminate();
    AcquireSRWLockExclusive(&StatesLock);
    State->pNext = pStates;
    if (pStates != nullptr) pStates->pPrev = State;
    pStates = State;
    ReleaseSRWLockExclusive(&StatesLock);
    TlsSetValue(Index, State);
  }
  SetLastError(LastError);
  return &State->Globals;
}

}  // namespace

// The C++ ABI's entries for the per-thread exception state; the runtime's own (on emulated
// thread-local storage) are then not linked.
extern "C" void* __cxa_get_globals() noexcept { return ThisThreadsGlobals(); }
extern "C" void* __cxa_get_globals_fast() noexcept { return ThisThreadsGlobals(); }

void EndThreadExceptionState() noexcept {
  const DWORD Index = StateSlot.load(std::memory_order_acquire);
  if (Index == TLS_OUT_OF_INDEXES || bStatesEnded.load(std::memory_order_acquire)) return;
  auto* State = static_cast<TThreadState*>(TlsGetValue(Index));
  if (State == nullptr) return;
  TlsSetValue(Index, nullptr);
  AcquireSRWLockExclusive(&StatesLock);
  Unlink(State);
  ReleaseSRWLockExclusive(&StatesLock);
  HeapFree(GetProcessHeap(), 0, State);
}

void EndExceptionStates() noexcept {
  if (bStatesEnded.exchange(true, std::memory_order_acq_rel)) return;
  AcquireSRWLockExclusive(&StatesLock);
  TThreadState* State = pStates;
  pStates = nullptr;
  ReleaseSRWLockExclusive(&StatesLock);
  while (State != nullptr) {
    TThreadState* Next = State->pNext;
    HeapFree(GetProcessHeap(), 0, State);
    State = Next;
  }
  const DWORD Index = StateSlot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (Index != TLS_OUT_OF_INDEXES) TlsFree(Index);
}

#endif
