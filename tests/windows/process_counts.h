// What a Windows test program counts to see that the library leaves nothing behind: the
// process's open handles and the lowest free TLS index.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace process_counts {

// The process's open handles: GetProcessHandleCount, or where that reports none (Wine does
// not count), the process's entries in the system's handle list.
struct SystemHandleEntry {
  ULONG OwnerPid;
  BYTE ObjectType;
  BYTE HandleFlags;
  USHORT HandleValue;
  PVOID ObjectPointer;
  ULONG AccessMask;
};
struct SystemHandleList {
  ULONG Count;
  SystemHandleEntry Handles[1];
};
using NtQuerySystemInformationProc = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;

inline DWORD HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  const auto query = reinterpret_cast<NtQuerySystemInformationProc>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) break;
    if (buffer.size() >= (64u << 20)) return 0;
    buffer.resize(buffer.size() * 2);
  }
  ULONG total = 0;
  std::memcpy(&total, buffer.data(), sizeof total);
  const DWORD self = GetCurrentProcessId();
  constexpr size_t kFirst = offsetof(SystemHandleList, Handles);
  const size_t room = (buffer.size() - kFirst) / sizeof(SystemHandleEntry);
  count = 0;
  for (size_t i = 0; i < total && i < room; ++i) {
    SystemHandleEntry entry;
    std::memcpy(&entry, buffer.data() + kFirst + i * sizeof entry, sizeof entry);
    if (entry.OwnerPid == self) ++count;
  }
  return count;
}

// Whether HandleCount sees a handle at all: it must rise by one while an event is open. A
// count that sees nothing (the same number, or none, whatever is open) makes any comparison of
// two counts pass. The two counts are given back for the message.
inline bool HandleCountSeesHandles(DWORD* without = nullptr, DWORD* with = nullptr) {
  const DWORD idle = HandleCount();
  const HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD withEvent = HandleCount();
  if (probe != nullptr) CloseHandle(probe);
  if (without != nullptr) *without = idle;
  if (with != nullptr) *with = withEvent;
  return probe != nullptr && idle > 0 && withEvent == idle + 1;
}

// The TLS index that the next TlsAlloc would give: indexes are handed out lowest first, so
// one that a module takes and never frees moves it up.
inline DWORD LowestFreeTlsIndex() {
  const DWORD index = TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
  return index;
}

}  // namespace process_counts
