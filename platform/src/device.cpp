// CreateFileW, DeviceIoControl, GetOverlappedResult, CancelIo and CancelIoEx over the device
// backend.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <unordered_map>

#include "internal.h"

namespace plat::detail {
namespace {

class DeviceHandle final : public Object {
 public:
  static constexpr Kind kKind = Kind::Device;
  DeviceHandle(std::shared_ptr<DeviceFile> file, bool overlapped)
      : Object(kKind), file_(std::move(file)), overlapped_(overlapped) {}

  // Pending requests of the handle end with ERROR_OPERATION_ABORTED.
  void Closed() override { file_->Close(); }

  DeviceFile& file() const { return *file_; }
  bool overlapped() const { return overlapped_; }

 private:
  const std::shared_ptr<DeviceFile> file_;
  const bool overlapped_;
};

// How the system moves a request's output buffer (the low two bits of the request code;
// 0 is buffered, 3 neither, both treated as buffered here).
constexpr DWORD kMethodInDirect = 1;
constexpr DWORD kMethodOutDirect = 2;

// A copy of a caller buffer; register requests (8 bytes) need no allocation.
class Buffer {
 public:
  uint8_t* Resize(size_t n) {
    size_ = n;
    if (n > sizeof small_) heap_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    return data();
  }
  uint8_t* data() { return size_ > sizeof small_ ? heap_.get() : small_; }
  size_t size() const { return size_; }

 private:
  uint8_t small_[16] = {};
  std::unique_ptr<uint8_t[]> heap_;
  size_t size_ = 0;
};

// One request, from DeviceIoControl to its end. It is the backend's completion sink, owns the
// copies of the caller's buffers, and ends exactly once: by the backend's call, or by
// DeviceIoControl itself for a request that did not pend.
class Request final : public IoCompletionSink {
 public:
  Request(LPOVERLAPPED overlapped, HANDLE event, void* callerOut, bool copyBack)
      : overlapped_(overlapped), event_(event), callerOut_(callerOut), copyBack_(copyBack) {}

  Buffer in;
  Buffer out;

  void Complete(bool ok, uint32_t error, uint32_t bytes) override { Finish(ok, error, bytes); }

  void Finish(bool ok, uint32_t error, uint32_t bytes);

  void WaitDone() {
    while (done_.load(std::memory_order_acquire) == 0) done_.wait(0, std::memory_order_acquire);
  }

  // The result, once done.
  bool ok() const { return ok_; }
  uint32_t error() const { return error_; }
  uint32_t bytes() const { return bytes_; }

  // Copies the output back into the caller's buffer; false when that buffer is not writable.
  bool CopyBack() {
    if (!copyBack_ || !ok_ || bytes_ == 0) return true;
    if (PlatSafeWrite(callerOut_, out.data(), bytes_)) return true;
    ok_ = false;
    error_ = ERROR_NOACCESS;
    return false;
  }

 private:
  LPOVERLAPPED const overlapped_;  // null for a request without an overlapped record
  const HANDLE event_;
  void* const callerOut_;
  const bool copyBack_;

  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> done_{0};
  bool ok_ = false;
  uint32_t error_ = 0;
  uint32_t bytes_ = 0;
};

// Requests that carry an overlapped record and have not ended, by record. GetOverlappedResult
// waits on the request itself, so neither a shared event nor an auto-reset event that someone
// else has taken can make it return before the request has ended.
class PendingRequests {
 public:
  void Add(const OVERLAPPED* overlapped, std::shared_ptr<Request> request) {
    std::lock_guard guard(lock_);
    requests_.insert_or_assign(overlapped, std::move(request));
  }
  void Remove(const OVERLAPPED* overlapped, const Request* request) {
    std::lock_guard guard(lock_);
    auto it = requests_.find(overlapped);
    // The record may already carry a newer request.
    if (it != requests_.end() && it->second.get() == request) requests_.erase(it);
  }
  std::shared_ptr<Request> Find(const OVERLAPPED* overlapped) {
    std::lock_guard guard(lock_);
    auto it = requests_.find(overlapped);
    return it == requests_.end() ? nullptr : it->second;
  }

 private:
  std::mutex lock_;
  std::unordered_map<const OVERLAPPED*, std::shared_ptr<Request>> requests_;
};

PendingRequests& Pending() {
  static PendingRequests* pending = new PendingRequests;  // outlives late completions
  return *pending;
}

void Request::Finish(bool ok, uint32_t error, uint32_t bytes) {
  if (finished_.exchange(true)) return;
  ok_ = ok;
  error_ = ok ? 0 : error;
  bytes_ = std::min<uint32_t>(bytes, static_cast<uint32_t>(out.size()));
  if (overlapped_) {
    // The caller may collect an overlapped request on any thread: the output goes back now.
    CopyBack();
    std::atomic_ref<ULONG_PTR>(overlapped_->InternalHigh).store(bytes_, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(overlapped_->Internal)
        .store(ok_ ? ULONG_PTR{STATUS_SUCCESS} : PLAT_STATUS_FROM_ERROR(error_),
               std::memory_order_release);
    // The event is looked up now: a handle closed in the meantime is skipped. The request is
    // done for anyone the event wakes: collecting the result never waits for this thread again.
    if (event_) {
      if (auto event = Find<Event>(event_)) event->Set(&done_);
    }
  }
  done_.store(1, std::memory_order_release);
  done_.notify_all();
  if (overlapped_) Pending().Remove(overlapped_, this);
}

bool Copy(Buffer& copy, const void* caller, DWORD length) {
  return PlatSafeRead(copy.Resize(length), caller, length);
}

BOOL Control(HANDLE hDevice, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
             DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  auto device = Find<DeviceHandle>(hDevice);
  if (!device) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!overlapped && !bytesReturned) return Fail(ERROR_INVALID_PARAMETER, FALSE);

  // The caller's memory is probed like a kernel probes user memory, before anything of it is
  // used or anything is allocated for it. The overlapped record first, whole: aligned,
  // readable, and writable where the result goes; its event is taken from our copy.
  HANDLE eventHandle = nullptr;
  std::shared_ptr<Event> event;
  if (overlapped) {
    OVERLAPPED record;
    if (reinterpret_cast<uintptr_t>(overlapped) % alignof(OVERLAPPED) != 0 ||
        !PlatSafeRead(&record, overlapped, sizeof record) ||
        !PlatSafeWrite(overlapped, &record, offsetof(OVERLAPPED, Offset)))
      return Fail(ERROR_NOACCESS, FALSE);
    eventHandle = record.hEvent;
    if (eventHandle) {
      event = Find<Event>(eventHandle);
      if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
  }
  // Then the buffers: the input is read; the output is read for the direct methods (the
  // driver sees its bytes) and written for every method but direct-in.
  const DWORD method = code & 3;
  const bool outRead = method == kMethodInDirect || method == kMethodOutDirect;
  const bool outWritten = method != kMethodInDirect;
  if (!ProbeCallerMemory(inBuffer, inSize, false) ||
      !ProbeCallerMemory(outBuffer, outSize, outWritten))
    return Fail(ERROR_NOACCESS, FALSE);
  auto request = std::make_shared<Request>(overlapped, eventHandle, outBuffer, outWritten);
  if (!Copy(request->in, inBuffer, inSize)) return Fail(ERROR_NOACCESS, FALSE);
  if (outRead) {
    if (!Copy(request->out, outBuffer, outSize)) return Fail(ERROR_NOACCESS, FALSE);
  } else {
    std::fill_n(request->out.Resize(outSize), outSize, uint8_t{0});
  }

  if (overlapped) {
    const ULONG_PTR started[2] = {STATUS_PENDING, 0};  // Internal, InternalHigh
    if (!PlatSafeWrite(overlapped, started, sizeof started)) return Fail(ERROR_NOACCESS, FALSE);
    if (event) event->Reset();
    Pending().Add(overlapped, request);
  }

  IoResult result;
  try {
    result = device->file().Control(code, request->in.data(), inSize, request->out.data(),
                                    outSize, request);
  } catch (...) {
    result = IoResult{false, false, ERROR_GEN_FAILURE, 0};
  }
  if (!result.pending) request->Finish(result.ok, result.error, result.bytes);

  // Synchronous unless the handle is overlapped and the caller gave a record.
  if (!overlapped || !device->overlapped()) {
    request->WaitDone();
    if (!overlapped) request->CopyBack();  // on this thread: usually our caller's own stack
  } else if (result.pending) {
    return Fail(ERROR_IO_PENDING, FALSE);
  }
  if (bytesReturned && !PlatSafeStore(bytesReturned, DWORD{request->bytes()}))
    return Fail(ERROR_NOACCESS, FALSE);
  return request->ok() ? TRUE : Fail(request->error(), FALSE);
}

}  // namespace
}  // namespace plat::detail

using namespace plat::detail;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > 5)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  try {
    // Only device paths exist on this platform: the backend decides.
    std::shared_ptr<plat::DeviceFile> file;
    const uint32_t error = plat::Backend().Open(lpFileName, dwDesiredAccess, dwShareMode,
                                                dwFlagsAndAttributes, file);
    if (error != ERROR_SUCCESS || !file)
      return Fail(error != ERROR_SUCCESS ? error : DWORD{ERROR_GEN_FAILURE}, INVALID_HANDLE_VALUE);
    HANDLE handle = InsertHandle(std::make_shared<DeviceHandle>(
        std::move(file), (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  try {
    return Control(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                   nOutBufferSize, lpBytesReturned, lpOverlapped);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (bWait) {
    if (auto request = Pending().Find(lpOverlapped)) request->WaitDone();
  }
  const ULONG_PTR status =
      std::atomic_ref<ULONG_PTR>(lpOverlapped->Internal).load(std::memory_order_acquire);
  if (status == STATUS_PENDING) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE, FALSE);
    // Marked pending, but no request of ours runs on this record.
    return Fail(Find<DeviceHandle>(hFile) ? DWORD{ERROR_INVALID_PARAMETER} : DWORD{ERROR_INVALID_HANDLE},
                FALSE);
  }
  const auto bytes = static_cast<DWORD>(
      std::atomic_ref<ULONG_PTR>(lpOverlapped->InternalHigh).load(std::memory_order_relaxed));
  if (lpNumberOfBytesTransferred && !PlatSafeStore(lpNumberOfBytesTransferred, bytes))
    return Fail(ERROR_NOACCESS, FALSE);
  // Success leaves the last-error value as it was.
  if (status == STATUS_SUCCESS) return TRUE;
  return Fail(static_cast<DWORD>(status & 0xFFFFu), FALSE);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
  auto device = Find<DeviceHandle>(hFile);
  if (!device) return Fail(ERROR_INVALID_HANDLE, FALSE);
  device->file().CancelAll();
  return TRUE;
}

// Cancels the handle's pending request on lpOverlapped, or with nil every pending request of
// the handle (from any thread). A cancelled request ends with ERROR_OPERATION_ABORTED; the
// caller still collects its end (GetOverlappedResult) before it reuses the record and buffer.
// FALSE with ERROR_NOT_FOUND when no such request is pending.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto device = Find<DeviceHandle>(hFile);
  if (!device) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!lpOverlapped) {
    device->file().CancelAll();
    return TRUE;
  }
  const std::shared_ptr<Request> request = Pending().Find(lpOverlapped);
  if (!request || !device->file().Cancel(*request)) return Fail(ERROR_NOT_FOUND, FALSE);
  return TRUE;
}

}  // extern "C"
