// Events, mutexes, semaphores and WaitForSingleObject.
#include <algorithm>
#include <atomic>
#include <vector>

#include "internal.h"
#include "thread_end.h"

namespace plat::detail {
namespace {

class Mutex;

// What a thread owns, so that its end can abandon the mutexes it still holds. Only the
// owning thread touches its list.
struct ThreadState {
  uint64_t serial;
  std::vector<std::weak_ptr<Mutex>> owned;

  ThreadState();
  ~ThreadState();
};

std::atomic<uint64_t> nextSerial{1};

ThreadState::ThreadState() : serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

// Set when the thread's state has been destroyed. Trivially destructible, so it stays readable
// to the thread's very end: a library's unload code may still take and release mutexes on a
// thread whose state is gone (the owned list is then not kept).
thread_local bool stateEnded = false;

// The thread's state lives behind a trivially destructible pointer and is destroyed when the
// thread ends (the main thread's stays until the process ends), so that a thread's first wait
// never needs the dynamic loader's lock (see ThreadEndKey).
thread_local ThreadState* stateOfThisThread = nullptr;

void EndThreadState(void* state) {
  stateOfThisThread = nullptr;
  delete static_cast<ThreadState*>(state);
}

// Made when the library is loaded, never at a thread's first wait.
const ThreadEndKey stateKey(&EndThreadState);

ThreadState& Self() {
  if (stateOfThisThread == nullptr) {
    stateOfThisThread = new ThreadState;
    stateKey.Attach(stateOfThisThread);
  }
  return *stateOfThisThread;
}

class Mutex final : public Waitable, public std::enable_shared_from_this<Mutex> {
 public:
  static constexpr Kind kKind = Kind::Mutex;
  Mutex() : Waitable(kKind) {}

  // For CreateMutexW with initial ownership, before anyone else can see the object.
  void TakeInitially() {
    {
      std::lock_guard guard(lock_);
      owner_ = Self().serial;
      recursion_ = 1;
    }
    Taken();
  }

  DWORD Release() {
    ThreadState& self = Self();
    {
      std::lock_guard guard(lock_);
      if (owner_ != self.serial) return ERROR_NOT_OWNER;
      if (--recursion_ > 0) return ERROR_SUCCESS;
      owner_ = 0;
    }
    changed_.notify_all();
    if (stateEnded) return ERROR_SUCCESS;
    std::erase_if(self.owned, [this](const std::weak_ptr<Mutex>& m) {
      auto locked = m.lock();
      return !locked || locked.get() == this;
    });
    return ERROR_SUCCESS;
  }

  // The owner thread `serial` has ended: the next wait takes the mutex over.
  void Abandon(uint64_t serial) {
    {
      std::lock_guard guard(lock_);
      if (owner_ != serial) return;
      owner_ = 0;
      recursion_ = 0;
      abandoned_ = true;
    }
    changed_.notify_all();
  }

 private:
  bool TryTakeLocked(uint64_t self, DWORD& result) override {
    if (owner_ == self) {
      ++recursion_;
      result = WAIT_OBJECT_0;
      firstTake_ = false;
      return true;
    }
    if (owner_ != 0) return false;
    owner_ = self;
    recursion_ = 1;
    result = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
    abandoned_ = false;
    firstTake_ = true;
    return true;
  }

  void Taken() override {
    // Only the owner reads firstTake_ after its take.
    if (firstTake_ && !stateEnded) Self().owned.push_back(weak_from_this());
  }

  uint64_t owner_ = 0;  // serial of the owning thread, 0 = free
  uint32_t recursion_ = 0;
  bool abandoned_ = false;
  bool firstTake_ = false;
};

ThreadState::~ThreadState() {
  stateEnded = true;
  for (const std::weak_ptr<Mutex>& weak : owned)
    if (auto mutex = weak.lock()) mutex->Abandon(serial);
}

class Semaphore final : public Waitable {
 public:
  static constexpr Kind kKind = Kind::Semaphore;
  Semaphore(LONG initial, LONG maximum) : Waitable(kKind), count_(initial), maximum_(maximum) {}

  DWORD Release(LONG count, LONG& previous) {
    {
      std::lock_guard guard(lock_);
      // The count stays as it was when the release would pass the maximum.
      if (count > maximum_ - count_) return ERROR_TOO_MANY_POSTS;
      previous = count_;
      count_ += count;
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
  }

 private:
  bool TryTakeLocked(uint64_t, DWORD& result) override {
    if (count_ == 0) return false;
    --count_;
    result = WAIT_OBJECT_0;
    return true;
  }

  LONG count_;
  const LONG maximum_;
};

// Named objects are not part of this subset: every object here is private to the process.
bool Unnamed(LPCWSTR name) { return name == nullptr || name[0] == 0; }

}  // namespace

uint64_t CurrentThreadSerial() { return Self().serial; }

void EndCurrentThreadState() {
  ThreadState* state = stateOfThisThread;
  if (state == nullptr) return;
  stateKey.Attach(nullptr);
  EndThreadState(state);
}

DWORD Waitable::Wait(DWORD milliseconds) {
  const uint64_t self = CurrentThreadSerial();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  DWORD result = WAIT_TIMEOUT;
  {
    std::unique_lock guard(lock_);
    while (!TryTakeLocked(self, result)) {
      if (milliseconds == INFINITE) {
        changed_.wait(guard);
      } else if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
        // One last look: a signal that came with the time-out still counts.
        if (TryTakeLocked(self, result)) break;
        return WAIT_TIMEOUT;
      }
    }
  }
  Taken();
  return result;
}

void Event::Set(std::atomic<uint32_t>* mark) {
  {
    std::lock_guard guard(lock_);
    if (mark != nullptr) mark->store(1, std::memory_order_release);
    signalled_ = true;
  }
  changed_.notify_all();
}

void Event::Reset() {
  std::lock_guard guard(lock_);
  signalled_ = false;
}

bool Event::TryTakeLocked(uint64_t, DWORD& result) {
  if (!signalled_) return false;
  if (!manualReset_) signalled_ = false;
  result = WAIT_OBJECT_0;
  return true;
}

}  // namespace plat::detail

using namespace plat::detail;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  if (!Unnamed(lpName)) return Fail(ERROR_NOT_SUPPORTED, HANDLE{});
  HANDLE handle = InsertHandle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = Find<Event>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = Find<Event>(hEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
  event->Reset();
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (!Unnamed(lpName)) return Fail(ERROR_NOT_SUPPORTED, HANDLE{});
  auto mutex = std::make_shared<Mutex>();
  if (bInitialOwner) mutex->TakeInitially();
  HANDLE handle = InsertHandle(std::move(mutex));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto mutex = Find<Mutex>(hMutex);
  if (!mutex) return Fail(ERROR_INVALID_HANDLE, FALSE);
  const DWORD error = mutex->Release();
  return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                               LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
    return Fail(ERROR_INVALID_PARAMETER, HANDLE{});
  if (!Unnamed(lpName)) return Fail(ERROR_NOT_SUPPORTED, HANDLE{});
  HANDLE handle = InsertHandle(std::make_shared<Semaphore>(lInitialCount, lMaximumCount));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount) {
  auto semaphore = Find<Semaphore>(hSemaphore);
  if (!semaphore) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (lReleaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  LONG previous = 0;
  const DWORD error = semaphore->Release(lReleaseCount, previous);
  if (error != ERROR_SUCCESS) return Fail(error, FALSE);
  if (lpPreviousCount && !PlatSafeStore(lpPreviousCount, previous))
    return Fail(ERROR_NOACCESS, FALSE);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<Object> object = FindHandle(hHandle);
  if (!object || (object->kind() != Kind::Event && object->kind() != Kind::Mutex &&
                  object->kind() != Kind::Semaphore && object->kind() != Kind::Thread))
    return Fail(ERROR_INVALID_HANDLE, DWORD{WAIT_FAILED});
  return static_cast<Waitable&>(*object).Wait(dwMilliseconds);
}

}  // extern "C"
