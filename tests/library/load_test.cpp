// The built shared library, loaded by name on a simulated machine: start-up runs at load,
// the exports are found under their plain names, and unloading closes what start-up opened.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Tarnok.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/device_backend.h"

using namespace tarnok_test;

namespace {

using InFn8 = uint8_t (*)(uint64_t, uint32_t);
using InFn16 = uint16_t (*)(uint64_t, uint32_t);
using InFn32 = uint32_t (*)(uint64_t, uint32_t);
using OutFn8 = uint32_t (*)(uint64_t, uint32_t, uint8_t);
using OutFn16 = uint32_t (*)(uint64_t, uint32_t, uint16_t);
using OutFn32 = uint32_t (*)(uint64_t, uint32_t, uint32_t);

constexpr uint32_t kScratch = 0x100;

// One load of libTarnok.so: dlopen on construction, dlclose (checked) on Unload.
class LoadedLibrary {
 public:
  LoadedLibrary() {
    EXPECT_EQ(dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library is still loaded from before";
    handle_ = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) return;
    In8 = Resolve<InFn8>("PIO_In8");
    In16 = Resolve<InFn16>("PIO_In16");
    In32 = Resolve<InFn32>("PIO_In32");
    Out8 = Resolve<OutFn8>("PIO_Out8");
    Out16 = Resolve<OutFn16>("PIO_Out16");
    Out32 = Resolve<OutFn32>("PIO_Out32");
  }
  ~LoadedLibrary() {
    if (handle_ != nullptr) Unload();
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr && In32 != nullptr && Out32 != nullptr; }
  template <class Fn>
  Fn Function(const char* name) {
    return Resolve<Fn>(name);
  }

  void Unload() {
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(dlclose(handle_), 0) << dlerror();
    handle_ = nullptr;
    void* again = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "dlclose did not unload the library";
    if (again != nullptr) dlclose(again);
  }

  InFn8 In8 = nullptr;
  InFn16 In16 = nullptr;
  InFn32 In32 = nullptr;
  OutFn8 Out8 = nullptr;
  OutFn16 Out16 = nullptr;
  OutFn32 Out32 = nullptr;

 private:
  template <class Fn>
  Fn Resolve(const char* name) {
    void* symbol = dlsym(handle_, name);
    EXPECT_NE(symbol, nullptr) << name << " is not exported";
    return reinterpret_cast<Fn>(symbol);
  }

  void* handle_ = nullptr;
};

}  // namespace

TEST(LoadTest, StartUpAtLoadAndFourHandlesPerBoardClosedAtUnload) {
  InstallCards({Card(0x8258, 7777), Card(0x4242), Card(0xCE50, 8888)});
  ksim::PokeRegister(2, kScratch, 4, 0xAA55AA55);
  const uint32_t before = PlatOpenHandleCount();

  LoadedLibrary library;
  ASSERT_TRUE(library.Loaded());
  EXPECT_EQ(PlatOpenHandleCount(), before + 8) << "two boards accepted";
  EXPECT_EQ(ksim::PeekRegister(0, 0x38, 2), 0xFCEEu);
  EXPECT_EQ(ksim::PeekRegister(0, 0x3C, 2), 0xFCEEu);

  // Board 1 is the third card: the rejected second one left its slot.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_EQ(library.In32(1, kScratch), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), 0u) << "a register that holds the failure value";
  EXPECT_EQ(library.Out8(1, kScratch, 0xAB), 0u);
  EXPECT_EQ(ksim::PeekRegister(2, kScratch, 4), 0xAA55AAABu);
  EXPECT_EQ(library.In16(0, 0x38), 0xFCEE);
  EXPECT_EQ(library.In8(0, 0x3C), 0xEE);

  SetLastError(0);
  EXPECT_EQ(library.In32(2, kScratch), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(library.Out16(0x100000000ull, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(library.Out32(0x100000001ull, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));

  ksim::ClearTrace();
  library.Unload();
  EXPECT_EQ(PlatOpenHandleCount(), before);
  EXPECT_TRUE(ksim::Trace().empty()) << "unloading sends no request";
}

TEST(LoadTest, EachLoadDiscoversItsOwnMachine) {
  InstallCards({Card(0x0C40)});
  {
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    EXPECT_EQ(library.Out32(0, kScratch, 1), 0u);
    EXPECT_EQ(library.Out32(1, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
  InstallCards({Card(0x0C40), Card(0x0E63)});
  {
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    EXPECT_EQ(library.Out32(1, kScratch, 2), 0u);
    EXPECT_EQ(ksim::PeekRegister(1, kScratch, 4), 2u);
  }
  InstallCards({});
  {
    const uint32_t before = PlatOpenHandleCount();
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    EXPECT_EQ(PlatOpenHandleCount(), before);
    SetLastError(0);
    EXPECT_EQ(library.In8(0, kScratch), 0x55);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
}

TEST(LoadTest, OnlyTheExportsAreVisible) {
  InstallCards({});
  LoadedLibrary library;
  ASSERT_TRUE(library.Loaded());
  void* handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  for (const char* internal : {"InitDLL", "_Z7InitDLLv", "_Z18ValidateBoardIndexm", "Dev"})
    EXPECT_EQ(dlsym(handle, internal), nullptr) << internal;
  dlclose(handle);  // the extra reference from RTLD_NOLOAD
}

namespace {
std::atomic<uint64_t> gUnloadRows{0};
void TARNOK_STDCALL CountRows(uint64_t, uint32_t, uint32_t n, uint32_t*) { gUnloadRows += n; }
}  // namespace

// Unloading with a stream running in either mode neither hangs nor leaks: the detach handler
// ends the acquisitions, waits for their threads and closes everything (the process goes on).
TEST(LoadTest, UnloadingWithStreamsRunning) {
  ksim::CardDescription card = Card(0xC0E8);
  card.afLevel = 64;
  InstallCards({card, card});
  for (size_t c : {0, 1}) ksim::PokeRegister(c, 0x10, 4, 100);  // 100 k rows/s
  const uint32_t before = PlatOpenHandleCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    const auto stream = library.Function<uint32_t (*)(uint64_t, uint32_t)>("ADC_AcquireStream");
    const auto setCallback =
        library.Function<uint32_t (*)(uint64_t, uint32_t, uint32_t, TPCallbackProc)>(
            "ADC_SetCallback");
    const auto poll = library.Function<uint32_t (*)(uint64_t, uint32_t)>("ADC_PollData");
    ASSERT_EQ(setCallback(1, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&CountRows)), 0u);
    gUnloadRows = 0;
    ASSERT_EQ(stream(0, 0), 0u);
    ASSERT_EQ(stream(1, 0), 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((gUnloadRows.load() == 0 || poll(0, 0) != 0) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(gUnloadRows.load(), 0u);
    EXPECT_EQ(poll(0, 0), 0u);
    library.Unload();
    EXPECT_EQ(PlatOpenHandleCount(), before);
    for (size_t c : {0, 1}) {
      EXPECT_FALSE(ksim::Scanning(c, 0));
      EXPECT_EQ(ksim::PendingRequests(c, ksim::IOCTL_DMA_PIONG_READ), 0u);
    }
  }
}
