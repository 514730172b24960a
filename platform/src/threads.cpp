// CreateThread, ResumeThread and GetExitCodeThread: threads with a waitable handle.
#include <pthread.h>

#include <algorithm>

#include "internal.h"

namespace plat::detail {
namespace {

// A thread made by CreateThread. Its handle is signalled once the thread has exited: after its
// start routine has returned and the mutexes it still owned are abandoned. Nothing of the
// caller's code runs on the thread after that.
class Thread final : public Waitable {
 public:
  static constexpr Kind kKind = Kind::Thread;
  Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : Waitable(kKind), start_(start), parameter_(parameter), suspendCount_(suspended ? 1 : 0) {}

  // The system thread's entry; `arg` is a heap-held reference to the object, which the thread
  // keeps until it has exited.
  static void* Run(void* arg) {
    auto* held = static_cast<std::shared_ptr<Thread>*>(arg);
    const std::shared_ptr<Thread> self = std::move(*held);
    delete held;
    BeginThreadScheduling();
    {
      std::unique_lock guard(self->lock_);
      self->id_ = GetCurrentThreadId();
      self->changed_.notify_all();
      self->changed_.wait(guard, [&] { return self->suspendCount_ == 0; });
    }
    const DWORD code = self->start_(self->parameter_);
    EndCurrentThreadState();
    {
      std::lock_guard guard(self->lock_);
      self->exitCode_ = code;
      self->exited_ = true;
    }
    self->changed_.notify_all();
    return nullptr;
  }

  // Waits until the new thread has told its id (it does so before anything else).
  DWORD AwaitId() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return id_ != 0; });
    return id_;
  }

  // The previous suspend count; the thread runs once it reaches 0.
  DWORD Resume() {
    DWORD previous = 0;
    {
      std::lock_guard guard(lock_);
      previous = suspendCount_;
      if (suspendCount_ > 0) --suspendCount_;
    }
    if (previous == 1) changed_.notify_all();
    return previous;
  }

  DWORD ExitCode() {
    std::lock_guard guard(lock_);
    return exited_ ? exitCode_ : DWORD{STILL_ACTIVE};
  }

 private:
  bool TryTakeLocked(uint64_t, DWORD& result) override {
    if (!exited_) return false;
    result = WAIT_OBJECT_0;  // stays signalled
    return true;
  }

  const LPTHREAD_START_ROUTINE start_;
  const LPVOID parameter_;
  DWORD suspendCount_;
  DWORD id_ = 0;
  DWORD exitCode_ = 0;
  bool exited_ = false;
};

}  // namespace
}  // namespace plat::detail

using namespace plat::detail;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpStartAddress == nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{});
  auto thread = std::make_shared<Thread>(lpStartAddress, lpParameter,
                                         (dwCreationFlags & CREATE_SUSPENDED) != 0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{});
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (dwStackSize != 0)
    pthread_attr_setstacksize(&attr, std::max<size_t>(dwStackSize, size_t{1} << 16));
  auto* held = new std::shared_ptr<Thread>(thread);
  pthread_t system;
  const int error = pthread_create(&system, &attr, &Thread::Run, held);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete held;
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{});
  }
  const DWORD id = thread->AwaitId();
  if (lpThreadId != nullptr) PlatSafeStore(lpThreadId, id);
  HANDLE handle = InsertHandle(std::move(thread));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  if (hThread == CurrentThreadPseudoHandle()) return 0;  // a running thread is not suspended
  auto thread = Find<Thread>(hThread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE, DWORD{0xFFFFFFFF});
  return thread->Resume();
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  DWORD code = STILL_ACTIVE;
  if (hThread != CurrentThreadPseudoHandle()) {
    auto thread = Find<Thread>(hThread);
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    code = thread->ExitCode();
  }
  if (!PlatSafeStore(lpExitCode, code)) return Fail(ERROR_NOACCESS, FALSE);
  return TRUE;
}

}  // extern "C"
