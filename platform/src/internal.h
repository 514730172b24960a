// Shared inside the Linux platform layer: kernel objects, the handle table, per-thread state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/device_backend.h"
#include "platform/win32.h"

namespace plat::detail {

enum class Kind : uint8_t { Event, Mutex, Semaphore, Thread, Device, RegistryKey, DeviceInfoList };

// Everything a handle can refer to. Objects are shared: a thread that waits on or works with
// an object holds its own reference, so closing the handle never frees it under that thread.
class Object {
 public:
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }
  // The handle has been closed (once, outside the table's lock).
  virtual void Closed() {}

 private:
  const Kind kind_;
};

// Identity of a thread for mutex ownership: unique for the life of the process, unlike
// thread ids, which the system reuses.
uint64_t CurrentThreadSerial();

// An object that WaitForSingleObject can wait on. Each has its own lock; a wait checks the
// state, takes it if it is signalled and otherwise sleeps on the condition.
class Waitable : public Object {
 public:
  using Object::Object;
  // WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT.
  DWORD Wait(DWORD milliseconds);

 protected:
  // Called with lock_ held: takes the signalled state for `self` and stores the wait result,
  // or returns false when the object is not signalled for this thread.
  virtual bool TryTakeLocked(uint64_t self, DWORD& result) = 0;
  // Called after a successful take, without the lock.
  virtual void Taken() {}

  std::mutex lock_;
  std::condition_variable changed_;
};

class Event final : public Waitable {
 public:
  static constexpr Kind kKind = Kind::Event;
  Event(bool manualReset, bool signalled)
      : Waitable(kKind), manualReset_(manualReset), signalled_(signalled) {}
  // With `mark`, stores 1 there under the event's lock: a thread that the signal wakes sees
  // the mark already, and a Reset made after the mark cannot be overtaken by this signal.
  void Set(std::atomic<uint32_t>* mark = nullptr);
  void Reset();

 private:
  bool TryTakeLocked(uint64_t self, DWORD& result) override;
  const bool manualReset_;
  bool signalled_;
};

// Ends the calling thread's state now, abandoning the mutexes it still owns, as a thread's
// exit does: a thread made by CreateThread calls it before its handle is signalled.
void EndCurrentThreadState();
// A thread of CreateThread starts at the normal level: the normal class at the process's nice
// value, whatever the thread that started it had (thread.cpp).
void BeginThreadScheduling();

// --- handle table ---------------------------------------------------------------------------
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(HANDLE handle);
// Removes the entry if it is of kind `kind` (any kind but DeviceInfoList when `kind` is
// empty); returns the removed object or null.
std::shared_ptr<Object> RemoveHandle(HANDLE handle, const Kind* kind);

template <class T>
std::shared_ptr<T> Find(HANDLE handle) {
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object || object->kind() != T::kKind) return nullptr;
  return std::static_pointer_cast<T>(std::move(object));
}

// The current-thread pseudo-handle of GetCurrentThread.
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(LONG_PTR{-2}); }

// Whether the caller's range [p, p + n) can be read (and, with `writable`, written), judged
// page by page without copying it; n = 0 passes for any pointer.
bool ProbeCallerMemory(const void* p, size_t n, bool writable);

// Sets the calling thread's last-error value and returns `result`, for one-line failure paths.
template <class R>
R Fail(DWORD error, R result) {
  SetLastError(error);
  return result;
}

}  // namespace plat::detail
