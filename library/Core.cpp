#include "Core.h"

namespace {
// Storage whose destructor leaves the value alone.
template <class T>
union TNeverDestroyed {
  constexpr TNeverDestroyed() : Value() {}
  ~TNeverDestroyed() {}
  T Value;
};
constinit TNeverDestroyed<std::vector<TDeviceData>> DevStorage;
}  // namespace

constinit std::vector<TDeviceData>& Dev = DevStorage.Value;

void ReleaseBoardTable() noexcept { std::vector<TDeviceData>().swap(Dev); }
constinit TOS OS = osDunno;

BOOL CloseAndInvalidateHandle(HANDLE& H) noexcept {
  if (H == INVALID_HANDLE_VALUE) return TRUE;
  const BOOL Closed = CloseHandle(H);
  H = INVALID_HANDLE_VALUE;
  return Closed;
}

void WithSeqThreadingMutexHeld(uint64_t iBoard, uint32_t iSequencer, TInstantLambda DoWhat) {
  const HANDLE hThread = GetCurrentThread();
  const int oThreadPriority = GetThreadPriority(hThread);
  if (oThreadPriority != THREAD_PRIORITY_TIME_CRITICAL)
    SetThreadPriority(hThread, THREAD_PRIORITY_TIME_CRITICAL);
  const HANDLE M = Dev[iBoard].SequencerAcq[iSequencer].hThreadingMutex;
  // The result is not examined: a mutex abandoned by its previous owner is taken over.
  WaitForSingleObject(M, INFINITE);
  const TScopeExit Restore([&]() noexcept {
    ReleaseMutex(M);
    if (oThreadPriority != THREAD_PRIORITY_TIME_CRITICAL)
      SetThreadPriority(hThread, oThreadPriority);
  });
  DoWhat.Invoke();
}

void WithAllThreadingMutexesHeld(uint64_t iBoard, TInstantLambda DoWhat) {
  const HANDLE hThread = GetCurrentThread();
  const int oThreadPriority = GetThreadPriority(hThread);
  if (oThreadPriority != THREAD_PRIORITY_TIME_CRITICAL)
    SetThreadPriority(hThread, THREAD_PRIORITY_TIME_CRITICAL);
  TDeviceData& Board = Dev[iBoard];
  const HANDLE B = Board.hThreadingMutex;
  const HANDLE S0 = Board.SequencerAcq[siFirst].hThreadingMutex;
  const HANDLE S1 = Board.SequencerAcq[siSecond].hThreadingMutex;
  // Fixed lock order across the library: board, sequencer 0, sequencer 1.
  WaitForSingleObject(B, INFINITE);
  WaitForSingleObject(S0, INFINITE);
  WaitForSingleObject(S1, INFINITE);
  const TScopeExit Restore([&]() noexcept {
    ReleaseMutex(S0);
    ReleaseMutex(S1);
    ReleaseMutex(B);
    SetThreadPriority(hThread, oThreadPriority);
  });
  DoWhat.Invoke();
}

uint32_t ValidateBoardIndex(uint64_t iBoard) noexcept {
  const uint32_t Status = iBoard >= Dev.size() ? ERROR_INVALID_INDEX : ERROR_SUCCESS;
  SetLastError(Status);
  return Status;
}

uint32_t DoDeviceIoControl(HANDLE hDevice, uint32_t IOCTLCode, void* pInBuffer,
                           uint32_t InBufferSize, void* pOutBuffer, uint32_t OutBufferSize,
                           uint32_t* pBytesReturned, OVERLAPPED* pOverlapped) noexcept {
  try {
    // The platform always gets a place for the byte count (a DWORD of our own: DWORD is
    // not uint32_t on Windows).
    DWORD BytesReturned = 0;
    const BOOL Ok = DeviceIoControl(hDevice, IOCTLCode, pInBuffer, InBufferSize, pOutBuffer,
                                    OutBufferSize, &BytesReturned, pOverlapped);
    uint32_t Status = ERROR_SUCCESS;
    if (!Ok) {
      Status = static_cast<uint32_t>(GetLastError());
      if (Status == ERROR_SUCCESS) Status = ERROR_GEN_FAILURE;
    }
    // The count's place may be caller memory: an unwritable one fails a request that
    // succeeded, as the platform fails an unwritable buffer.
    if (pBytesReturned != nullptr &&
        !PlatSafeStore(pBytesReturned, static_cast<uint32_t>(BytesReturned)) &&
        Status == ERROR_SUCCESS)
      Status = ERROR_NOACCESS;
    SetLastError(Status);
    return Status;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// ---------------------------------------------------------------------------------------
// TBasalThread

TBasalThread::TBasalThread() noexcept = default;

TBasalThread::~TBasalThread() {
  TBasalThread::ShutdownThread();
  JoinOrDetach();
}

void TBasalThread::Start() {
  std::lock_guard Lock(EndLock_);
  if (bStarted_) return;
  // A local closure type keeps the thread's state type (and its vtable) out of the exports.
  Thread_ = std::thread([this] { ThreadProc(); });
  bStarted_ = true;
}

void TBasalThread::Terminate() {
  bTerminated_.store(true, std::memory_order_release);
  TerminatedSet();
}

uint32_t TBasalThread::WaitFor() {
  std::unique_lock Lock(EndLock_);
  Ended_.wait(Lock, [this] { return !bStarted_ || bFinished_; });
  return ExitCode();
}

bool TBasalThread::Finished() const noexcept {
  std::lock_guard Lock(EndLock_);
  return bFinished_;
}

void TBasalThread::SetFreeOnTerminate(bool Value) noexcept {
  bFreeOnTerminate_.store(Value, std::memory_order_release);
}

void TBasalThread::ShutdownThread() {
  {
    std::lock_guard Lock(EndLock_);
    if (!bStarted_ || bFinished_ || Thread_.get_id() == std::this_thread::get_id()) return;
  }
  Terminate();
  WaitFor();
}

void TBasalThread::DetachThread() noexcept {
  if (Thread_.joinable()) Thread_.detach();
}

void TBasalThread::Release(TBasalThread* Thread) noexcept {
  if (Thread == nullptr) return;
  try {
    Thread->ShutdownThread();
  } catch (...) {
    // A descendant's shutdown that raises still leaves the base's wait in the destructor.
  }
  delete Thread;
}

void TBasalThread::JoinOrDetach() noexcept {
  if (!Thread_.joinable()) return;
  // A thread that frees itself runs this destructor on its own thread.
  if (Thread_.get_id() == std::this_thread::get_id())
    Thread_.detach();
  else
    Thread_.join();
}

void TBasalThread::ThreadProc() noexcept {
  try {
    Execute();
  } catch (...) {
    SetExitCode(ERROR_INTERNAL_ERROR);
  }
  try {
    DoTerminate();
  } catch (...) {
    // Nothing may leave the thread.
  }
  bool bFreeSelf = false;
  {
    // Notified under the lock: a waiter that wakes may delete the object at once.
    std::lock_guard Lock(EndLock_);
    bFinished_ = true;
    bFreeSelf = bFreeOnTerminate_.load(std::memory_order_acquire);
    Ended_.notify_all();
  }
  if (bFreeSelf) delete this;
}
