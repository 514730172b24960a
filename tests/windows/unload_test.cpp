// tarnok-unload-test.exe: unloading the x86-64 DLL while its threads run, under wine64
// (scripts/wine-run.sh). It loads TarnokThreads.dll, a test-only copy of Tarnok.dll with test
// exports that start library threads as the acquisition does and register them with the
// detach handler (thread_probe.cpp), and checks:
//   - FreeLibrary right after threads are started returns (a watchdog reports a hang), and
//     the module stays loaded while the threads live; loaded again, the program ends them,
//     and the last thread's exit unloads the module;
//   - a thread held in library code after the end of its body keeps the module loaded;
//   - a thread whose body ends by itself after the program has freed the module unloads it on
//     its own way out, running the detach handler on that very thread;
//   - 2000 load/unload cycles that start and end library threads, and in which the library
//     raises and catches an exception, leave no handle and no TLS index behind;
//   - the DMA reads refuse an overlapped record that cannot be read and written whole with
//     ERROR_NOACCESS (run in a child process: before that check it crashed the process).
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "Tarnok.h"
#include "process_counts.h"
#include "report.h"

namespace {

constexpr const wchar_t* kDll = L"TarnokThreads.dll";
constexpr DWORD kBound = 20000;  // ms: what no step may take; a hang is reported after it

using StartThreadsProc = uint32_t (*)(uint32_t, HANDLE, DWORD*);
using EndThreadsProc = uint32_t (*)();
using StartTailThreadProc = uint32_t (*)(HANDLE, HANDLE, DWORD*);
using RaiseAndCatchProc = uint32_t (*)();
using AddBoardProc = uint64_t (*)(HANDLE);

using windows_test::failures;
using windows_test::Report;

template <class F>
F Proc(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// A step that may hang (FreeLibrary with the loader lock held by the library, for one) runs on
// a thread of its own. A step that does not return in time ends the process at once: the
// loader lock may be held, so nothing that needs it (ExitProcess) can run any more.
template <class F>
void Bounded(const char* what, F step) {
  struct Call {
    F* step;
    static DWORD WINAPI Run(LPVOID p) {
      (*static_cast<Call*>(p)->step)();
      return 0;
    }
  } call{&step};
  HANDLE thread = CreateThread(nullptr, 0, &Call::Run, &call, 0, nullptr);
  if (thread == nullptr) {
    step();
    return;
  }
  const DWORD waited = WaitForSingleObject(thread, kBound);
  CloseHandle(thread);
  if (waited != WAIT_OBJECT_0) {
    Report(false, "%s does not return within %lu ms: a deadlock", what,
           static_cast<unsigned long>(kBound));
    std::printf("tarnok-unload-test: %d failed\n", failures);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
}

bool Loaded() { return GetModuleHandleW(kDll) != nullptr; }

// Whether the module is unloaded within the bound (its last thread may still be on its way).
bool UnloadedSoon() {
  const ULONGLONG start = GetTickCount64();
  while (Loaded()) {
    if (GetTickCount64() - start > kBound) return false;
    SwitchToThread();
  }
  return true;
}

// Whether the code at p is still mapped as part of an image.
bool Mapped(const void* p) {
  MEMORY_BASIC_INFORMATION mbi;
  return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
         mbi.Type == MEM_IMAGE;
}

// A thread id that a body writes, read once it is there.
DWORD AwaitId(volatile DWORD& id) {
  for (DWORD waited = 0; waited < kBound && id == 0; waited += 1) Sleep(1);
  return id;
}

// FreeLibrary right after threads are started: in every round it returns, and the module
// stays loaded for the threads; loaded again, the program ends them, and the module goes.
void FreeRightAfterStart() {
  constexpr int kRounds = 20;
  bool stayed = true, ended = true, unloaded = true;
  for (int round = 0; round < kRounds; ++round) {
    HMODULE dll = LoadLibraryW(kDll);
    if (dll == nullptr) {
      Report(false, "LoadLibraryW, error %lu", GetLastError());
      return;
    }
    if (Proc<StartThreadsProc>(dll, "TestStartThreads")(4, nullptr, nullptr) != 0) {
      Report(false, "TestStartThreads");
      return;
    }
    Bounded("FreeLibrary right after four threads were started", [dll] { FreeLibrary(dll); });
    stayed = stayed && Loaded();
    if (!Loaded()) continue;
    HMODULE again = LoadLibraryW(kDll);
    ended = ended && again == dll && Proc<EndThreadsProc>(again, "TestEndThreads")() == 4;
    FreeLibrary(again);
    unloaded = unloaded && UnloadedSoon();
  }
  Report(stayed, "FreeLibrary right after threads start returns, and the module stays loaded "
                 "while they run (%d rounds)", kRounds);
  Report(ended, "loaded again, the program ends the threads it left running");
  Report(unloaded, "after their end the module is unloaded");
}

// A thread held inside library code after the end of its body (its self-destruction) keeps
// the module loaded; it unloads the module when it exits.
void TailKeepsTheModule() {
  HMODULE dll = LoadLibraryW(kDll);
  HANDLE inTail = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  volatile DWORD id = 0;
  const auto start = Proc<StartTailThreadProc>(dll, "TestStartTailThread");
  const bool started = start(inTail, gate, const_cast<DWORD*>(&id)) == 0 &&
                       WaitForSingleObject(inTail, kBound) == WAIT_OBJECT_0;
  Report(started, "a library thread is held in library code after its body");
  if (!started) return;
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, AwaitId(id));
  Bounded("FreeLibrary while a thread is in its tail", [dll] { FreeLibrary(dll); });
  const bool kept = Loaded() && Mapped(reinterpret_cast<const void*>(start));
  Report(kept, "FreeLibrary leaves the module mapped while a thread still runs its code");
  if (!kept) return;  // released, the thread would run in unmapped code
  SetEvent(gate);
  const bool exited = thread != nullptr && WaitForSingleObject(thread, kBound) == WAIT_OBJECT_0;
  Report(exited && !Loaded(), "the thread's exit unloads the module");
  if (thread != nullptr) CloseHandle(thread);
  CloseHandle(inTail);
  CloseHandle(gate);
}

// A thread whose body ends by itself after the program has freed the module (an acquisition
// whose block is complete) is the last to hold the module: the detach handler runs on it, on
// its way out, and ends the thread's own object without waiting for itself.
void DetachOnTheLastThread() {
  HMODULE dll = LoadLibraryW(kDll);
  HANDLE endBody = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  volatile DWORD id = 0;
  const bool started =
      Proc<StartThreadsProc>(dll, "TestStartThreads")(1, endBody, const_cast<DWORD*>(&id)) == 0;
  HANDLE thread = started ? OpenThread(SYNCHRONIZE, FALSE, AwaitId(id)) : nullptr;
  Report(thread != nullptr, "a registered library thread runs");
  if (thread == nullptr) return;
  Bounded("FreeLibrary while a registered thread runs", [dll] { FreeLibrary(dll); });
  const bool kept = Loaded();
  Report(kept, "FreeLibrary leaves the module loaded while the thread runs");
  SetEvent(endBody);
  const bool exited = WaitForSingleObject(thread, kBound) == WAIT_OBJECT_0;
  Report(exited, "the thread ends by itself and exits, running the detach handler");
  Report(kept && exited && !Loaded(), "its exit unloaded the module");
  CloseHandle(thread);
  CloseHandle(endBody);
}

// One load and unload that starts and ends library threads and raises and catches an
// exception inside the library, as an export's boundary does (the runtime keeps per-thread
// state for that); false when a step fails.
bool Cycle() {
  HMODULE dll = LoadLibraryW(kDll);
  if (dll == nullptr) return false;
  HANDLE inTail = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE gate = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // open: the tail passes
  DWORD id = 0;
  bool ok = Proc<StartThreadsProc>(dll, "TestStartThreads")(1, nullptr, nullptr) == 0 &&
            Proc<StartTailThreadProc>(dll, "TestStartTailThread")(inTail, gate, &id) == 0;
  ok = Proc<RaiseAndCatchProc>(dll, "TestRaiseAndCatch")() == 0 && ok;
  ok = WaitForSingleObject(inTail, kBound) == WAIT_OBJECT_0 && ok;
  ok = Proc<EndThreadsProc>(dll, "TestEndThreads")() == 1 && ok;
  FreeLibrary(dll);
  ok = UnloadedSoon() && ok;
  CloseHandle(inTail);
  CloseHandle(gate);
  return ok;
}

// Load/unload cycles leave no handle and no TLS index behind. The counts are taken after a
// few cycles, when whatever the system keeps once per process has been made.
void Cycles(int count) {
  // The count must see a handle at all, or the comparison below proves nothing.
  DWORD idle = 0, withEvent = 0;
  const bool sees = process_counts::HandleCountSeesHandles(&idle, &withEvent);
  Report(sees, "the process's handle count sees an event (%lu, then %lu)",
         static_cast<unsigned long>(idle), static_cast<unsigned long>(withEvent));
  if (!sees) return;
  constexpr int kSettle = 5;
  bool ok = true;
  for (int i = 0; i < kSettle && ok; ++i) ok = Cycle();
  const DWORD handles = process_counts::HandleCount();
  const DWORD tls = process_counts::LowestFreeTlsIndex();
  int done = kSettle;
  for (; done < count && ok; ++done) {
    ok = Cycle();
    // A module that takes a TLS index per load runs out of them after about a thousand loads
    // and then hangs the next thread start: stop as soon as one is missing.
    if (done % 50 == 0 && process_counts::LowestFreeTlsIndex() != tls) break;
  }
  const DWORD handlesAfter = process_counts::HandleCount();
  const DWORD tlsAfter = process_counts::LowestFreeTlsIndex();
  Report(ok, "%d load/unload cycles that start and end library threads and catch an exception",
         done);
  Report(handlesAfter == handles && tlsAfter == tls,
         "no handle and no TLS index left behind: handles %lu, then %lu; lowest free TLS index "
         "%lu, then %lu",
         static_cast<unsigned long>(handles), static_cast<unsigned long>(handlesAfter),
         static_cast<unsigned long>(tls), static_cast<unsigned long>(tlsAfter));
}

// The child: the DMA reads with overlapped records that cannot be used whole, on a board whose
// device is NUL. Exits 0 when every call answered ERROR_NOACCESS.
int DmaRecordChild() {
  HMODULE dll = LoadLibraryW(kDll);
  if (dll == nullptr) return 10;
  HANDLE device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  const uint64_t board = Proc<AddBoardProc>(dll, "TestAddBoard")(device);
  const auto read = Proc<decltype(&PIO_DMAPiongIn)>(dll, "PIO_DMAPiongIn");
  const auto readCh = Proc<decltype(&PIO_DMAChPiongIn)>(dll, "PIO_DMAChPiongIn");
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * page, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE);
  VirtualAlloc(base + 2 * page, page, MEM_COMMIT, PAGE_READONLY);
  static uint8_t data[64];
  // Runs from writable memory into a no-access page (its first 8 bytes writable), and lies
  // in a read-only page.
  OVERLAPPED* const records[] = {reinterpret_cast<OVERLAPPED*>(base + page - 8),
                                 reinterpret_cast<OVERLAPPED*>(base + 2 * page)};
  int wrong = 0;
  for (OVERLAPPED* record : records) {
    const uint32_t a = read(board, data, sizeof data, record);
    const uint32_t b = readCh(board, 0, data, sizeof data, record);
    std::printf("    record at page offset %ld: PIO_DMAPiongIn %lu, PIO_DMAChPiongIn %lu\n",
                static_cast<long>(reinterpret_cast<uint8_t*>(record) - base - page),
                static_cast<unsigned long>(a), static_cast<unsigned long>(b));
    wrong += (a != ERROR_NOACCESS) + (b != ERROR_NOACCESS);
  }
  std::fflush(stdout);
  return wrong == 0 ? 0 : 1;
}

void DmaRecord() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t command[MAX_PATH + 32];
  std::swprintf(command, sizeof command / sizeof command[0], L"\"%ls\" --dma-record", self);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    Report(false, "CreateProcessW, error %lu", GetLastError());
    return;
  }
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(process.hProcess, kBound) != WAIT_OBJECT_0)
    TerminateProcess(process.hProcess, 4);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  Report(code == 0, "PIO_DMAPiongIn and PIO_DMAChPiongIn answer 998 for an overlapped record "
                    "that cannot be read and written whole (child exit code 0x%lX)",
         static_cast<unsigned long>(code));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--dma-record") == 0) return DmaRecordChild();

  // Without arguments every part runs; with arguments, the parts named (a name that is no
  // part is an error: a run that checks nothing must not pass).
  struct Part {
    const char* name;
    void (*run)();
  };
  static const Part kParts[] = {
      {"free-at-once", FreeRightAfterStart},
      {"tail", TailKeepsTheModule},
      {"last-thread", DetachOnTheLastThread},
      {"dma-record", DmaRecord},
      {"cycles", [] { Cycles(2000); }},
  };
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const Part& part : kParts) known = known || std::strcmp(argv[i], part.name) == 0;
    if (!known) {
      std::printf("unknown part '%s'; the parts:", argv[i]);
      for (const Part& part : kParts) std::printf(" %s", part.name);
      std::printf("\n");
      return 2;
    }
  }
  for (const Part& part : kParts) {
    bool named = argc == 1;
    for (int i = 1; i < argc; ++i) named = named || std::strcmp(argv[i], part.name) == 0;
    if (named) part.run();
  }

  std::printf("tarnok-unload-test: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
