// Start-up runs once per load. The internal suites link tarnok-core, which has no load-time
// entry, and emulate an unload and a fresh load themselves.
#pragma once

#include "CoreExports.h"

namespace tarnok_test {

// What unloading does: the detach handler closes the handles, the module releases the table.
inline void UnloadLibraryState() {
  if (DLLProc != nullptr) DLLProc(DLL_PROCESS_DETACH);
  Dev.clear();
  OS = osDunno;
  DLLProc = nullptr;
}

// A fresh load on the installed simulated machine.
inline void RestartLibrary() {
  UnloadLibraryState();
  InitDLL();
}

}  // namespace tarnok_test
