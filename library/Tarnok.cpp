// The load-time entry of the Tarnok library. The modules' state is constant-initialised
// (constinit), so it is ready before any entry code runs; the entry then runs start-up
// once and hands later loader notifications to the handler that start-up installed.
#include "CoreExports.h"
#include "platform/win32.h"

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
  (void)hinstDLL;
  (void)lpvReserved;
  if (fdwReason == DLL_PROCESS_ATTACH)
    InitDLL();
  else if (DLLProc != nullptr)
    DLLProc(static_cast<int32_t>(fdwReason));
  return TRUE;
}

#else

namespace {

__attribute__((constructor)) void TarnokProcessAttach() { InitDLL(); }

// Runs before the C++ destructors of the library's globals: the handles are closed before
// the table is released.
__attribute__((destructor)) void TarnokProcessDetach() {
  if (DLLProc != nullptr) DLLProc(DLL_PROCESS_DETACH);
}

}  // namespace

#endif
