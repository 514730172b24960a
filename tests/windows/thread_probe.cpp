// Test exports of TarnokThreads.dll, a test-only copy of the x86-64 Tarnok.dll (the same
// load-time entry and core library) that the unload test program loads by name. They start
// library threads (TBasalThread descendants) as the acquisition does and register them with
// the detach handler, which ends them as it ends an acquisition's threads; one puts a board
// into the table, so that the DMA exports get past the board check. Never shipped.
#include <windows.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "Core.h"
#include "CoreExports.h"

namespace {

// A worker that waits until it is asked to end, like the fill thread; with an event of the
// program's, it also ends by itself when that event is signalled, like an acquisition whose
// block is complete. Its body writes its thread's id where the program asks for it.
class TWaiterThread final : public TBasalThread {
 public:
  TWaiterThread(HANDLE hEndBody, DWORD* pThreadId) : hEndBody_(hEndBody), pThreadId_(pThreadId) {
    hWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (hWake_ == nullptr) throw std::bad_alloc();
  }
  ~TWaiterThread() override {
    ShutdownThread();
    CloseHandle(hWake_);
  }

 protected:
  void Execute() override {
    if (pThreadId_ != nullptr) *pThreadId_ = GetCurrentThreadId();
    const HANDLE Waits[] = {hWake_, hEndBody_};
    const DWORD Count = hEndBody_ != nullptr ? 2 : 1;
    while (!Terminated())
      if (WaitForMultipleObjects(Count, Waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) break;
  }
  void TerminatedSet() override { SetEvent(hWake_); }

 private:
  HANDLE hWake_ = nullptr;
  HANDLE hEndBody_;
  DWORD* pThreadId_;
};

// A worker that frees itself: its body ends at once, and its destruction, which runs on the
// thread after the end of the body has been signalled, says so and then waits for the
// program's gate: the thread is held inside library code after its body.
class TTailThread final : public TBasalThread {
 public:
  TTailThread(HANDLE hInTail, HANDLE hGate, DWORD* pThreadId)
      : hInTail_(hInTail), hGate_(hGate), pThreadId_(pThreadId) {}
  ~TTailThread() override {
    SetEvent(hInTail_);
    WaitForSingleObject(hGate_, INFINITE);
  }

 protected:
  void Execute() override { *pThreadId_ = GetCurrentThreadId(); }

 private:
  HANDLE hInTail_;
  HANDLE hGate_;
  DWORD* pThreadId_;
};

// The registered threads; a slim lock needs no handle and no set-up.
SRWLOCK gLock = SRWLOCK_INIT;
constinit std::vector<TWaiterThread*> gThreads;
constinit TDLLProc gNextDetach = nullptr;

std::vector<TWaiterThread*> TakeThreads() {
  AcquireSRWLockExclusive(&gLock);
  std::vector<TWaiterThread*> Threads;
  Threads.swap(gThreads);
  ReleaseSRWLockExclusive(&gLock);
  return Threads;
}

// Process detach: the registered threads are ended as the detach handler ends an
// acquisition's threads (the end of each body, then the object), then the library's handler
// runs.
void DetachWithThreads(int32_t Reason) noexcept {
  if (Reason == DLL_PROCESS_DETACH) {
    for (TWaiterThread* Thread : TakeThreads()) {
      Thread->Terminate();
      Thread->WaitFor();
      delete Thread;
    }
  }
  if (gNextDetach != nullptr) gNextDetach(Reason);
}

void HookDetach() {
  if (DLLProc != &DetachWithThreads) {
    gNextDetach = DLLProc;
    DLLProc = &DetachWithThreads;
  }
}

}  // namespace

extern "C" {

// Starts Count threads that wait until they are ended (hEndBody nil), or until the program
// signals hEndBody; each is registered with the detach handler. The body of the last one
// writes its thread's id to *pThreadId when that is not nil. 0, or 1359 when a start failed.
__declspec(dllexport) uint32_t TestStartThreads(uint32_t Count, HANDLE hEndBody,
                                                DWORD* pThreadId) noexcept {
  HookDetach();
  try {
    for (uint32_t i = 0; i < Count; ++i) {
      auto* Thread = new TWaiterThread(hEndBody, i + 1 == Count ? pThreadId : nullptr);
      try {
        Thread->Start();
      } catch (...) {
        delete Thread;
        throw;
      }
      AcquireSRWLockExclusive(&gLock);
      gThreads.push_back(Thread);
      ReleaseSRWLockExclusive(&gLock);
    }
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// Ends every registered thread on the calling thread, as ADC_AcquireEnd ends an acquisition;
// the number ended.
__declspec(dllexport) uint32_t TestEndThreads() noexcept {
  uint32_t Ended = 0;
  for (TWaiterThread* Thread : TakeThreads()) {
    TBasalThread::Release(Thread);
    ++Ended;
  }
  return Ended;
}

// Starts a thread that frees itself and is then held in its destruction (TTailThread); its
// body writes its thread's id to *pThreadId.
__declspec(dllexport) uint32_t TestStartTailThread(HANDLE hInTail, HANDLE hGate,
                                                   DWORD* pThreadId) noexcept {
  try {
    auto* Thread = new TTailThread(hInTail, hGate, pThreadId);
    Thread->SetFreeOnTerminate(true);
    try {
      Thread->Start();
    } catch (...) {
      delete Thread;
      throw;
    }
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// An exception raised and caught inside the library, as an export's boundary catches one.
__declspec(dllexport) uint32_t TestRaiseAndCatch() noexcept {
  try {
    throw std::runtime_error("caught inside");
  } catch (const std::exception&) {
    return ERROR_SUCCESS;
  }
}

// Puts one board into the table whose device handle is hDevice (the program's; the table
// closes it at detach) with the three mutexes that every board has. Its index.
__declspec(dllexport) uint64_t TestAddBoard(HANDLE hDevice) noexcept {
  TDeviceData Board;
  Board.SymbolicLink = W16("test");
  Board.hDevice = hDevice;
  Board.DeviceID = 0xC0E8;
  Board.RegisterMap = rmZulen;
  Board.hThreadingMutex = CreateMutexW(nullptr, FALSE, nullptr);
  Board.SequencerAcq[siFirst].hThreadingMutex = CreateMutexW(nullptr, FALSE, nullptr);
  Board.SequencerAcq[siSecond].hThreadingMutex = CreateMutexW(nullptr, FALSE, nullptr);
  Dev.push_back(std::move(Board));
  return Dev.size() - 1;
}

}  // extern "C"
