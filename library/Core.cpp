#include "Core.h"

#include <system_error>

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
  const TScopeExit Restore([&]() noexcept {
    if (oThreadPriority != THREAD_PRIORITY_TIME_CRITICAL)
      SetThreadPriority(hThread, oThreadPriority);
  });
  WithSeqThreadingMutexHeldAsIs(iBoard, iSequencer, DoWhat);
}

void WithSeqThreadingMutexHeldAsIs(uint64_t iBoard, uint32_t iSequencer, TInstantLambda DoWhat) {
  const HANDLE M = Dev[iBoard].SequencerAcq[iSequencer].hThreadingMutex;
  // The result is not examined: a mutex abandoned by its previous owner is taken over.
  WaitForSingleObject(M, INFINITE);
  const TScopeExit Release([&]() noexcept { ReleaseMutex(M); });
  DoWhat.Invoke();
}

void WithAllThreadingMutexesHeld(uint64_t iBoard, TInstantLambda DoWhat) {
  const HANDLE hThread = GetCurrentThread();
  const int oThreadPriority = GetThreadPriority(hThread);
  if (oThreadPriority != THREAD_PRIORITY_TIME_CRITICAL)
    SetThreadPriority(hThread, THREAD_PRIORITY_TIME_CRITICAL);
  // Unlike the sequencer's routine, this one restores the level even when it raised nothing.
  const TScopeExit Restore([&]() noexcept { SetThreadPriority(hThread, oThreadPriority); });
  WithAllThreadingMutexesHeldAsIs(iBoard, DoWhat);
}

void WithAllThreadingMutexesHeldAsIs(uint64_t iBoard, TInstantLambda DoWhat) {
  TDeviceData& Board = Dev[iBoard];
  const HANDLE B = Board.hThreadingMutex;
  const HANDLE S0 = Board.SequencerAcq[siFirst].hThreadingMutex;
  const HANDLE S1 = Board.SequencerAcq[siSecond].hThreadingMutex;
  // Fixed lock order across the library: board, sequencer 0, sequencer 1.
  WaitForSingleObject(B, INFINITE);
  WaitForSingleObject(S0, INFINITE);
  WaitForSingleObject(S1, INFINITE);
  const TScopeExit Release([&]() noexcept {
    ReleaseMutex(S0);
    ReleaseMutex(S1);
    ReleaseMutex(B);
  });
  DoWhat.Invoke();
}

namespace {
#if !defined(_WIN32)
constinit std::atomic<bool> bExitBegun{false};

// The destructor of a function-local static of the library runs among the process's exit
// handlers, before the library's own finalisation (where the detach handler runs), when it
// was made once the program ran; an unload runs it after that finalisation.
struct TExitWatch {
  TExitWatch() = default;
  TExitWatch(const TExitWatch&) = delete;
  TExitWatch& operator=(const TExitWatch&) = delete;
  ~TExitWatch() { bExitBegun.store(true, std::memory_order_release); }
};

void WatchProcessExit() noexcept { static TExitWatch Watch; }
#endif
}  // namespace

bool ProcessExitBegun() noexcept {
#if defined(_WIN32)
  return false;
#else
  return bExitBegun.load(std::memory_order_acquire);
#endif
}

uint32_t ValidateBoardIndex(uint64_t iBoard) noexcept {
#if !defined(_WIN32)
  WatchProcessExit();
#endif
  const uint32_t Status = iBoard >= Dev.size() ? ERROR_INVALID_INDEX : ERROR_SUCCESS;
  SetLastError(Status);
  return Status;
}

uint32_t DoDeviceIoControl(HANDLE hDevice, uint32_t IOCTLCode, void* pInBuffer,
                           uint32_t InBufferSize, void* pOutBuffer, uint32_t OutBufferSize,
                           uint32_t* pBytesReturned, OVERLAPPED* pOverlapped) noexcept {
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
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

namespace {
#if defined(_WIN32)
// An address inside the library's module, by which a thread takes its reference on it.
constinit const char ModuleAnchor = 0;
#endif

[[noreturn]] void ThrowLastError(const char* What) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), What);
}
}  // namespace

TBasalThread::TBasalThread() noexcept = default;

TBasalThread::~TBasalThread() {
  TBasalThread::ShutdownThread();
  if (hThread_ != nullptr) {
#if !defined(_WIN32)
    // Unloading runs this on Linux with nothing to keep the library mapped: the thread's exit
    // (after which it runs nothing of the library) is waited for, unless it is this thread.
    if (!OnOwnThread()) WaitForSingleObject(hThread_, INFINITE);
#endif
    CloseHandle(hThread_);
  }
  if (hBodyEnded_ != nullptr) CloseHandle(hBodyEnded_);
}

void TBasalThread::Start() {
  if (hThread_ != nullptr) return;
  if (hBodyEnded_ == nullptr) {
    hBodyEnded_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hBodyEnded_ == nullptr) ThrowLastError("CreateEventW");
  }
#if defined(_WIN32)
  // Taken before the thread exists, dropped by its FreeLibraryAndExitThread.
  HMODULE hModule = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ModuleAnchor), &hModule))
    ThrowLastError("GetModuleHandleExW");
  hModule_ = hModule;
#endif
  // Suspended, so that the object is complete before the thread can use (or free) it.
  DWORD Id = 0;
  const HANDLE h = CreateThread(nullptr, 0, &ThreadStart, this, CREATE_SUSPENDED, &Id);
  if (h == nullptr) {
#if defined(_WIN32)
    const DWORD Error = GetLastError();
    FreeLibrary(hModule);  // the caller runs library code: this is never the last reference
    hModule_ = nullptr;
    SetLastError(Error);
#endif
    ThrowLastError("CreateThread");
  }
  hThread_ = h;
  ThreadId_ = Id;
  ResumeThread(h);
}

void TBasalThread::Terminate() {
  bTerminated_.store(true, std::memory_order_release);
  TerminatedSet();
}

uint32_t TBasalThread::WaitFor() {
  if (hThread_ != nullptr && !OnOwnThread()) WaitForSingleObject(hBodyEnded_, INFINITE);
  return ExitCode();
}

bool TBasalThread::Finished() const noexcept {
  return hThread_ != nullptr && WaitForSingleObject(hBodyEnded_, 0) == WAIT_OBJECT_0;
}

void TBasalThread::SetFreeOnTerminate(bool Value) noexcept {
  bFreeOnTerminate_.store(Value, std::memory_order_release);
}

void TBasalThread::ShutdownThread() {
  if (hThread_ == nullptr || OnOwnThread() || Finished()) return;
  Terminate();
  WaitFor();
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

DWORD TBasalThread::ThreadProc() noexcept {
  if (!ThreadExceptionStateReady()) {
    SetExitCode(ERROR_INTERNAL_ERROR);  // the body could raise nothing
  } else {
    try {
      Execute();
    } catch (...) {
      SetExitCode(ERROR_INTERNAL_ERROR);
    }
  }
  try {
    DoTerminate();
  } catch (...) {
    // Nothing may leave the thread.
  }
  // Read before the end is signalled: a waiter that wakes may delete the object at once, so
  // the signal is the last touch of an object that does not free itself.
  const bool bFreeSelf = bFreeOnTerminate_.load(std::memory_order_acquire);
  const DWORD Code = ExitCode();
  SetEvent(hBodyEnded_);
  if (bFreeSelf) delete this;
  return Code;
}

DWORD WINAPI TBasalThread::ThreadStart(LPVOID Param) noexcept {
  auto* Self = static_cast<TBasalThread*>(Param);
#if defined(_WIN32)
  // The object may be gone once its body has ended: the module reference is taken first.
  const HMODULE hModule = Self->hModule_;
  const DWORD Code = Self->ThreadProc();
  // Drops the thread's reference and exits without returning into the module, which may be
  // unmapped by this very call (the detach handler then runs here, on this thread).
  FreeLibraryAndExitThread(hModule, Code);
  return Code;  // not reached
#else
  return Self->ThreadProc();
#endif
}
