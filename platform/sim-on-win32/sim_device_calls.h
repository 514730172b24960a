// The device calls of the test-only variant of Tarnok.dll (Windows, x86-64, run under wine64).
//
// The variant is the library's own sources compiled with this header included first
// (-include): after the real <windows.h>, <setupapi.h> and <winioctl.h> are in, the device
// calls are renamed to the Ksim* functions of kestrin-sim.dll, which serve them from the
// simulated Kestrin driver. Everything else the library calls (threads, events, mutexes,
// waits, VirtualQuery, priorities, the registry, DllMain, GetOverlappedResult) stays the real
// Win32 API. The shipped Tarnok.dll is built without this header and is not affected.
//
// A device handle is a real handle of the process (an unnamed manual-reset event, the file
// object's event of a real device handle): it counts in GetProcessHandleCount, a thread may
// wait on it, and the system's GetOverlappedResult collects a request on it as it collects a
// driver's. A request with an OVERLAPPED record ends as the I/O manager ends one: the output
// is copied back, InternalHigh gets the byte count, Internal the NTSTATUS, then the record's
// event (or, without one, the device handle) is set. CloseHandle, DeviceIoControl, CancelIo
// and CancelIoEx pass any other handle on to the system.
#pragma once

// The real Win32 headers, as the library includes them, before the renaming below.
#include "platform/win32.h"

#if defined(KSIM_BUILDING)
#define KSIM_DEVICE_CALL __declspec(dllexport)
#else
#define KSIM_DEVICE_CALL __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

KSIM_DEVICE_CALL HDEVINFO WINAPI KsimSetupDiGetClassDevsW(const GUID* ClassGuid,
                                                          PCWSTR Enumerator, HWND hwndParent,
                                                          DWORD Flags);
KSIM_DEVICE_CALL BOOL WINAPI KsimSetupDiEnumDeviceInterfaces(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
    DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
KSIM_DEVICE_CALL BOOL WINAPI KsimSetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
KSIM_DEVICE_CALL BOOL WINAPI KsimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

KSIM_DEVICE_CALL HANDLE WINAPI KsimCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                                               DWORD dwShareMode,
                                               LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                               DWORD dwCreationDisposition,
                                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
KSIM_DEVICE_CALL BOOL WINAPI KsimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode,
                                                 LPVOID lpInBuffer, DWORD nInBufferSize,
                                                 LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                                 LPDWORD lpBytesReturned,
                                                 LPOVERLAPPED lpOverlapped);
KSIM_DEVICE_CALL BOOL WINAPI KsimCancelIo(HANDLE hFile);
KSIM_DEVICE_CALL BOOL WINAPI KsimCancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
KSIM_DEVICE_CALL BOOL WINAPI KsimCloseHandle(HANDLE hObject);

// Device handles open now (for the test program: a load/unload cycle must leave none).
KSIM_DEVICE_CALL DWORD WINAPI KsimOpenDeviceCount(void);

#ifdef __cplusplus
}
#endif

// The renaming, for the variant's library sources only; a program that wants the declarations
// alone (the variant's test program) defines KSIM_DEVICE_CALLS_NO_RENAMING first.
#if !defined(KSIM_BUILDING) && !defined(KSIM_DEVICE_CALLS_NO_RENAMING)
#define SetupDiGetClassDevsW KsimSetupDiGetClassDevsW
#define SetupDiEnumDeviceInterfaces KsimSetupDiEnumDeviceInterfaces
#define SetupDiGetDeviceInterfaceDetailW KsimSetupDiGetDeviceInterfaceDetailW
#define SetupDiDestroyDeviceInfoList KsimSetupDiDestroyDeviceInfoList
#define CreateFileW KsimCreateFileW
#define DeviceIoControl KsimDeviceIoControl
#define CancelIo KsimCancelIo
#define CancelIoEx KsimCancelIoEx
#define CloseHandle KsimCloseHandle
#endif
