// Loads Tarnok.dll by name, as an application does, and calls BRD_GetHighestBoardIndex
// under each of its three exported names. With no Kestrin driver installed (as under
// wine) the board table is empty, so every name must answer all ones.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

using HighestBoardIndexProc = std::uint64_t(WINAPI*)();

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

}  // namespace

int main() {
  HMODULE dll = LoadLibraryW(L"Tarnok.dll");
  if (dll == nullptr) {
    std::printf("FAILED: LoadLibraryW(Tarnok.dll), error %lu\n", GetLastError());
    return 1;
  }

  // The twin is stdcall and the other two are cdecl; on x86-64 both are the one
  // calling convention, so a single pointer type serves all three.
  const char* const names[] = {"VBBRD_GetHighestBoardIndex", "_BRD_GetHighestBoardIndex",
                               "BRD_GetHighestBoardIndex"};
  FARPROC procs[3] = {};
  for (int i = 0; i < 3; ++i) {
    procs[i] = GetProcAddress(dll, names[i]);
    char what[128];
    std::snprintf(what, sizeof what, "%s exported", names[i]);
    check(procs[i] != nullptr, what);
    if (procs[i] == nullptr) continue;
    const auto highest = reinterpret_cast<HighestBoardIndexProc>(
        reinterpret_cast<void*>(procs[i]))();
    std::snprintf(what, sizeof what, "%s() = 0x%016llx, no boards", names[i],
                  static_cast<unsigned long long>(highest));
    check(highest == ~std::uint64_t{0}, what);
  }
  if (procs[0] != nullptr && procs[1] != nullptr && procs[2] != nullptr) {
    check(procs[1] == procs[2],
          "_BRD_GetHighestBoardIndex and BRD_GetHighestBoardIndex are one entry");
    check(procs[0] != procs[2], "VBBRD_GetHighestBoardIndex is an entry of its own");
  }

  // Unloading runs the library's process-detach handler.
  check(FreeLibrary(dll) != 0, "FreeLibrary");

  std::printf("tarnok-smoke: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
