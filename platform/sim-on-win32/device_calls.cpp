// The device calls of the test-only Tarnok.dll variant over the simulated driver (see
// sim_device_calls.h): SetupAPI enumeration, CreateFileW, DeviceIoControl, CancelIo(Ex) and
// CloseHandle of device handles, with real Win32 events and OVERLAPPED records.
#include "sim_device_calls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/device_backend.h"

namespace {

// NTSTATUS values of a finished request. A failure with a Win32 error code e is the
// FACILITY_NTWIN32 status 0xC007xxxx, which the system maps back to e; a cancelled request
// ends with STATUS_CANCELLED, as on Windows.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
ULONG_PTR FailureStatus(uint32_t error) {
  if (error == ERROR_OPERATION_ABORTED) return kStatusCancelled;
  return 0xC0070000u | (error & 0xFFFFu);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Whether the process is terminating: its other threads have been stopped wherever they were.
// A real driver lives in the kernel and is not stopped with them; the simulated one lives in
// the process, and a thread stopped in the middle of a request keeps its locks for good. The
// device calls then touch nothing of the simulator: a request or a cancel fails with
// ERROR_PROCESS_ABORTED, and a close closes the system's handle alone (a device handle's
// event; the simulator's file goes with the process).
using ShutdownQuery = BOOLEAN(NTAPI*)();
const ShutdownQuery kShutdownInProgress = reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(
    GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
bool ProcessTerminating() { return kShutdownInProgress != nullptr && kShutdownInProgress() != 0; }

// One open device handle: the simulator's file and the real event that names it.
struct Device {
  Device(std::shared_ptr<plat::DeviceFile> f, HANDLE e, bool ov)
      : file(std::move(f)), event(e), overlapped(ov) {}
  ~Device() { ::CloseHandle(event); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  const std::shared_ptr<plat::DeviceFile> file;
  const HANDLE event;  // the handle's identity; signalled at each completion (a file object's event)
  const bool overlapped;
};

// One request from DeviceIoControl to its end: the simulator's completion sink, the owner of
// the copies of the caller's buffers. A request that a closed handle ended late still holds
// its device, so the handle's event is never set after it has been closed and reused.
class Request final : public plat::IoCompletionSink {
 public:
  Request(std::shared_ptr<Device> device, LPOVERLAPPED overlapped, void* callerOut,
          bool copyBack)
      : device_(std::move(device)), overlapped_(overlapped), callerOut_(callerOut),
        copyBack_(copyBack) {}

  std::vector<uint8_t> in;
  std::vector<uint8_t> out;

  void Complete(bool ok, uint32_t error, uint32_t bytes) override;

  void WaitDone() {
    std::unique_lock lock(lock_);
    doneChanged_.wait(lock, [&] { return done_; });
  }
  bool ok() const { return ok_; }
  uint32_t error() const { return error_; }
  uint32_t bytes() const { return bytes_; }

 private:
  // Output back into the caller's buffer; an unwritable one fails the request.
  void CopyBack() {
    if (!copyBack_ || !ok_ || bytes_ == 0) return;
    if (!PlatSafeWrite(callerOut_, out.data(), bytes_)) ok_ = false, error_ = ERROR_NOACCESS;
  }

  const std::shared_ptr<Device> device_;
  LPOVERLAPPED const overlapped_;
  void* const callerOut_;
  const bool copyBack_;

  std::atomic<bool> finished_{false};
  std::mutex lock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  bool ok_ = false;
  uint32_t error_ = 0;
  uint32_t bytes_ = 0;
};

// What the shim knows, under one lock: open devices by handle, requests pending on an
// OVERLAPPED record (for CancelIoEx), device-information lists. Never destroyed: a request
// may end during process exit.
struct State {
  std::mutex lock;
  std::map<HANDLE, std::shared_ptr<Device>> devices;
  std::map<const OVERLAPPED*, std::shared_ptr<Request>> pending;
  std::set<const void*> lists;
};
State& Shim() {
  static State* state = new State;
  return *state;
}

std::shared_ptr<Device> FindDevice(HANDLE h) {
  State& s = Shim();
  std::lock_guard guard(s.lock);
  auto it = s.devices.find(h);
  return it == s.devices.end() ? nullptr : it->second;
}

void Request::Complete(bool ok, uint32_t error, uint32_t bytes) {
  if (finished_.exchange(true)) return;
  ok_ = ok;
  error_ = ok ? 0 : error;
  bytes_ = std::min<uint32_t>(bytes, static_cast<uint32_t>(out.size()));
  if (overlapped_ != nullptr) {
    // The caller may collect it on any thread: the output goes back now, then the record,
    // then the event, as the I/O manager does.
    CopyBack();
    std::atomic_ref<ULONG_PTR>(overlapped_->InternalHigh).store(bytes_, std::memory_order_relaxed);
    const HANDLE event = overlapped_->hEvent;
    {
      State& s = Shim();
      std::lock_guard guard(s.lock);
      auto it = s.pending.find(overlapped_);
      if (it != s.pending.end() && it->second.get() == this) s.pending.erase(it);
    }
    std::atomic_ref<ULONG_PTR>(overlapped_->Internal)
        .store(ok_ ? kStatusSuccess : FailureStatus(error_), std::memory_order_release);
    // After Internal is final nothing of the record is touched: its owner may free it.
    if (event != nullptr) SetEvent(event);
    SetEvent(device_->event);
  }
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  doneChanged_.notify_all();
}

// A copy of n bytes of caller memory; false when it cannot be read.
bool CopyIn(std::vector<uint8_t>& copy, const void* caller, DWORD n) {
  copy.resize(n);
  return PlatSafeRead(copy.data(), caller, n);
}

BOOL Control(const std::shared_ptr<Device>& device, DWORD code, LPVOID inBuffer, DWORD inSize,
             LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (overlapped == nullptr && bytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The buffers are probed as the kernel probes them: the input is read, the output is read
  // for the direct methods (the driver sees its bytes) and must be writable for every method
  // but direct-in (probed by writing back what it holds).
  const DWORD method = code & 3;
  const bool outRead = method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT;
  const bool outWritten = method != METHOD_IN_DIRECT;
  auto request = std::make_shared<Request>(device, overlapped, outBuffer, outWritten);
  if (!CopyIn(request->in, inBuffer, inSize)) return Fail(ERROR_NOACCESS);
  if (outRead || outWritten) {
    if (!CopyIn(request->out, outBuffer, outSize)) return Fail(ERROR_NOACCESS);
    if (outWritten && !PlatSafeWrite(outBuffer, request->out.data(), outSize))
      return Fail(ERROR_NOACCESS);
    if (!outRead) std::fill(request->out.begin(), request->out.end(), uint8_t{0});
  }

  if (overlapped != nullptr) {
    // As kernel32 does, in the caller's record itself: a record that cannot be written
    // faults here, as it does on Windows.
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
    ResetEvent(device->event);
    State& s = Shim();
    std::lock_guard guard(s.lock);
    s.pending.insert_or_assign(overlapped, request);
  }

  plat::IoResult result;
  try {
    result = device->file->Control(code, request->in.data(), inSize, request->out.data(),
                                   outSize, request);
  } catch (...) {
    result = plat::IoResult{false, false, ERROR_GEN_FAILURE, 0};
  }
  if (!result.pending) request->Complete(result.ok, result.error, result.bytes);

  // Synchronous unless the handle is overlapped and the caller gave a record.
  if (overlapped == nullptr || !device->overlapped) {
    request->WaitDone();
    if (overlapped == nullptr && request->ok() && request->bytes() != 0 && outWritten &&
        !PlatSafeWrite(outBuffer, request->out.data(), request->bytes()))
      return Fail(ERROR_NOACCESS);
  } else if (result.pending) {
    return Fail(ERROR_IO_PENDING);
  }
  if (bytesReturned != nullptr && !PlatSafeStore(bytesReturned, DWORD{request->bytes()}))
    return Fail(ERROR_NOACCESS);
  if (request->ok()) return TRUE;
  return Fail(request->error());
}

// A device-information list: the interfaces of one class when it was made.
struct InfoList {
  std::vector<plat::DeviceInterface> interfaces;
};

InfoList* FindList(HDEVINFO h) {
  State& s = Shim();
  std::lock_guard guard(s.lock);
  return s.lists.count(h) != 0 ? static_cast<InfoList*>(h) : nullptr;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
constexpr DWORD kNoSuchDevice = 433;  // ERROR_NO_SUCH_DEVICE: the interface has gone

BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI KsimSetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND,
                                         DWORD Flags) {
  // Device interfaces of one class, as discovery asks for them.
  if (ClassGuid == nullptr || Enumerator != nullptr || (Flags & DIGCF_DEVICEINTERFACE) == 0 ||
      (Flags & (DIGCF_ALLCLASSES | DIGCF_PROFILE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  GUID wanted;
  if (!PlatSafeLoad(ClassGuid, wanted)) {
    SetLastError(ERROR_NOACCESS);
    return INVALID_HANDLE_VALUE;
  }
  try {
    auto list = std::make_unique<InfoList>();
    for (plat::DeviceInterface& iface : plat::SimulatedDriverBackend().Interfaces())
      if (SameGuid(iface.classGuid, wanted)) list->interfaces.push_back(std::move(iface));
    State& s = Shim();
    std::lock_guard guard(s.lock);
    s.lists.insert(list.get());
    SetLastError(ERROR_SUCCESS);
    return list.release();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WINAPI KsimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                            PSP_DEVINFO_DATA DeviceInfoData,
                                            const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  InfoList* list = FindList(DeviceInfoSet);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  SP_DEVICE_INTERFACE_DATA data;
  GUID wanted;
  if (!PlatSafeLoad(DeviceInterfaceData, data) || !PlatSafeLoad(InterfaceClassGuid, wanted) ||
      data.cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  DWORD seen = 0;
  for (size_t i = 0; i < list->interfaces.size(); ++i) {
    if (!SameGuid(list->interfaces[i].classGuid, wanted) || seen++ != MemberIndex) continue;
    data.InterfaceClassGuid = wanted;
    data.Flags = SPINT_ACTIVE;
    data.Reserved = i + 1;  // names the interface in the list
    if (!PlatSafeStore(DeviceInterfaceData, data)) return Fail(ERROR_INVALID_USER_BUFFER);
    return Succeed();
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI KsimSetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  InfoList* list = FindList(DeviceInfoSet);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (DeviceInterfaceData == nullptr || DeviceInfoData != nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  SP_DEVICE_INTERFACE_DATA data;
  if (!PlatSafeLoad(DeviceInterfaceData, data) || data.cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (DeviceInterfaceDetailData == nullptr) {
    if (DeviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
  } else {
    DWORD cbSize = 0;
    if (DeviceInterfaceDetailDataSize < kPathOffset + sizeof(WCHAR) ||
        !PlatSafeLoad(&DeviceInterfaceDetailData->cbSize, cbSize) ||
        cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (data.Reserved == 0 || data.Reserved > list->interfaces.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const plat::DeviceInterface& iface = list->interfaces[data.Reserved - 1];

  const size_t pathBytes = (iface.path.size() + 1) * sizeof(char16_t);
  const auto required = static_cast<DWORD>(kPathOffset + pathBytes);
  if (RequiredSize != nullptr &&
      !PlatSafeStore(RequiredSize, iface.detailSizeZero ? DWORD{0} : required))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < required)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (iface.detailQueryFails) return Fail(kNoSuchDevice);
  auto* path = reinterpret_cast<uint8_t*>(DeviceInterfaceDetailData) + kPathOffset;
  if (!PlatSafeWrite(path, iface.path.c_str(), pathBytes)) return Fail(ERROR_INVALID_USER_BUFFER);
  return Succeed();
}

BOOL WINAPI KsimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  {
    State& s = Shim();
    std::lock_guard guard(s.lock);
    if (s.lists.erase(DeviceInfoSet) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  delete static_cast<InfoList*>(DeviceInfoSet);
  return Succeed();
}

HANDLE WINAPI KsimCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE) {
  // Every path the variant opens is a device path: the simulated driver decides.
  if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > 5) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    const std::u16string path(reinterpret_cast<const char16_t*>(lpFileName));
    std::shared_ptr<plat::DeviceFile> file;
    const uint32_t error = plat::SimulatedDriverBackend().Open(path, dwDesiredAccess, dwShareMode,
                                                               dwFlagsAndAttributes, file);
    if (error != ERROR_SUCCESS || !file) {
      SetLastError(error != ERROR_SUCCESS ? error : DWORD{ERROR_GEN_FAILURE});
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
      file->Close();
      return INVALID_HANDLE_VALUE;  // CreateEventW's last error
    }
    auto device = std::make_shared<Device>(std::move(file), event,
                                           (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    State& s = Shim();
    std::lock_guard guard(s.lock);
    s.devices.emplace(event, std::move(device));
    SetLastError(ERROR_SUCCESS);
    return event;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WINAPI KsimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (ProcessTerminating()) return Fail(ERROR_PROCESS_ABORTED);
  const std::shared_ptr<Device> device = FindDevice(hDevice);
  if (!device)
    return DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                           nOutBufferSize, lpBytesReturned, lpOverlapped);
  try {
    return Control(device, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                   nOutBufferSize, lpBytesReturned, lpOverlapped);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// The simulator does not know threads: CancelIo ends every pending request of the handle, not
// only the calling thread's.
BOOL WINAPI KsimCancelIo(HANDLE hFile) {
  if (ProcessTerminating()) return Fail(ERROR_PROCESS_ABORTED);
  const std::shared_ptr<Device> device = FindDevice(hFile);
  if (!device) return CancelIo(hFile);
  device->file->CancelAll();
  return TRUE;
}

BOOL WINAPI KsimCancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  if (ProcessTerminating()) return Fail(ERROR_PROCESS_ABORTED);
  const std::shared_ptr<Device> device = FindDevice(hFile);
  if (!device) return CancelIoEx(hFile, lpOverlapped);
  if (lpOverlapped == nullptr) {
    device->file->CancelAll();
    return TRUE;
  }
  std::shared_ptr<Request> request;
  {
    State& s = Shim();
    std::lock_guard guard(s.lock);
    auto it = s.pending.find(lpOverlapped);
    if (it != s.pending.end()) request = it->second;
  }
  if (!request || !device->file->Cancel(*request)) return Fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL WINAPI KsimCloseHandle(HANDLE hObject) {
  if (ProcessTerminating()) return CloseHandle(hObject);
  std::shared_ptr<Device> device;
  {
    State& s = Shim();
    std::lock_guard guard(s.lock);
    auto it = s.devices.find(hObject);
    if (it == s.devices.end()) return CloseHandle(hObject);
    device = std::move(it->second);
    s.devices.erase(it);
  }
  // Pending requests end with ERROR_OPERATION_ABORTED; the event goes with the last of them.
  device->file->Close();
  return TRUE;
}

DWORD WINAPI KsimOpenDeviceCount(void) {
  State& s = Shim();
  std::lock_guard guard(s.lock);
  return static_cast<DWORD>(s.devices.size());
}

}  // extern "C"
