// A program that uses the built libTarnok.so the way real programs end: it loads the library
// with dlopen on a simulated machine of its own, streams, and then ends as its first argument
// says. The life-cycle suite runs it as a child process and checks how the process ended.
//
//   exit-in-callback        the callback calls exit(2) on its first call; main would return 0
//   return-after-end MODE   stream, ADC_AcquireEnd, return 0 from main (library still loaded)
//   return-running MODE     return 3 from main with the stream still running
//   unload-while-ending [hung]  cycles of: the callback calls ADC_AcquireEnd while main
//                           unloads; "hung": the read that the acquisition waits for then
//                           outlives the DMA stop, so that the callback's teardown runs on
//                           for the grace of a hanging read while main unloads
//   exit-while-calling MODE return 0 from main with the stream running while another thread
//                           goes on calling exports; it checks every answer (the board stays
//                           valid to the end) and ends the process with 21 when one is wrong
// MODE is "callback" or "poll". Exit status 0 (or the one named above) means it went as
// planned; 10 and up are the program's own failures.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "Tarnok.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"

namespace {

using StreamFn = uint32_t (*)(uint64_t, uint32_t);
using EndFn = uint32_t (*)(uint64_t, uint32_t);
using SetCallbackFn = uint32_t (*)(uint64_t, uint32_t, uint32_t, TPCallbackProc);
using PollFn = uint32_t (*)(uint64_t, uint32_t);
using GetDeviceIDFn = uint32_t (*)(uint64_t, uint32_t*);
using HighestFn = uint64_t (*)();
using In32Fn = uint32_t (*)(uint64_t, uint32_t);

struct Library {
  void* handle = nullptr;
  StreamFn Stream = nullptr;
  EndFn End = nullptr;
  SetCallbackFn SetCallback = nullptr;
  PollFn Poll = nullptr;
  GetDeviceIDFn GetDeviceID = nullptr;
  HighestFn Highest = nullptr;
  In32Fn In32 = nullptr;
};

[[noreturn]] void Fail(int status, const char* what) {
  std::fprintf(stderr, "lifecycle child: %s\n", what);
  std::fflush(stderr);
  std::_Exit(status);
}

template <class Fn>
Fn Resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) Fail(11, name);
  return reinterpret_cast<Fn>(symbol);
}

Library Load() {
  Library lib;
  lib.handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) Fail(10, dlerror());
  lib.Stream = Resolve<StreamFn>(lib.handle, "ADC_AcquireStream");
  lib.End = Resolve<EndFn>(lib.handle, "ADC_AcquireEnd");
  lib.SetCallback = Resolve<SetCallbackFn>(lib.handle, "ADC_SetCallback");
  lib.Poll = Resolve<PollFn>(lib.handle, "ADC_PollData");
  lib.GetDeviceID = Resolve<GetDeviceIDFn>(lib.handle, "BRD_GetDeviceID");
  lib.Highest = Resolve<HighestFn>(lib.handle, "BRD_GetHighestBoardIndex");
  lib.In32 = Resolve<In32Fn>(lib.handle, "PIO_In32");
  return lib;
}

template <class F>
void WaitUntil(F f, const char* what) {
  if (!tarnok_test::WaitUntil(f)) Fail(12, what);
}

std::atomic<uint64_t> gCalls{0};
std::atomic<EndFn> gEnd{nullptr};
std::atomic<uint64_t> gEndOnCall{2};
std::atomic<bool> gEnding{false};
std::atomic<bool> gEnded{false};

void TARNOK_STDCALL CountCalls(uint64_t, uint32_t, uint32_t, uint32_t*) { ++gCalls; }

void TARNOK_STDCALL ExitFromCallback(uint64_t, uint32_t, uint32_t, uint32_t*) { std::exit(2); }

// Ends its own acquisition on call gEndOnCall, once.
void TARNOK_STDCALL EndFromCallback(uint64_t iBoard, uint32_t iSequencer, uint32_t, uint32_t*) {
  if (++gCalls != gEndOnCall) return;
  gEnding = true;
  gEnd.load()(iBoard, iSequencer);
  gEnded = true;
}

// Calls exports without end, and checks what they answer: the board table stays as it was
// built for as long as the process runs, while its exit ends the acquisition and closes the
// handles (after which a register read fails and the polling finds no acquisition).
std::atomic<uint64_t> gProbeCalls{0};
void CallWithoutEnd(const Library& lib) {
  for (;;) {
    uint32_t id = 0;
    if (lib.Highest() != 0) Fail(21, "the board table went while the process was ending");
    if (lib.GetDeviceID(0, &id) != 0 || id != 0xC0E8)
      Fail(21, "the board went while the process was ending");
    const uint32_t poll = lib.Poll(0, 0);
    if (poll != 0 && poll != 38 && poll != 21 && poll != 1427)
      Fail(22, "ADC_PollData answered wrongly");
    lib.In32(0, 0x68);
    ++gProbeCalls;
  }
}

// One card that acquires, at 10 k rows/s in chunks of 128 rows.
void InstallMachine() {
  ksim::CardDescription card;
  card.deviceId = 0xC0E8;
  card.afLevel = 64;
  ksim::MachineDescription machine;
  machine.cards = {card};
  ksim::InstallMachine(machine);
  ksim::PokeRegister(0, 0x10, 4, 1000);  // divisor of the 10 MHz base clock
}

// Starts a stream in the mode named, and waits until it has delivered.
void StartStream(const Library& lib, const char* mode, TPCallbackProc callback) {
  const bool bCallback = std::strcmp(mode, "callback") == 0;
  if (!bCallback && std::strcmp(mode, "poll") != 0) Fail(13, "mode is callback or poll");
  if (lib.SetCallback(0, 0, bCallback ? TARNOK_CT_RAW : TARNOK_CT_NONE,
                      bCallback ? callback : nullptr) != 0)
    Fail(14, "ADC_SetCallback");
  if (lib.Stream(0, 0) != 0) Fail(15, "ADC_AcquireStream");
  if (bCallback)
    WaitUntil([] { return gCalls.load() > 0; }, "no callback");
  else
    WaitUntil([&] { return lib.Poll(0, 0) == 0; }, "no data");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 9;
  const char* scenario = argv[1];
  const char* mode = argc > 2 ? argv[2] : "callback";
  InstallMachine();

  if (std::strcmp(scenario, "exit-in-callback") == 0) {
    const Library lib = Load();
    if (lib.SetCallback(0, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&ExitFromCallback)) !=
        0)
      Fail(14, "ADC_SetCallback");
    if (lib.Stream(0, 0) != 0) Fail(15, "ADC_AcquireStream");
    // The callback ends the process; if it does not, main's return says so.
    std::this_thread::sleep_for(tarnok_test::kHangGuard);
    return 0;
  }
  if (std::strcmp(scenario, "return-after-end") == 0) {
    const Library lib = Load();
    StartStream(lib, mode, reinterpret_cast<TPCallbackProc>(&CountCalls));
    if (lib.End(0, 0) != 0) Fail(16, "ADC_AcquireEnd");
    return 0;
  }
  if (std::strcmp(scenario, "return-running") == 0) {
    const Library lib = Load();
    StartStream(lib, mode, reinterpret_cast<TPCallbackProc>(&CountCalls));
    return 3;
  }
  if (std::strcmp(scenario, "exit-while-calling") == 0) {
    static const Library lib = Load();
    StartStream(lib, mode, reinterpret_cast<TPCallbackProc>(&CountCalls));
    std::thread(CallWithoutEnd, std::cref(lib)).detach();
    WaitUntil([] { return gProbeCalls.load() > 1000; }, "the other thread does not call");
    return 0;
  }
  if (std::strcmp(scenario, "unload-while-ending") == 0) {
    const bool bHung = argc > 2 && std::strcmp(argv[2], "hung") == 0;
    // The second read hangs: the first chunk is the only one, and its call ends.
    gEndOnCall = bHung ? 1 : 2;
    for (int cycle = 0; cycle < (bHung ? 3 : 20); ++cycle) {
      gCalls = 0;
      gEnding = false;
      gEnded = false;
      if (bHung)
        ksim::FailRequest(0, {.code = ksim::IOCTL_DMA_PIONG_READ, .times = 1, .hang = true,
                              .after = 1, .hangPastStop = true});
      Library lib = Load();
      gEnd = lib.End;
      StartStream(lib, "callback", reinterpret_cast<TPCallbackProc>(&EndFromCallback));
      WaitUntil([] { return gEnding.load(); }, "the callback did not end the acquisition");
      if (dlclose(lib.handle) != 0) Fail(17, dlerror());
      void* again = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
      if (again != nullptr) Fail(18, "dlclose did not unload the library");
      // Unloading ended every teardown: nothing of the acquisition goes on.
      if (ksim::Scanning(0, 0)) Fail(19, "the card still scans after unloading");
      if (ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ) != 0)
        Fail(20, "reads still pending after unloading");
      if (!gEnded) Fail(21, "the callback's ADC_AcquireEnd still runs after unloading");
    }
    return 0;
  }
  return 9;
}
