// tarnok-simcard-test.exe: the test-only variant of the x86-64 Tarnok.dll (its device calls go
// to the simulated driver in kestrin-sim.dll, everything else is the real Win32 API) against a
// machine folder of simulated cards, under wine64 (scripts/wine-run.sh).
//
//   tarnok-simcard-test.exe              runs every check
//   tarnok-simcard-test.exe NAME...      runs the named checks
//   tarnok-simcard-test.exe --list       lists the checks
//   tarnok-simcard-test.exe --total-watchdog
//                                        the most a run of every check may take, in seconds
//                                        (each watchdog and the wait for a child it ends)
//
// The program writes the machine folder (KESTRIN_MACHINE) and the board names into the
// registry (HKEY_LOCAL_MACHINE), then runs each check in a child process of its own, under a
// watchdog: a check that hangs is ended and reported with the step it was at, and a fault in
// any thread is reported with its place (also when it lies in the unloaded DLL). Each child
// loads "Tarnok.dll" by name from beside the program, as an application does. The exit status
// is the number of checks that did not pass. The checks are the rows of kChecks.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Tarnok.h"
#include "process_counts.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#define KSIM_DEVICE_CALLS_NO_RENAMING  // this program's own calls are the system's
#include "sim_device_calls.h"

namespace {

// --- The machine -------------------------------------------------------------------------------
// Sim card 1 has an ID the library does not know: it is skipped, so boards 0-2 are sim cards
// 0, 2 and 3. Board 2's ID has no name in the registry.
constexpr const char* kMachine =
    "# written by tarnok-simcard-test.exe\n"
    "card id=0xC0E8 fifo=65536 aflevel=256\n"
    "source 0.0 constant volts=1.5\n"
    "source 0.1 constant volts=-2.25\n"
    "source 0.2 constant volts=0.125\n"
    "source 0.3 constant volts=-0.5\n"
    "card id=0x1234\n"
    "card id=0x8258\n"
    "card id=0xCE50\n";
struct KnownBoard {
  uint32_t simCard;
  uint32_t deviceId;
  const wchar_t* name;  // as the registry holds it; empty: no value
};
constexpr KnownBoard kBoards[] = {
    {0, 0xC0E8, L"Sorrel-K AIO16-16F"}, {2, 0x8258, L"Sorrel-K AI16-8A"}, {3, 0xCE50, L""}};
constexpr wchar_t kCompanyKey[] = L"Software\\Zebrow";
constexpr wchar_t kCompany[] = L"Zebrow Instruments";
constexpr wchar_t kCardlistKey[] = L"Software\\Zebrow Instruments\\Cardlist";
constexpr wchar_t kCompanyTree[] = L"Software\\Zebrow Instruments";

// What a check that ends the process with a stream running returns from main.
constexpr int kExitStatus = 90;
// The acquisition's pace: the FIFO of 65536 rows holds 3 s of it, and a chunk of 256 rows
// fills every 13 ms.
constexpr double kRateHz = 20000.0;
constexpr uint32_t kStreamRows = 20000;  // rows a stream check collects (1 s)

// --- Reporting ---------------------------------------------------------------------------------
bool gFailed = false;

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Records a failed expectation and says what it was; returns `ok`.
bool Expect(bool ok, const char* format, ...) {
  if (ok) return true;
  gFailed = true;
  std::printf("    FAILED: ");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
  return false;
}

// What the check is doing now; a child still running shortly before its watchdog ends it
// says this, so that a hang is reported with its place.
std::mutex gStepLock;
char gStep[160] = "starting";

void Step(const char* format, ...) {
  std::lock_guard guard(gStepLock);
  va_list args;
  va_start(args, format);
  std::vsnprintf(gStep, sizeof gStep, format, args);
  va_end(args);
}

DWORD WINAPI ReportStepBeforeWatchdog(void* parameter) {
  Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter)));
  std::lock_guard guard(gStepLock);
  Say("    still running at: %s", gStep);
  return 0;
}

// Waits until `done` holds, up to `ms`; false when it did not.
template <class F>
bool WaitUntil(F done, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (!done()) {
    if (GetTickCount64() > end) return false;
    Sleep(2);
  }
  return true;
}

// --- The DLL -----------------------------------------------------------------------------------
// Where the DLL was mapped at its last load, to place a fault that happens after an unload.
std::atomic<uintptr_t> gDllBegin{0}, gDllEnd{0};

void NoteMapping(HMODULE module) {
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  gDllBegin = base;
  gDllEnd = base + nt->OptionalHeader.SizeOfImage;
}

// A fault in any thread of a child: said with its place, and the child ends with its code
// (instead of a debugger starting).
LONG WINAPI ReportFault(EXCEPTION_POINTERS* info) {
  const auto address = reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress);
  const bool inDll = address >= gDllBegin && address < gDllEnd;
  Say("    FAULT 0x%08lX at %p in thread %lu%s", info->ExceptionRecord->ExceptionCode,
      info->ExceptionRecord->ExceptionAddress, GetCurrentThreadId(),
      inDll ? (GetModuleHandleW(L"Tarnok.dll") == nullptr ? ", inside the unloaded Tarnok.dll"
                                                          : ", inside Tarnok.dll")
            : "");
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct Tarnok {
  HMODULE module = nullptr;
  decltype(&::BRD_GetHighestBoardIndex) GetHighestBoardIndex = nullptr;
  decltype(&::BRD_GetDeviceID) GetDeviceID = nullptr;
  decltype(&::BRD_GetNameW) GetNameW = nullptr;
  decltype(&::BRD_GetNameA) GetNameA = nullptr;
  decltype(&::PIO_In32) In32 = nullptr;
  decltype(&::PIO_Out32) Out32 = nullptr;
  decltype(&::PIO_In16) In16 = nullptr;
  decltype(&::ADC_SetDifferential) SetDifferential = nullptr;
  decltype(&::ADC_GetImmediateScanRaw) GetImmediateScanRaw = nullptr;
  decltype(&::ADC_SetRate) SetRate = nullptr;
  decltype(&::ADC_SetCallback) SetCallback = nullptr;
  decltype(&::ADC_AcquireStream) AcquireStream = nullptr;
  decltype(&::ADC_AcquireEnd) AcquireEnd = nullptr;
  decltype(&::ADC_GetDataRaw) GetDataRaw = nullptr;

  // Loads the DLL by name; false (said) when it or one of its exports is missing.
  bool Load() {
    module = LoadLibraryW(L"Tarnok.dll");
    if (!Expect(module != nullptr, "LoadLibrary(Tarnok.dll) failed with %lu", GetLastError()))
      return false;
    NoteMapping(module);
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(GetProcAddress(module, name)));
      ok = Expect(fn != nullptr, "Tarnok.dll exports no %s", name) && ok;
    };
    get(GetHighestBoardIndex, "BRD_GetHighestBoardIndex");
    get(GetDeviceID, "BRD_GetDeviceID");
    get(GetNameW, "BRD_GetNameW");
    get(GetNameA, "BRD_GetNameA");
    get(In32, "PIO_In32");
    get(Out32, "PIO_Out32");
    get(In16, "PIO_In16");
    get(SetDifferential, "ADC_SetDifferential");
    get(GetImmediateScanRaw, "ADC_GetImmediateScanRaw");
    get(SetRate, "ADC_SetRate");
    get(SetCallback, "ADC_SetCallback");
    get(AcquireStream, "ADC_AcquireStream");
    get(AcquireEnd, "ADC_AcquireEnd");
    get(GetDataRaw, "ADC_GetDataRaw");
    return ok;
  }
  bool Free() {
    const BOOL freed = FreeLibrary(module);
    module = nullptr;
    return Expect(freed != FALSE, "FreeLibrary failed with %lu", GetLastError());
  }
};

bool Unmapped() { return GetModuleHandleW(L"Tarnok.dll") == nullptr; }

// The threads of the process that started in the DLL's last mapping: the library's own. While
// one is left it may still run code of the DLL (and fault, when the DLL is unmapped under it);
// once none is, nothing of the DLL can run any more. -1 when the threads cannot be listed.
int LibraryThreads() {
  using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kStartAddress = 9;  // the thread's Win32 start address
  static const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (query == nullptr || snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;  // it has exited since the snapshot
    uintptr_t start = 0;
    if (query(thread, kStartAddress, &start, sizeof start, nullptr) < 0) count = -1;
    CloseHandle(thread);
    if (count < 0) break;
    if (start >= gDllBegin && start < gDllEnd) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// --- Rows --------------------------------------------------------------------------------------
// Whether the rows are one run of the card's conversions: the sequence count in bits 24-30
// advances by one per row. Says where it does not.
bool GapFree(const std::vector<uint32_t>& rows, const char* what) {
  for (size_t i = 1; i < rows.size(); ++i) {
    const uint32_t expected = (ksim::RowSequence(rows[i - 1]) + 1) & 0x7F;
    if (ksim::RowSequence(rows[i]) != expected)
      return Expect(false, "%s: row %zu has sequence %u after %u (row 0x%08X)", what, i,
                    ksim::RowSequence(rows[i]), ksim::RowSequence(rows[i - 1]), rows[i]);
  }
  return true;
}

// The rows a callback acquisition delivered, and an event when enough have come. Never
// destroyed: callbacks of chunks queued before an end may still come while the process
// exits.
struct Delivered {
  std::mutex lock;
  std::vector<uint32_t> rows;
  size_t wanted = 0;
  HANDLE enough = nullptr;
  std::atomic<uint32_t> calls{0};
};
Delivered& gDelivered = *new Delivered;

void TARNOK_STDCALL CollectRaw(uint64_t, uint32_t, uint32_t DataCt, uint32_t* pDataRaw) {
  std::lock_guard guard(gDelivered.lock);
  gDelivered.rows.insert(gDelivered.rows.end(), pDataRaw, pDataRaw + DataCt);
  gDelivered.calls.fetch_add(1);
  if (gDelivered.rows.size() >= gDelivered.wanted && gDelivered.enough != nullptr)
    SetEvent(gDelivered.enough);
}

void ResetDelivered(size_t wanted) {
  std::lock_guard guard(gDelivered.lock);
  gDelivered.rows.clear();
  gDelivered.wanted = wanted;
  gDelivered.calls = 0;
  if (gDelivered.enough == nullptr) gDelivered.enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(gDelivered.enough);
}

enum class Mode { Polling, Callback };
const char* ModeName(Mode mode) { return mode == Mode::Polling ? "polling" : "callback"; }

// Board 0 paced at kRateHz, single-ended, delivering as `mode` says; then the stream starts.
bool StartStream(const Tarnok& t, Mode mode) {
  bool ok = Expect(t.SetDifferential(0, 0) == 0, "ADC_SetDifferential failed");
  ok = Expect(t.SetRate(0, 0, kRateHz) == 0, "ADC_SetRate failed") && ok;
  const uint32_t set =
      mode == Mode::Callback
          ? t.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&CollectRaw))
          : t.SetCallback(0, 0, TARNOK_CT_NONE, nullptr);
  ok = Expect(set == 0, "ADC_SetCallback (%s) returned %u", ModeName(mode), set) && ok;
  const uint32_t started = t.AcquireStream(0, 0);
  return Expect(started == 0, "ADC_AcquireStream (%s) returned %u", ModeName(mode), started) && ok;
}

// Rows flow: the card scans and a read waits at the driver.
bool WaitForTheCard() {
  return Expect(ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 1, 20000) &&
                    WaitUntil([] { return ksim::Scanning(0, 0); }, 20000),
                "the card did not start scanning within 20 s");
}

// --- Leaks -------------------------------------------------------------------------------------
using process_counts::HandleCount;
// The lowest free TLS index: it rises when a load takes an index that its unload leaves.
DWORD TlsProbe() { return process_counts::LowestFreeTlsIndex(); }

// --- The checks ---------------------------------------------------------------------------------

// Discovery: the boards the library keeps, their IDs and their names from the registry.
int CheckDiscovery() {
  Tarnok t;
  if (!t.Load()) return 1;
  const uint64_t highest = t.GetHighestBoardIndex();
  Expect(highest == 2, "highest board index %llu, expected 2 (the unknown card skipped)",
         static_cast<unsigned long long>(highest));
  for (uint32_t b = 0; b < 3 && highest == 2; ++b) {
    const KnownBoard& k = kBoards[b];
    uint32_t id = 0;
    Expect(t.GetDeviceID(b, &id) == 0 && id == k.deviceId, "board %u: device ID 0x%X, expected 0x%X",
           b, id, k.deviceId);
    wchar_t name[64] = {};
    uint32_t length = 99;
    const uint32_t got = t.GetNameW(b, 63, reinterpret_cast<TWideChar*>(name), &length);
    Expect(got == 0 && length == wcslen(k.name) && wcscmp(name, k.name) == 0,
           "board %u: BRD_GetNameW gave %u, length %u, '%ls'; expected '%ls'", b, got, length,
           name, k.name);
    char narrow[64] = {};
    length = 99;
    const uint32_t gotA = t.GetNameA(b, 63, narrow, &length);
    char expected[64] = {};
    WideCharToMultiByte(CP_ACP, 0, k.name, -1, expected, sizeof expected, nullptr, nullptr);
    Expect(gotA == 0 && std::strcmp(narrow, expected) == 0, "board %u: BRD_GetNameA gave %u, '%s'",
           b, gotA, narrow);
  }
  Expect(KsimOpenDeviceCount() == 3, "%lu device handles open, expected one per board",
         KsimOpenDeviceCount());
  t.Free();
  Expect(KsimOpenDeviceCount() == 0, "%lu device handles open after the unload",
         KsimOpenDeviceCount());
  return 0;
}

// Register access: writes reach the card's register, reads come from it.
int CheckRegisters() {
  Tarnok t;
  if (!t.Load()) return 1;
  constexpr uint32_t kDivisor1 = 0x14, kAfLevel1 = 0x24, kIdentification = 0x68;
  for (uint32_t value : {0x12345678u, 0x00000001u, 0xFEDCBA98u}) {
    Expect(t.Out32(0, kDivisor1, value) == 0, "PIO_Out32 failed");
    Expect(ksim::PeekRegister(0, kDivisor1, 4) == value, "register 0x14 holds 0x%X after writing 0x%X",
           ksim::PeekRegister(0, kDivisor1, 4), value);
    ksim::PokeRegister(0, kAfLevel1, 4, value ^ 0xFFFF);
    Expect(t.In32(0, kAfLevel1) == (value ^ 0xFFFF), "PIO_In32 of register 0x24");
  }
  Expect(t.In32(1, kIdentification) == 0x8258, "PIO_In32 of board 1's identification register");
  Expect(t.In16(2, kIdentification) == 0xCE50, "PIO_In16 of board 2's identification register");
  t.Free();
  return 0;
}

// An immediate scan converts sequencer 0's channels at the sources of the machine folder.
int CheckScan() {
  Tarnok t;
  if (!t.Load()) return 1;
  Expect(t.SetDifferential(0, 0) == 0, "ADC_SetDifferential failed");
  uint32_t rows[16] = {};
  constexpr uint32_t kRangeCode = 1;
  const uint32_t status = t.GetImmediateScanRaw(0, rows, kRangeCode);
  if (Expect(status == 0, "ADC_GetImmediateScanRaw returned %u", status)) {
    for (uint32_t c = 0; c < 8; ++c) {
      const int expected = ksim::VoltsToCounts(ksim::InputVolts(0, 0, c), kRangeCode);
      const auto counts = static_cast<int16_t>(ksim::RowCounts(rows[c]));
      Expect(ksim::RowChannel(rows[c]) == c && ksim::RowRangeCode(rows[c]) == kRangeCode &&
                 std::abs(counts - expected) <= 1,
             "channel %u: row 0x%08X, expected %d counts at range %u", c, rows[c], expected,
             kRangeCode);
    }
  }
  t.Free();
  return 0;
}

// A stream delivers a gap-free run of rows, by polling or to a callback; the end stops the card.
int CheckStream(Mode mode) {
  Tarnok t;
  if (!t.Load()) return 1;
  ResetDelivered(kStreamRows);
  if (StartStream(t, mode)) {
    std::vector<uint32_t> rows;
    if (mode == Mode::Polling) {
      std::vector<uint32_t> chunk(4096);
      const ULONGLONG end = GetTickCount64() + 40000;
      while (rows.size() < kStreamRows && GetTickCount64() < end) {
        uint32_t got = 0;
        const uint32_t status = t.GetDataRaw(0, 0, static_cast<uint32_t>(chunk.size()), &got,
                                             chunk.data());
        if (!Expect(status == 0 || status == ERROR_HANDLE_EOF, "ADC_GetDataRaw returned %u", status))
          break;
        rows.insert(rows.end(), chunk.begin(), chunk.begin() + got);
        if (got == 0) Sleep(5);
      }
    } else {
      Expect(WaitForSingleObject(gDelivered.enough, 40000) == WAIT_OBJECT_0,
             "the callback got %u calls, not %u rows, within 40 s", gDelivered.calls.load(),
             kStreamRows);
    }
    const uint32_t ended = t.AcquireEnd(0, 0);
    Expect(ended == 0, "ADC_AcquireEnd returned %u", ended);
    if (mode == Mode::Callback) {
      std::lock_guard guard(gDelivered.lock);
      rows = gDelivered.rows;
    }
    Expect(rows.size() >= kStreamRows, "%zu rows within 40 s, expected %u", rows.size(),
           kStreamRows);
    GapFree(rows, ModeName(mode));
    Expect(ksim::FifoOverflowCount(0, 0) == 0, "the FIFO overflowed");
    Expect(!ksim::DmaRunning(0) && !ksim::Scanning(0, 0), "the card still runs after the end");
  }
  t.Free();
  return 0;
}

// ADC_AcquireEnd right after ADC_AcquireStream, in both modes, many times.
int CheckEndAfterStart() {
  Tarnok t;
  if (!t.Load()) return 1;
  for (int i = 0; i < 100 && !gFailed; ++i) {
    const Mode mode = i % 2 == 0 ? Mode::Polling : Mode::Callback;
    Step("start %d (%s): ADC_AcquireStream", i, ModeName(mode));
    if (!StartStream(t, mode)) break;
    Step("start %d (%s): ADC_AcquireEnd right after the start", i, ModeName(mode));
    const uint32_t ended = t.AcquireEnd(0, 0);
    Expect(ended == 0, "start %d (%s): ADC_AcquireEnd returned %u", i, ModeName(mode), ended);
  }
  Expect(!ksim::DmaRunning(0), "the card's DMA still runs after the last end");
  t.Free();
  return 0;
}

// FreeLibrary with a stream running, right after its start and once rows flow. Every library
// thread holds a reference on the module, so FreeLibrary returns at once and the library
// stays loaded with the stream running (nothing of it can run after an unmapping). Loaded
// again, the program gets the same module with its acquisition and ends it; once the last
// library thread has gone, the DLL is unmapped, the card stopped and its handles closed.
int CheckUnloadStreaming(Mode mode) {
  for (int cycle = 0; cycle < 10 && !gFailed; ++cycle) {
    const bool flowing = cycle % 2 == 0;
    const char* how = flowing ? "rows flowing" : "just started";
    Tarnok t;
    if (!t.Load()) return 1;
    const HMODULE first = GetModuleHandleW(L"Tarnok.dll");
    ResetDelivered(1);
    if (!StartStream(t, mode)) return 1;
    if (flowing) {
      WaitForTheCard();
      if (mode == Mode::Callback)
        Expect(WaitForSingleObject(gDelivered.enough, 20000) == WAIT_OBJECT_0,
               "no callback within 20 s");
    }
    // The probe below must see the stream's threads, or its "none left" proves nothing.
    Expect(LibraryThreads() > 0, "cycle %d: no library thread seen with a stream running", cycle);
    Step("cycle %d (%s, %s): FreeLibrary", cycle, ModeName(mode), how);
    t.Free();
    Expect(!Unmapped(), "cycle %d (%s, %s): Tarnok.dll unmapped under its running stream", cycle,
           ModeName(mode), how);
    // The stream goes on: the card runs, and a callback still gets rows.
    Step("cycle %d (%s): the stream after FreeLibrary", cycle, ModeName(mode));
    WaitForTheCard();
    if (mode == Mode::Callback) {
      ResetDelivered(1);
      Expect(WaitForSingleObject(gDelivered.enough, 20000) == WAIT_OBJECT_0,
             "cycle %d: no callback after FreeLibrary within 20 s", cycle);
    }
    Step("cycle %d (%s): loaded again, ADC_AcquireEnd", cycle, ModeName(mode));
    if (!t.Load()) return 1;
    Expect(GetModuleHandleW(L"Tarnok.dll") == first, "cycle %d: another module on the second load",
           cycle);
    const uint32_t ended = t.AcquireEnd(0, 0);
    Expect(ended == 0, "cycle %d: ADC_AcquireEnd after loading again returned %u", cycle, ended);
    t.Free();
    Step("cycle %d (%s): waiting for the unmapping", cycle, ModeName(mode));
    if (!Expect(WaitUntil([] { return Unmapped(); }, 20000),
                "cycle %d (%s, %s): Tarnok.dll still mapped 20 s after the stream ended and the "
                "last FreeLibrary", cycle, ModeName(mode), how))
      break;
    Expect(WaitUntil([] { return !ksim::DmaRunning(0) && KsimOpenDeviceCount() == 0; }, 20000),
           "cycle %d: the card's DMA %s and %lu device handles open after the unload", cycle,
           ksim::DmaRunning(0) ? "still runs" : "stopped", KsimOpenDeviceCount());
    // A library thread that outlives the unmapping faults in it (reported with its place);
    // one that ends has run nothing of the DLL since.
    Step("cycle %d (%s): waiting for the library's threads to end", cycle, ModeName(mode));
    Expect(WaitUntil([] { return LibraryThreads() == 0; }, 20000),
           "cycle %d: %d library threads left 20 s after the unmapping", cycle, LibraryThreads());
  }
  return 0;
}

// Load/unload cycles with cards: none leaves a handle or a TLS index behind. With `stream`,
// each cycle also starts a stream and ends it (fewer cycles: an end takes its time).
//
// What the simulator makes once and keeps for the process's life is not the DLL's, but can
// appear in any cycle: its pacing thread (a thread handle, an event and the two semaphores of
// its condition variable), made when a card first has a scan event due, and an event for
// each of its two process-long locks (the driver's and the device shim's), made by winpthreads
// the first time a thread has to wait for that lock. The warm-up lets a stream flow, which
// makes the pacing thread; the locks' events come only with library threads running and at
// random, so with streams the count may rise by those two and no more: a handle the DLL
// left behind in even one cycle of a hundred would raise it by more over the cycles.
int CheckCycles(bool stream) {
  const int kCycles = stream ? 300 : 2000, kCheckEvery = stream ? 100 : 250;
  const DWORD kSimulatorLockEvents = stream ? 2 : 0;
  auto cycle = [&](int i, bool flowing = false) {
    Tarnok t;
    Step("cycle %d: LoadLibrary", i);
    if (!t.Load()) return false;
    const bool boards = t.GetHighestBoardIndex() == 2;
    if (stream && boards) {
      Step("cycle %d: a stream", i);
      StartStream(t, i % 2 == 0 ? Mode::Polling : Mode::Callback);
      if (flowing) WaitForTheCard();
      Expect(t.AcquireEnd(0, 0) == 0, "cycle %d: ADC_AcquireEnd failed", i);
    }
    Step("cycle %d: FreeLibrary", i);
    t.Free();
    return Expect(boards, "cycle %d: the boards were not found", i);
  };
  // The count must see a handle at all, or the comparison below proves nothing.
  DWORD idle = 0, withEvent = 0;
  if (!Expect(process_counts::HandleCountSeesHandles(&idle, &withEvent),
              "the handle count does not see an event (%lu, then %lu)", idle, withEvent))
    return 1;
  // The first loads settle what the process keeps for good (the loader's, the C runtime's,
  // the simulator's pacing thread).
  for (int i = 0; i < 3; ++i)
    if (!cycle(i, i == 0)) return 1;
  if (!Expect(WaitUntil([] { return Unmapped(); }, 20000), "Tarnok.dll still mapped")) return 1;
  const DWORD handles = HandleCount(), tls = TlsProbe();
  for (int i = 1; i <= kCycles; ++i) {
    if (!cycle(i)) return 1;
    if (i % kCheckEvery != 0) continue;
    // The last library thread of a cycle with a stream may still be on its way out, holding
    // the module: it is unloaded once that thread has gone.
    if (!Expect(WaitUntil([] { return Unmapped(); }, 20000), "cycle %d: Tarnok.dll still mapped",
                i))
      return 1;
    const DWORD nowHandles = HandleCount(), nowTls = TlsProbe();
    Say("    after %4d cycles: %ld handles and %ld TLS indexes more than before", i,
        static_cast<long>(nowHandles) - static_cast<long>(handles),
        static_cast<long>(nowTls) - static_cast<long>(tls));
    if (!Expect(nowHandles <= handles + kSimulatorLockEvents && nowTls <= tls,
                "cycles leave handles or TLS indexes (the simulator's locks may add %lu)",
                kSimulatorLockEvents))
      return 1;
  }
  Expect(KsimOpenDeviceCount() == 0, "%lu device handles open", KsimOpenDeviceCount());
  return 0;
}

// The process ends (main returns) with a stream running; its exit status is what main returned.
int CheckExitStreaming(Mode mode) {
  Tarnok t;
  if (!t.Load()) return 1;
  ResetDelivered(1);
  if (!StartStream(t, mode) || !WaitForTheCard()) return 1;
  if (mode == Mode::Callback &&
      !Expect(WaitForSingleObject(gDelivered.enough, 20000) == WAIT_OBJECT_0, "no callback within 20 s"))
    return 1;
  return gFailed ? 1 : kExitStatus;
}

// Holds the simulated driver's lock; `held` is set from inside it.
DWORD WINAPI HoldTheDriver(void* held) {
  ksim::HoldDriverLock(60000, [](void* event) { SetEvent(event); }, held);
  return 0;
}

// The process ends with a stream running while another of its threads is in the middle of a
// device call (it holds the simulated driver's lock when the termination stops it): the
// detach handler's own device calls must still let the process end.
int CheckExitInDriver() {
  Tarnok t;
  if (!t.Load()) return 1;
  if (!StartStream(t, Mode::Polling) || !WaitForTheCard()) return 1;
  const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE holder = CreateThread(nullptr, 0, HoldTheDriver, held, 0, nullptr);
  if (!Expect(holder != nullptr && WaitForSingleObject(held, 20000) == WAIT_OBJECT_0,
              "no thread holds the driver's lock"))
    return 1;
  return gFailed ? 1 : kExitStatus;
}

// How long the parent waits for a child that its watchdog has ended.
constexpr DWORD kEndedChildWaitMs = 10000;

struct Check {
  const char* name;
  int (*run)();
  DWORD watchdogMs;
  int expectedStatus;
};
const Check kChecks[] = {
    {"discovery", CheckDiscovery, 30000, 0},
    {"registers", CheckRegisters, 30000, 0},
    {"scan", CheckScan, 30000, 0},
    {"stream-polling", [] { return CheckStream(Mode::Polling); }, 60000, 0},
    {"stream-callback", [] { return CheckStream(Mode::Callback); }, 60000, 0},
    {"end-after-start", CheckEndAfterStart, 60000, 0},
    {"unload-polling", [] { return CheckUnloadStreaming(Mode::Polling); }, 60000, 0},
    {"unload-callback", [] { return CheckUnloadStreaming(Mode::Callback); }, 60000, 0},
    {"cycles", [] { return CheckCycles(false); }, 240000, 0},
    {"cycles-stream", [] { return CheckCycles(true); }, 120000, 0},
    {"exit-polling", [] { return CheckExitStreaming(Mode::Polling); }, 60000, kExitStatus},
    {"exit-callback", [] { return CheckExitStreaming(Mode::Callback); }, 60000, kExitStatus},
    {"exit-in-driver", CheckExitInDriver, 60000, kExitStatus},
};

const Check* FindCheck(const wchar_t* name) {
  for (const Check& c : kChecks) {
    wchar_t wide[64] = {};
    MultiByteToWideChar(CP_ACP, 0, c.name, -1, wide, 63);
    if (wcscmp(wide, name) == 0) return &c;
  }
  return nullptr;
}

// --- The parent: machine, registry, children ---------------------------------------------------
bool SetString(HKEY root, const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  const auto bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
  const bool ok = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes) ==
                  ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

bool SeedRegistry() {
  bool ok = SetString(HKEY_LOCAL_MACHINE, kCompanyKey, L"Company", kCompany);
  for (const KnownBoard& k : kBoards) {
    if (*k.name == L'\0') continue;
    wchar_t id[16];
    _snwprintf(id, 16, L"%04X", k.deviceId);
    ok = SetString(HKEY_LOCAL_MACHINE, kCardlistKey, id, k.name) && ok;
  }
  return ok;
}

void ClearRegistry() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCompanyTree);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCompanyKey);
}

// The machine folder in the temporary folder; empty when it cannot be written.
std::wstring WriteMachine() {
  wchar_t temp[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp) == 0) return {};
  std::wstring folder = std::wstring(temp) + L"tarnok-simcards-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring file = folder + L"\\machine.txt";
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  DWORD written = 0;
  const BOOL ok = WriteFile(h, kMachine, static_cast<DWORD>(std::strlen(kMachine)), &written, nullptr);
  CloseHandle(h);
  return ok ? folder : std::wstring();
}

void RemoveMachine(const std::wstring& folder) {
  DeleteFileW((folder + L"\\machine.txt").c_str());
  RemoveDirectoryW(folder.c_str());
}

// The output of a check's child, kept in a file while it runs: shown after the child has
// ended, and shown again at the end of the run when the check did not pass (the last lines
// of a long run are what a log's reader sees first).
class ChildOutput {
 public:
  ChildOutput() {
    wchar_t temp[MAX_PATH], file[MAX_PATH];
    if (GetTempPathW(MAX_PATH, temp) == 0 || GetTempFileNameW(temp, L"tsc", 0, file) == 0)
      return;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) handle_ = nullptr;
  }
  ~ChildOutput() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Where the child writes; the parent's own output when no file could be made.
  HANDLE Handle() const {
    return handle_ != nullptr ? handle_ : GetStdHandle(STD_OUTPUT_HANDLE);
  }

  // What the child wrote (empty when it wrote to the parent's output).
  std::string Text() const {
    std::string text;
    if (handle_ == nullptr ||
        SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
      return text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle_, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    return text;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Runs one check in a child process under its watchdog; true when it passed. What the
// child said, and the verdict, go to `said` as well as to the output.
bool RunChild(const Check& check, std::string& said) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t name[64] = {};
  MultiByteToWideChar(CP_ACP, 0, check.name, -1, name, 63);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --child " + name;
  const ChildOutput output;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output.Handle();
  startup.hStdError = output.Handle();
  PROCESS_INFORMATION process{};
  Say("[ RUN  ] %s", check.name);
  char verdict[256];
  auto judge = [&](const char* format, auto... values) {
    std::snprintf(verdict, sizeof verdict, format, check.name, values...);
  };
  const ULONGLONG started = GetTickCount64();
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    judge("[ FAIL ] %s: CreateProcess failed with %lu", GetLastError());
    Say("%s", verdict);
    said = verdict;
    return false;
  }
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, check.watchdogMs);
  bool passed = false;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, kEndedChildWaitMs);
    judge("[ HANG ] %s: no end within %lu s; ended by the watchdog", check.watchdogMs / 1000);
  } else {
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    const auto ms = static_cast<unsigned long>(GetTickCount64() - started);
    passed = status == static_cast<DWORD>(check.expectedStatus);
    if (passed)
      judge("[  OK  ] %s (%lu ms)", ms);
    else
      judge("[ FAIL ] %s: exit status 0x%lX (%lu), expected %d (%lu ms)", status, status,
            check.expectedStatus, ms);
  }
  CloseHandle(process.hProcess);
  said = output.Text();
  std::fputs(said.c_str(), stdout);
  Say("%s", verdict);
  said += verdict;
  return passed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"--child") == 0) {
    const Check* check = FindCheck(argv[2]);
    if (check == nullptr) return 2;
    // Debugging dialogs of a crash would keep the child alive until the watchdog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(ReportFault);
    const HANDLE reporter = CreateThread(
        nullptr, 0, ReportStepBeforeWatchdog,
        reinterpret_cast<void*>(static_cast<uintptr_t>(check->watchdogMs - 5000)), 0, nullptr);
    if (reporter != nullptr) CloseHandle(reporter);
    const int status = check->run();
    return gFailed ? 1 : status;
  }
  if (argc == 2 && wcscmp(argv[1], L"--list") == 0) {
    for (const Check& c : kChecks) Say("%s", c.name);
    return 0;
  }
  if (argc == 2 && wcscmp(argv[1], L"--total-watchdog") == 0) {
    ULONGLONG ms = 0;
    for (const Check& c : kChecks) ms += c.watchdogMs + kEndedChildWaitMs;
    Say("%llu", (ms + 999) / 1000);
    return 0;
  }

  std::vector<const Check*> chosen;
  for (int i = 1; i < argc; ++i) {
    const Check* check = FindCheck(argv[i]);
    if (check == nullptr) {
      Say("unknown check '%ls' (--list lists them)", argv[i]);
      return 2;
    }
    chosen.push_back(check);
  }
  if (chosen.empty())
    for (const Check& c : kChecks) chosen.push_back(&c);

  const std::wstring machine = WriteMachine();
  if (machine.empty() || !SetEnvironmentVariableW(L"KESTRIN_MACHINE", machine.c_str())) {
    Say("cannot write the machine folder");
    return 2;
  }
  if (!SeedRegistry()) {
    Say("cannot write the board names into HKEY_LOCAL_MACHINE");
    return 2;
  }
  std::vector<std::pair<const Check*, std::string>> failures;
  for (const Check* check : chosen) {
    std::string said;
    if (!RunChild(*check, said)) failures.emplace_back(check, std::move(said));
  }
  ClearRegistry();
  RemoveMachine(machine);
  for (const auto& [check, said] : failures)
    Say("\n==== %s did not pass; what it said ====\n%s", check->name, said.c_str());
  const auto failed = static_cast<int>(failures.size());
  Say("%zu checks, %d passed, %d did not", chosen.size(), static_cast<int>(chosen.size()) - failed,
      failed);
  return failed;
}
