// tarnok-tls-full-test.exe: the simulated-card variant of the x86-64 Tarnok.dll in a process
// whose TLS indexes are all taken, under wine64 (scripts/wine-run.sh). The DLL needs one
// index of its own (the C++ runtime's per-thread exception state): it takes it when it
// loads, so a load without a free index fails cleanly (LoadLibrary returns nil) and the
// process goes on; a DLL that loaded keeps working when the table fills up afterwards, also
// on a path that raises and catches inside the library (the name of a board whose registry
// value is not a string: 1359), on the loading thread and on a new one. Ending the process
// instead (std::terminate, status 3) is the fault. Exit status: the number of failed checks.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "Tarnok.h"
#include "kestrin-sim/control.h"
#include "process_counts.h"
#include "report.h"

using windows_test::Report;

namespace {

constexpr wchar_t kCompanyKey[] = L"Software\\Zebrow";
constexpr wchar_t kCompanyTree[] = L"Software\\Tarnok TLS Test";
constexpr wchar_t kCardlistKey[] = L"Software\\Tarnok TLS Test\\Cardlist";
constexpr uint32_t kDeviceId = 0xC0E8;

// Every free TLS index of the process, held until Release.
class TlsTable {
 public:
  ~TlsTable() { Release(); }
  void Fill() {
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc())
      taken_.push_back(index);
  }
  void Release() {
    for (DWORD index : taken_) TlsFree(index);
    taken_.clear();
  }
  size_t Taken() const { return taken_.size(); }

 private:
  std::vector<DWORD> taken_;
};

bool SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok =
      RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

// The company key names a company of this program's own, whose card list holds the card's
// name as a number.
bool SeedRegistry() {
  const DWORD bytes = static_cast<DWORD>(sizeof L"Tarnok TLS Test");
  const DWORD number = 42;
  return SetValue(kCompanyKey, L"Company", REG_SZ, L"Tarnok TLS Test", bytes) &&
         SetValue(kCardlistKey, L"C0E8", REG_DWORD, &number, sizeof number);
}

void ClearRegistry() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCompanyTree);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCompanyKey);
}

using GetNameWFn = decltype(&::BRD_GetNameW);

uint32_t NameStatus(GetNameWFn getName) {
  TWideChar name[32];
  uint32_t length = 0;
  return getName(0, 32, name, &length);
}

struct ThreadCall {
  GetNameWFn getName;
  uint32_t status;
};

DWORD WINAPI CallOnThread(void* parameter) {
  auto* call = static_cast<ThreadCall*>(parameter);
  call->status = NameStatus(call->getName);
  return 0;
}

}  // namespace

int main() {
  ksim::CardDescription card;
  card.deviceId = kDeviceId;
  ksim::MachineDescription machine;
  machine.cards = {card};
  ksim::InstallMachine(machine);
  if (!SeedRegistry()) {
    Report(false, "the registry values could not be written");
    ClearRegistry();
    return 1;
  }
  const DWORD freeIndexBefore = process_counts::LowestFreeTlsIndex();

  {
    TlsTable table;
    table.Fill();
    const HMODULE module = LoadLibraryW(L"Tarnok.dll");
    const DWORD error = GetLastError();
    Report(table.Taken() > 0 && module == nullptr,
           "with all %zu free TLS indexes taken, LoadLibrary gives nil (gave %p, error %lu)",
           table.Taken(), static_cast<void*>(module), error);
    if (module != nullptr) FreeLibrary(module);
  }
  Report(process_counts::LowestFreeTlsIndex() == freeIndexBefore,
         "the failed load left the TLS table as it was (lowest free index %lu, before %lu)",
         process_counts::LowestFreeTlsIndex(), freeIndexBefore);

  const HMODULE module = LoadLibraryW(L"Tarnok.dll");
  Report(module != nullptr, "with a free TLS index the DLL loads (error %lu)", GetLastError());
  if (module != nullptr) {
    const auto getName = reinterpret_cast<GetNameWFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "BRD_GetNameW")));
    Report(getName != nullptr, "BRD_GetNameW found");
    if (getName != nullptr) {
      // Filled before the library raises anything in this load.
      TlsTable table;
      table.Fill();
      const uint32_t status = NameStatus(getName);
      Report(status == ERROR_INTERNAL_ERROR,
             "TLS table full: BRD_GetNameW on the loading thread gives %u (1359 expected)", status);
      ThreadCall call{getName, 0};
      const HANDLE thread = CreateThread(nullptr, 0, &CallOnThread, &call, 0, nullptr);
      if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
      }
      Report(thread != nullptr && call.status == ERROR_INTERNAL_ERROR,
             "TLS table full: BRD_GetNameW on a new thread gives %u (1359 expected)", call.status);
    }
    FreeLibrary(module);
    Report(process_counts::LowestFreeTlsIndex() == freeIndexBefore,
           "unloading gave the DLL's TLS index back (lowest free index %lu, before %lu)",
           process_counts::LowestFreeTlsIndex(), freeIndexBefore);
  }
  ClearRegistry();
  return windows_test::failures;
}
