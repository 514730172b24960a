// The built shared library, loaded by name on a simulated machine: start-up runs at load,
// the exports are found under their plain names, and unloading closes what start-up opened.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "Tarnok.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "tarnok_library.h"

using namespace tarnok_test;

namespace {

using InFn8 = uint8_t (*)(uint64_t, uint32_t);
using InFn16 = uint16_t (*)(uint64_t, uint32_t);
using InFn32 = uint32_t (*)(uint64_t, uint32_t);
using OutFn8 = uint32_t (*)(uint64_t, uint32_t, uint8_t);
using OutFn16 = uint32_t (*)(uint64_t, uint32_t, uint16_t);
using OutFn32 = uint32_t (*)(uint64_t, uint32_t, uint32_t);

// Register offset that every test writes or reads back as a scratch value on a board.
constexpr uint32_t kScratch = 0x100;

// The register exports of a load.
struct RegisterExports {
  // Looks up each export by its plain name; an export that is not found leaves its pointer null.
  explicit RegisterExports(const TarnokLibrary& library)
      : In8(library.Function<InFn8>("PIO_In8")),
        In16(library.Function<InFn16>("PIO_In16")),
        In32(library.Function<InFn32>("PIO_In32")),
        Out8(library.Function<OutFn8>("PIO_Out8")),
        Out16(library.Function<OutFn16>("PIO_Out16")),
        Out32(library.Function<OutFn32>("PIO_Out32")) {}

  // True only when all six lookups succeeded, so the tests assert it before calling any of them.
  bool Found() const { return In8 && In16 && In32 && Out8 && Out16 && Out32; }

  InFn8 In8;
  InFn16 In16;
  InFn32 In32;
  OutFn8 Out8;
  OutFn16 Out16;
  OutFn32 Out32;
};

}  // namespace

// The second card is rejected, so two boards are accepted at four handles each, which raises the
// count by 8.
TEST(LoadTest, StartUpAtLoadAndFourHandlesPerBoardClosedAtUnload) {
  InstallCards({Card(0x8258, 7777), Card(0x4242), Card(0xCE50, 8888)});
  // Card 2 becomes board 1, so poking it before the load makes the value visible to board 1's
  // first read.
  ksim::PokeRegister(2, kScratch, 4, 0xAA55AA55);
  const uint32_t before = PlatOpenHandleCount();

  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  const RegisterExports pio(library);
  ASSERT_TRUE(pio.Found());
  EXPECT_EQ(PlatOpenHandleCount(), before + 8) << "two boards accepted";
  // Start-up has already written 0xFCEE to offsets 0x38 and 0x3C of card 0 before any export is
  // called.
  EXPECT_EQ(ksim::PeekRegister(0, 0x38, 2), 0xFCEEu);
  EXPECT_EQ(ksim::PeekRegister(0, 0x3C, 2), 0xFCEEu);

  // Board 1 is the third card: the rejected second one left its slot.
  SetLastError(ERROR_GEN_FAILURE);
  // An invalid read returns this same pattern (see board 2 below), so only the last error, reset
  // from the preset failure to 0, marks this read as a success.
  EXPECT_EQ(pio.In32(1, kScratch), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), 0u) << "a register that holds the failure value";
  // An 8-bit write replaces only the low byte: 0xAA55AA55 becomes 0xAA55AAAB.
  EXPECT_EQ(pio.Out8(1, kScratch, 0xAB), 0u);
  EXPECT_EQ(ksim::PeekRegister(2, kScratch, 4), 0xAA55AAABu);
  EXPECT_EQ(pio.In16(0, 0x38), 0xFCEE);
  // An 8-bit read of 0xFCEE yields its low byte, 0xEE.
  EXPECT_EQ(pio.In8(0, 0x3C), 0xEE);

  SetLastError(0);
  // There are only two boards: the read fails, reporting ERROR_INVALID_INDEX through the last
  // error rather than its return value.
  EXPECT_EQ(pio.In32(2, kScratch), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  // Indices above 32 bits are refused rather than cut down to boards 0 and 1.
  EXPECT_EQ(pio.Out16(0x100000000ull, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(pio.Out32(0x100000001ull, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));

  // The trace is cleared so that any request sent by the unload would show.
  ksim::ClearTrace();
  library.Unload();
  EXPECT_EQ(PlatOpenHandleCount(), before);
  EXPECT_TRUE(ksim::Trace().empty()) << "unloading sends no request";
}

// The installed machine is replaced between loads, and each load scans the machine present at that
// moment.
TEST(LoadTest, EachLoadDiscoversItsOwnMachine) {
  InstallCards({Card(0x0C40)});
  {
    TarnokLibrary library;
    ASSERT_TRUE(library.Loaded());
    const RegisterExports pio(library);
    ASSERT_TRUE(pio.Found());
    EXPECT_EQ(pio.Out32(0, kScratch, 1), 0u);
    EXPECT_EQ(pio.Out32(1, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
  InstallCards({Card(0x0C40), Card(0x0E63)});
  {
    TarnokLibrary library;
    ASSERT_TRUE(library.Loaded());
    const RegisterExports pio(library);
    ASSERT_TRUE(pio.Found());
    EXPECT_EQ(pio.Out32(1, kScratch, 2), 0u);
    // Board 1's write lands on card 1 of the second machine.
    EXPECT_EQ(ksim::PeekRegister(1, kScratch, 4), 2u);
  }
  InstallCards({});
  {
    const uint32_t before = PlatOpenHandleCount();
    TarnokLibrary library;
    ASSERT_TRUE(library.Loaded());
    const RegisterExports pio(library);
    ASSERT_TRUE(pio.Found());
    // With no cards, start-up opens no handles.
    EXPECT_EQ(PlatOpenHandleCount(), before);
    SetLastError(0);
    // A failed 8-bit read returns 0x55 and reports the failure through the last error.
    EXPECT_EQ(pio.In8(0, kScratch), 0x55);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
}

TEST(LoadTest, OnlyTheExportsAreVisible) {
  InstallCards({});
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  // RTLD_NOLOAD only returns a handle if the library is already loaded, so nothing is loaded a
  // second time.
  void* handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // Both plain and mangled forms are checked, so an internal name is hidden whichever way it might
  // have been exported.
  for (const char* internal : {"InitDLL", "_Z7InitDLLv", "_Z18ValidateBoardIndexm", "Dev"})
    EXPECT_EQ(dlsym(handle, internal), nullptr) << internal;
  dlclose(handle);  // the extra reference from RTLD_NOLOAD
}

namespace {
// Atomic because the callback runs on library threads while the test thread reads it.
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
  // Three rounds check that loading again after an unload that stopped running streams still
  // works.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TarnokLibrary library;
    ASSERT_TRUE(library.Loaded());
    const auto stream = library.Function<uint32_t (*)(uint64_t, uint32_t)>("ADC_AcquireStream");
    const auto setCallback =
        library.Function<uint32_t (*)(uint64_t, uint32_t, uint32_t, TPCallbackProc)>(
            "ADC_SetCallback");
    const auto poll = library.Function<uint32_t (*)(uint64_t, uint32_t)>("ADC_PollData");
    // Board 1 streams to the callback, while board 0 has no callback and is drained with
    // ADC_PollData.
    ASSERT_EQ(setCallback(1, 0, TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&CountRows)), 0u);
    gUnloadRows = 0;
    ASSERT_EQ(stream(0, 0), 0u);
    ASSERT_EQ(stream(1, 0), 0u);
    // Both streams are running and delivering data when the unload below begins.
    EXPECT_TRUE(WaitUntil([&] { return gUnloadRows.load() > 0 && poll(0, 0) == 0; }));
    EXPECT_GT(gUnloadRows.load(), 0u);
    EXPECT_EQ(poll(0, 0), 0u);
    library.Unload();
    EXPECT_EQ(PlatOpenHandleCount(), before);
    // After the unload neither card is still scanning and no DMA read is left pending.
    for (size_t c : {0, 1}) {
      EXPECT_FALSE(ksim::Scanning(c, 0));
      EXPECT_EQ(ksim::PendingRequests(c, ksim::IOCTL_DMA_PIONG_READ), 0u);
    }
  }
}
