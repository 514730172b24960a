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
// The state of the module's own, for the one thread that runs it while there is no slot:
// the loader's thread, before the attach notification (the module's constructors) and
// after the detach notification.
constinit TEhGlobals LoaderGlobals{};

void Unlink(TThreadState* State) noexcept {
  if (State->pPrev != nullptr) State->pPrev->pNext = State->pNext;
  else pStates = State->pNext;
  if (State->pNext != nullptr) State->pNext->pPrev = State->pPrev;
}

// The calling thread's state, made if it has none; nil when it cannot be made. Keeps the
// thread's last-error value, which TlsGetValue resets: the runtime asks for the state inside
// exception handling.
TThreadState* ThisThreadsState(DWORD Index) noexcept {
  const DWORD LastError = GetLastError();
  auto* State = static_cast<TThreadState*>(TlsGetValue(Index));
  if (State == nullptr) {
    State = static_cast<TThreadState*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *State));
    if (State != nullptr) {
      AcquireSRWLockExclusive(&StatesLock);
      State->pNext = pStates;
      if (pStates != nullptr) pStates->pPrev = State;
      pStates = State;
      ReleaseSRWLockExclusive(&StatesLock);
      TlsSetValue(Index, State);
    }
  }
  SetLastError(LastError);
  return State;
}

TEhGlobals* ThisThreadsGlobals() noexcept {
  const DWORD Index = StateSlot.load(std::memory_order_acquire);
  if (Index == TLS_OUT_OF_INDEXES || bStatesEnded.load(std::memory_order_acquire))
    return &LoaderGlobals;
  TThreadState* State = ThisThreadsState(Index);
  // Only reached when a thread raises without having made its state first: every place
  // that catches what it runs does (ThreadExceptionStateReady).
  if (State == nullptr) std::terminate();
  return &State->Globals;
}

}  // namespace

// The C++ ABI's entries for the per-thread exception state; the runtime's own (on emulated
// thread-local storage) are then not linked.
extern "C" void* __cxa_get_globals() noexcept { return ThisThreadsGlobals(); }
extern "C" void* __cxa_get_globals_fast() noexcept { return ThisThreadsGlobals(); }

bool BeginExceptionStates() noexcept {
  const DWORD Index = TlsAlloc();
  if (Index == TLS_OUT_OF_INDEXES) return false;
  if (ThisThreadsState(Index) == nullptr) {
    TlsFree(Index);
    return false;
  }
  StateSlot.store(Index, std::memory_order_release);
  return true;
}

bool ThreadExceptionStateReady() noexcept {
  const DWORD Index = StateSlot.load(std::memory_order_acquire);
  if (Index == TLS_OUT_OF_INDEXES || bStatesEnded.load(std::memory_order_acquire)) return true;
  return ThisThreadsState(Index) != nullptr;
}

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
