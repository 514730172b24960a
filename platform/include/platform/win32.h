// The Win32 subset that Tarnok and the flash writer's card access are written against.
//
// On Windows this is the real API. On Linux it is our own implementation of exactly the
// names, types, sizes and semantics that the library relies on (libtarnok-platform.so),
// with device requests handed to the simulated Kestrin driver.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

// UTF-16 string literal of the platform's WCHAR type.
#define W16(s) L##s

#define PLAT_API

#else  // Linux: our own declarations

#if defined(PLATFORM_BUILDING)
// Expands to default symbol visibility only while the platform library itself is built
// (PLATFORM_BUILDING defined), so these declarations are exported from it; users of the library
// get an empty PLAT_API and the same declarations.
#define PLAT_API __attribute__((visibility("default")))
#else
#define PLAT_API
#endif

#define WINAPI
// The u prefix gives char16_t literals, the same element type as WCHAR below, so W16("x") yields a
// WCHAR string on Linux just as L"x" does on Windows.
#define W16(s) u##s

extern "C" {

// BOOL is a plain int with TRUE = 1 and FALSE = 0; any non-zero value counts as true, so a result
// is tested for non-zero rather than compared with TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
// DWORD, ULONG and UINT are pinned to 32 bits with uint32_t instead of unsigned long, because long
// is 64 bits on 64-bit Linux; the record sizes asserted at the end depend on this.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// These are pointer-sized, so OVERLAPPED and the SetupAPI records change size between 32-bit and
// 64-bit builds, which is why the size asserts differ per target.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// WCHAR is a 2-byte UTF-16 code unit, matching std::u16string in the backend interface and REG_SZ
// data stored as UTF-16LE.
typedef char16_t WCHAR;
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef BYTE* LPBYTE;
typedef BOOL* LPBOOL;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;
typedef PVOID HDEVINFO;
// A pointer to an incomplete struct makes HKEY a distinct type, so a key can't be passed where a
// HANDLE is expected without a cast.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

// QuadPart overlays the two 32-bit halves, reachable through either the anonymous struct or u; 4 +
// 4 bytes give the asserted size of 8.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// 4 + 2 + 2 + 8 bytes with no padding, giving the asserted 16; IsEqualGUID compares it field by
// field.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;

// Internal holds STATUS_PENDING while a request is in flight and is what HasOverlappedIoCompleted
// reads. Sizes: on x86_64 two 8-byte fields, the 8-byte union and an 8-byte hEvent make 32; on
// i386 4 + 4 + 8 + 4 make 20.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    // Pointer shares space with Offset/OffsetHigh; the union is 8 bytes on both targets, since two
    // DWORDs already fill it.
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Five DWORDs (20 bytes) plus 128 WCHARs (256 bytes) make the asserted 276 bytes.
typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

// SetupAPI records are byte-packed on 32-bit targets, as the system declares them.
#if defined(__i386__)
#pragma pack(push, 1)
#endif
// Packed on i386: 4 + 16 + 4 + 4 = 28 bytes. On x86_64 Reserved is aligned to offset 24 and takes
// 8 bytes, giving 32.
typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// Same layout as SP_DEVINFO_DATA: 28 bytes packed on i386, 32 on x86_64.
typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// DevicePath is a one-element array; the path runs on past the end of the record inside a larger
// buffer. sizeof is 6 packed on i386 and 8 on x86_64 through padding, while the path starts at
// offset 4 on both.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;
#if defined(__i386__)
#pragma pack(pop)
#endif

#define TRUE 1
#define FALSE 0
// -1 cast through LONG_PTR gives an all-ones pointer of the build's width, distinct from a null
// HANDLE.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// All bits of a DWORD set; as a wait time it means no timeout.
#define INFINITE 0xFFFFFFFFu

// Error codes (winerror.h numbering).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_DEV_TYPE 66L
#define ERROR_BAD_NET_NAME 67L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_BUSY 170L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NO_SUCH_DEVICE 433L
#define ERROR_INVALID_ADDRESS 487L
// The error that CancelAll, Cancel and Close end pending device requests with.
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_BAD_TOKEN_TYPE 1349L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_INVALID_HOOK_FILTER 1426L
#define ERROR_INVALID_FILTER_PROC 1427L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_NOT_FOUND 1168L

// A failure with error 0 maps to 0xC0070000, which still differs from STATUS_SUCCESS, so it reads
// as a failure.
#define STATUS_SUCCESS 0x00000000L
#define STATUS_PENDING 0x00000103L
// OVERLAPPED.Internal of a finished request on this platform: STATUS_SUCCESS, or
// PLAT_STATUS_FROM_ERROR(e) for a failure with the error code e; e = 0 is a failure without an
// error code. Codes keep their low 16 bits (every system error code fits).
#define PLAT_STATUS_FROM_ERROR(e) ((ULONG_PTR)(0xC0070000u | ((DWORD)(e) & 0xFFFFu)))
// Tests only against STATUS_PENDING, so success and every failure status count as completed.
// Example: PLAT_STATUS_FROM_ERROR(995) is 0xC0070000 | 0x3E3 = 0xC00703E3, which is not
// STATUS_PENDING.
#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != STATUS_PENDING)

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED 0xFFFFFFFFu

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
// Passed in CreateFileW's flags; a handle opened without it makes every DeviceIoControl on it
// synchronous, even when an OVERLAPPED record is given.
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259L

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
// The level that scheduling.h pairs with its SCHED_RR real-time priority.
#define THREAD_PRIORITY_TIME_CRITICAL 15
// INT_MAX, far outside the levels from -15 to 15, so a failed GetThreadPriority can't be mistaken
// for a valid level.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
// Fixed and zero-initialised: LocalAlloc(LPTR, n) returns n zeroed bytes, released with LocalFree.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// Selects the code page that GetACP reports, which the backend's AnsiCodePage supplies.
#define CP_ACP 0u
#define CP_UTF8 65001u

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

// A predefined key; the negative LONG sign-extends, so on 64-bit builds the handle is
// 0xFFFFFFFF80000002. Backend registry paths are relative to it, and it isn't counted among open
// handles.
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define KEY_QUERY_VALUE 0x0001u
#define KEY_WOW64_64KEY 0x0100u
// Includes the KEY_QUERY_VALUE bit: 0x20019 & 0x0001 = 1.
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

// Kernel services.
PLAT_API BOOL WINAPI CloseHandle(HANDLE hObject);
PLAT_API DWORD WINAPI GetLastError(void);
PLAT_API void WINAPI SetLastError(DWORD dwErrCode);

PLAT_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                   HANDLE hTemplateFile);
PLAT_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                     DWORD nInBufferSize, LPVOID lpOutBuffer,
                                     DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                     LPOVERLAPPED lpOverlapped);
PLAT_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
PLAT_API BOOL WINAPI CancelIo(HANDLE hFile);
PLAT_API BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

PLAT_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                    BOOL bInitialState, LPCWSTR lpName);
PLAT_API BOOL WINAPI SetEvent(HANDLE hEvent);
PLAT_API BOOL WINAPI ResetEvent(HANDLE hEvent);
PLAT_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                    LPCWSTR lpName);
PLAT_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);
PLAT_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                        LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
PLAT_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                      LONG* lpPreviousCount);
// Thread handles are signalled when the thread exits; a wait of INFINITE never returns
// WAIT_TIMEOUT.
PLAT_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
// Threads: the handle is signalled when the thread has exited (after its start routine has
// returned); a thread made with CREATE_SUSPENDED runs once ResumeThread brings its suspend
// count to 0.
PLAT_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                    DWORD dwCreationFlags, LPDWORD lpThreadId);
PLAT_API DWORD WINAPI ResumeThread(HANDLE hThread);
PLAT_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
PLAT_API HANDLE WINAPI GetCurrentThread(void);
PLAT_API DWORD WINAPI GetCurrentThreadId(void);
PLAT_API int WINAPI GetThreadPriority(HANDLE hThread);
// While PlatRecordPrioritiesOnly is non-zero, only the level is recorded and the thread's
// scheduling stays as it was.
PLAT_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);

// Elapsed time is the counter difference divided by the frequency: a difference of 2,500 at a
// frequency of 1,000,000 is 2.5 ms.
PLAT_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
PLAT_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
PLAT_API void WINAPI Sleep(DWORD dwMilliseconds);

PLAT_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
PLAT_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

PLAT_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

PLAT_API UINT WINAPI GetACP(void);
PLAT_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                        int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
PLAT_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                        int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                        LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// SetupAPI.
PLAT_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator,
                                              HWND hwndParent, DWORD Flags);
PLAT_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 const GUID* InterfaceClassGuid,
                                                 DWORD MemberIndex,
                                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The backend's DeviceInterface fault flags make this call fail or report a required size of 0, to
// exercise callers that size the buffer first and fetch the path second.
PLAT_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
// Each list returned by SetupDiGetClassDevsW counts in PlatOpenDeviceInfoListCount until it is
// destroyed here.
PLAT_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// Registry.
PLAT_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                      REGSAM samDesired, PHKEY phkResult);
// lpcbData carries sizes in bytes: a REG_SZ value "ab" is 3 UTF-16 units with its NUL, which is 6
// bytes.
PLAT_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                         LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Keys opened with RegOpenKeyExW count in PlatOpenHandleCount until closed here; predefined keys
// don't count.
PLAT_API LSTATUS WINAPI RegCloseKey(HKEY hKey);

}  // extern "C"

// The records keep the system's sizes on both targets.
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(OSVERSIONINFOW) == 276);
#if defined(__i386__)
static_assert(sizeof(OVERLAPPED) == 20);
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6);
#elif defined(__x86_64__)
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
#endif
// Because DevicePath starts at offset 4 on both targets, a path of 10 WCHARs plus its NUL needs 4
// + 22 = 26 bytes.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

// Compares Data1 to Data3 by value and Data4 bytewise; two GUIDs are equal only when all four
// parts match.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

#endif  // Linux

// Caller-owned memory may be nil or unwritable. These copy through the operating system
// so that a bad address is reported (false) instead of faulting; both builds have them.
// PlatSafeRead copies n bytes from src (caller memory) to dst (our memory);
// PlatSafeWrite copies n bytes from src (our memory) to dst (caller memory).
// n = 0 succeeds for any pointer. A nil pointer with n > 0 fails.
#if defined(_WIN32)
namespace plat_detail {
// Walks the range one region at a time with VirtualQuery; every region it touches must be
// committed, free of guard or no-access protection and carry one of the wanted protections.
// Example: 0x1000..0x3000 over regions [0x0000,0x2000) and [0x2000,0x4000) takes two queries.
inline bool RangeHas(const void* p, size_t n, DWORD wanted) {
  auto a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = a + n;
  // A range whose end wraps past the top of the address space is rejected, not checked.
  if (end < a) return false;
  while (a < end) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(a), &mbi, sizeof mbi) != sizeof mbi) return false;
    if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
        (mbi.Protect & wanted) == 0)
      return false;
    // BaseAddress is the start of the region containing a, so base plus size is the next region's
    // start and always lies beyond a.
    a = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
  }
  return true;
}
}  // namespace plat_detail
// Only the source is checked, against read-capable protections; dst is the platform's own memory.
inline bool PlatSafeRead(void* dst, const void* src, size_t n) {
  if (n == 0) return true;
  if (src == nullptr ||
      !plat_detail::RangeHas(src, n,
                             PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                 PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY))
    return false;
  CopyMemory(dst, src, n);
  return true;
}
// Writable protections only, so a read-only or execute-read destination fails before any byte is
// copied.
inline bool PlatSafeWrite(void* dst, const void* src, size_t n) {
  if (n == 0) return true;
  if (dst == nullptr ||
      !plat_detail::RangeHas(dst, n,
                             PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                                 PAGE_EXECUTE_WRITECOPY))
    return false;
  CopyMemory(dst, src, n);
  return true;
}
#else
extern "C" {
// The Linux versions copy through process_vm_readv/writev, or through a pipe where those are
// missing or PlatForcePipeCopies forces it.
PLAT_API bool PlatSafeRead(void* dst, const void* src, size_t n);
PLAT_API bool PlatSafeWrite(void* dst, const void* src, size_t n);
}
#endif

// Typed convenience over PlatSafeWrite/PlatSafeRead.
template <class T>
inline bool PlatSafeStore(T* dst, const T& value) {
  // Writes sizeof(T) bytes into caller memory: a DWORD count into lpBytesReturned is 4 bytes.
  return PlatSafeWrite(dst, &value, sizeof(T));
}
template <class T>
inline bool PlatSafeLoad(const T* src, T& value) {
  // In the Windows build a failed check returns before copying, so value keeps what it held.
  return PlatSafeRead(&value, src, sizeof(T));
}
