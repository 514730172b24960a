// Start-up runs once per load. The internal suites link tarnok-core, which has no load-time
// entry, and emulate an unload and a fresh load themselves.
#pragma once

#include <gtest/gtest.h>

#include "CoreExports.h"
#include "machine.h"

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

// One accepted card on a fresh load, the trace emptied; unloaded after each test. A fixture
// that needs other facts of the card gives them in TheCard().
class OneCardTest : public ::testing::Test {
 protected:
  virtual ksim::CardDescription TheCard() const { return Card(0x0C40); }

  void SetUp() override {
    InstallCards({TheCard()});
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 1u);
    ksim::ClearTrace();
  }
  void TearDown() override { UnloadLibraryState(); }
};

}  // namespace tarnok_test
