// The interface through which the platform layer hands device work to a driver (in this
// tree, the simulated Kestrin driver in kestrin-sim/). The platform owns handles, events,
// overlapped records and caller memory; the backend owns devices, the machine's device
// interfaces and its registry, and never touches caller memory or platform objects.
// On Linux the platform layer is its one user; on Windows only the device-call shim of the
// test-only DLL variant (platform/sim-on-win32/) uses it, never the shipped library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace plat {

// Where a pending request reports its end. The backend calls Complete exactly once, from any
// thread, without holding any lock that another backend call may take. Complete never calls
// back into the backend.
class IoCompletionSink {
 public:
  virtual ~IoCompletionSink() = default;
  // ok = false with error = 0 is a failure without an error code.
  virtual void Complete(bool ok, uint32_t error, uint32_t bytes) = 0;
};

struct IoResult {
  bool pending = false;  // the request stays queued; the sink is called later
  bool ok = true;        // when not pending: success or failure
  uint32_t error = 0;    // when not pending and !ok: the error code (0 = failed without a code)
  uint32_t bytes = 0;    // when not pending: bytes placed in the output buffer
};

// One open handle to a device.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // `in` and `out` are the platform's own copies of the caller's buffers. For a pending
  // request `out` stays valid until the sink is called (or Close has completed it).
  // `out` starts with the caller's output bytes for the direct methods (code & 3 = 1 or 2:
  // a direct-in request's data travels in that buffer) and zeroed for the others; the
  // platform copies the first `bytes` bytes back, except for direct-in requests.
  // `sink` is never null: any request may pend. When the caller asked for a synchronous
  // request (a handle without FILE_FLAG_OVERLAPPED, or no OVERLAPPED record), the platform
  // waits for the sink inside its call.
  virtual IoResult Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                           uint32_t outLen, std::shared_ptr<IoCompletionSink> sink) = 0;
  // Ends every request of this handle that is still pending (ERROR_OPERATION_ABORTED).
  virtual void CancelAll() = 0;
  // Ends the one pending request of this handle whose sink is `request` (ERROR_OPERATION_ABORTED);
  // false when no such request is pending (it has ended, or came through another handle).
  virtual bool Cancel(const IoCompletionSink& request) {
    (void)request;
    return false;
  }
  // The handle is closed: cancel what is pending and forget the file.
  virtual void Close() = 0;
};

struct DeviceInterface {
  GUID classGuid{};
  std::u16string path;            // the device-interface path that CreateFileW accepts
  bool detailQueryFails = false;  // fault: SetupDiGetDeviceInterfaceDetailW fails
  bool detailSizeZero = false;    // fault: the size query reports 0 bytes
};

struct RegistryValue {
  uint32_t type = 0;          // REG_SZ, REG_DWORD, ...
  std::vector<uint8_t> data;  // raw bytes as RegQueryValueExW returns them (REG_SZ: UTF-16LE + NUL)
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // The machine's present device interfaces, in enumeration order.
  virtual std::vector<DeviceInterface> Interfaces() = 0;
  // Opens the device behind `path`. On failure returns a Win32 error code and leaves `file` empty.
  virtual uint32_t Open(const std::u16string& path, uint32_t access, uint32_t share,
                        uint32_t flags, std::shared_ptr<DeviceFile>& file) = 0;
  // Registry of the machine, under HKEY_LOCAL_MACHINE; key paths without the root, compared
  // without regard to case.
  virtual bool RegistryKeyExists(const std::u16string& keyPath) = 0;
  virtual bool RegistryGetValue(const std::u16string& keyPath, const std::u16string& valueName,
                                RegistryValue& value) = 0;
  // The machine's ANSI code page (GetACP).
  virtual uint32_t AnsiCodePage() = 0;
};

// The simulated Kestrin driver; defined by the kestrin-sim library, which the platform links.
DeviceBackend& SimulatedDriverBackend();

// The backend the platform's device, SetupAPI and registry calls use: the simulated driver,
// unless a test has put another one in its place.
PLAT_API DeviceBackend& Backend();

// A machine without the driver: no device interfaces, an empty registry, code page 1252.
// The template of a backend (platform/src/backend.cpp).
PLAT_API DeviceBackend& NullBackend();

}  // namespace plat

#if !defined(_WIN32)
// Test hooks of the Linux platform layer.
extern "C" {
// Number of handles currently open in the process-wide handle table: events, mutexes,
// semaphores, devices and registry keys (pseudo-handles and predefined keys excluded).
PLAT_API uint32_t PlatOpenHandleCount(void);
// Number of open SetupAPI device-information lists (HDEVINFO); not part of the handle count.
PLAT_API uint32_t PlatOpenDeviceInfoListCount(void);
// Puts `backend` in place of the simulated driver; nullptr restores the simulated driver.
// For the platform's own tests, which need a driver that does exactly what they say.
PLAT_API void PlatSetBackend(plat::DeviceBackend* backend);
// Non-zero: PlatSafeRead/PlatSafeWrite copy through their pipe fallback (the path taken where
// process_vm_readv/writev are missing, as under qemu user emulation) except on the caller's
// own stack. Zero: back to the normal choice.
PLAT_API void PlatForcePipeCopies(int force);
// Non-zero: SetThreadPriority records the level and leaves the thread's scheduling alone, so
// that a benchmark can weigh what applying the levels costs. Zero: applied again.
PLAT_API void PlatRecordPrioritiesOnly(int recordOnly);
}
#endif  // !_WIN32
