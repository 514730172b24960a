// The exported interface of the built library, loaded by name: every listed function under
// its three names, the name and the underscore name one entry point, the twin an entry of
// its own that reaches the same behaviour.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "Tarnok.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/win32.h"
#include "tarnok_library.h"

using namespace tarnok_test;

namespace {

// The read and write scenarios use this register so they touch none of the acquisition, DAC or
// reset registers.
constexpr uint32_t kScratch = 0x100;  // a plain register of the simulated card
// Board 1 with high bits set: a twin that lost the upper half of iBoard would reach board 1.
constexpr uint64_t kHighBoard = 0x100000001;
// The result every scenario expects for kHighBoard.
constexpr uint32_t kInvalidIndex = ERROR_INVALID_INDEX;
// The BRD_GetName scenarios expect the name stored under the device ID in four hex digits, for
// example "0C40" for board 0.
constexpr char16_t kCardList[] = u"Software\\Zebrow Instruments\\Cardlist";

// Board 0 has the 16-bit register map (a one-byte reset), board 1 the 32-bit one.
void InstallNamedCards() {
  // 0xC0E8 is a ZR row of the device-ID table, so board 1 uses the Zulen register map and 32-bit
  // immediate mode.
  ksim::CardDescription zulen = Card(0xC0E8);
  zulen.barBase[2] = 0xE000;  // what PIO_QueryBARBase finds
  InstallCards({Card(0x0C40), zulen});
  // Written before any TarnokLibrary is constructed, so the names are in place when the library
  // loads.
  ksim::SetRegistryString(u"Software\\Zebrow", u"Company", u"Zebrow Instruments");
  ksim::SetRegistryString(kCardList, u"0C40", u"Ruvo-16");
  ksim::SetRegistryString(kCardList, u"C0E8", u"Zulen-32");
}

// The two conventions are called from functions of their own: GCC (12, i386) merges two
// calls in one function that differ only in their calling convention into one call with
// the C convention, which corrupts the stack after a stdcall callee.
template <class R, class... A>
__attribute__((noipa)) R CallCdecl(void* fn, A... args) {
  // The template arguments must match the export's real parameter list, for example uint64_t for
  // iBoard. For that reason every scenario spells out the full type list on its calls.
  return reinterpret_cast<R(TARNOK_CDECL*)(A...)>(fn)(args...);
}
template <class R, class... A>
__attribute__((noipa)) R CallStdcall(void* fn, A... args) {
  // The same cast with stdcall, where the callee removes its own arguments from the stack.
  return reinterpret_cast<R(TARNOK_STDCALL*)(A...)>(fn)(args...);
}

// One exported name: called with the C convention, or as a twin with stdcall.
struct Callee {
  void* fn;
  // Set for the "VB" names, which are called with stdcall. The plain and underscore names are
  // called with the C convention.
  bool twin;

  template <class R, class... A>
  R Call(A... args) const {
    if (twin) return CallStdcall<R, A...>(fn, args...);
    return CallCdecl<R, A...>(fn, args...);
  }
};

// The single register write that the last call sent.
SentPortOp OnlyWrite() {
  const std::vector<ksim::TraceEntry> sent = TraceOf(0);
  EXPECT_EQ(sent.size(), 1u);
  // Returns a zeroed op when the single request is missing or is not a PORT_OUT, so the caller's
  // field checks fail as well.
  if (sent.size() != 1 || sent[0].code != ksim::IOCTL_PORT_OUT) return {};
  return DecodePortOp(sent[0].input);
}

// A raw callback that does nothing.
void TARNOK_STDCALL IgnoreRows(uint64_t, uint32_t, uint32_t, uint32_t*) {}

using Scenario = std::function<void(const Callee&)>;

// Another export of the loaded library, under its plain name.
template <class Fn>
Fn Export(const char* name) {
  // RTLD_NOLOAD finds the library that TarnokLibrary already loaded and does not load a second
  // copy. The dlclose drops only the reference this dlopen added. Helpers use Export so that setup
  // calls go through the plain name whichever name is under test.
  void* handle = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  if (handle != nullptr) dlclose(handle);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<Fn>(symbol);
}

using SeqFn = uint32_t (*)(uint64_t, uint32_t);
constexpr uint32_t kNotReady = ERROR_NOT_READY, kBusy = ERROR_BUSY, kEOF = ERROR_HANDLE_EOF;
constexpr uint32_t kChunkRows = 512;  // the card's almost-full level 256

// Board 1 acquires at 100 k rows/s: a block of one row, waited for until it can be read.
void BlockOfOneChunk() {
  // Sets sequencer 0's divisor register to 100. As ADC_GetRate shows (4000 reads as 2500 Hz), rate
  // = 10'000'000 / divisor, so 100 gives 100'000 rows/s.
  ksim::PokeRegister(1, 0x10, 4, 100);
  ASSERT_EQ((Export<uint32_t (*)(uint64_t, uint32_t, uint32_t)>("ADC_AcquireBlock")(1, 0, 1)), 0u);
  const auto poll = Export<SeqFn>("ADC_PollData");
  // Polls until ADC_PollData returns 0, that is, until the chunk can be read.
  ASSERT_TRUE(WaitUntil([&] { return poll(1, 0) == 0; }));
}
// Each scenario that starts an acquisition ends it here, leaving board 1 idle for the next name
// and the next scenario.
void EndAcquisition() { EXPECT_EQ(Export<SeqFn>("ADC_AcquireEnd")(1, 0), 0u); }

// The three data exports on one chunk: the form's rows, then 38 with the count.
template <class T>
Scenario DataRows(bool raw) {
  // got is preset to 7 so that a call with n = 0 can be seen to leave it untouched. One row extra
  // is allocated so that a read of kChunkRows rows fits.
  return [raw](const Callee& f) {
    std::vector<T> data(kChunkRows + 1);
    std::vector<uint16_t> status(kChunkRows + 1), stamps(kChunkRows + 1);
    uint32_t got = 7;
    // The raw form takes only the data array. The V and Counts forms also fill status and stamp
    // arrays.
    const auto get = [&](uint64_t iBoard, uint32_t n) {
      if (raw)
        return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t*, T*>(iBoard, 0, n, &got,
                                                                            data.data());
      return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t*, T*, uint16_t*, uint16_t*>(
          iBoard, 0, n, &got, data.data(), status.data(), stamps.data());
    };
    EXPECT_EQ(get(1, 0), 0u);
    EXPECT_EQ(got, 7u);
    // Before any acquisition, asking for one row gives ERROR_NOT_READY and sets got to 0.
    EXPECT_EQ(get(1, 1), kNotReady);
    EXPECT_EQ(got, 0u);
    BlockOfOneChunk();
    EXPECT_EQ(get(1, 2), 0u);
    EXPECT_EQ(got, 2u);
    // The chunk holds 512 rows and 2 were already taken, so 510 arrive and EOF marks the end of
    // the chunk.
    EXPECT_EQ(get(1, kChunkRows), kEOF);
    EXPECT_EQ(got, kChunkRows - 2);
    EndAcquisition();
    EXPECT_EQ(get(kHighBoard, 1), kInvalidIndex);
  };
}

// Both sequencers of both boards single-ended, not running.
void SingleEndedInputs() {
  // Writes 0x800 to the config words of both sequencers on both boards. As ADC_SetDifferential
  // shows, that bit marks a sequencer single-ended.
  for (size_t card : {0u, 1u})
    for (uint32_t offset : {0x38u, 0x3Cu}) ksim::PokeRegister(card, offset, 4, 0x800);
}

// A read of a register of board 1, by any of the three PIO_In widths: the value cut to the
// width; a bad board gives the failure value of the width and its last error.
template <class T>
Scenario SingleRead() {
  // The value is cut to the width: 0xBB for 8 bits, 0xAABB for 16 bits. A bad board returns
  // 0xAA55AA55 cut the same way. The last error is cleared first, so the check proves that the
  // call set ERROR_INVALID_INDEX.
  return [](const Callee& f) {
    const auto in = [&f](uint64_t iBoard) {
      return f.Call<T, uint64_t, uint32_t>(iBoard, kScratch);
    };
    ksim::PokeRegister(1, kScratch, 4, 0x8899AABB);
    EXPECT_EQ(in(1), static_cast<T>(0x8899AABB));
    SetLastError(0);
    EXPECT_EQ(in(kHighBoard), static_cast<T>(0xAA55AA55));
    EXPECT_EQ(GetLastError(), kInvalidIndex);
  };
}

// A write to a register of board 1, by any of the three PIO_Out widths: one request of the
// width with the value zero-extended.
template <class T>
Scenario SingleWrite() {
  // The register is zeroed first, so a 4-byte read-back shows only what this write stored. For
  // example, the 8-bit form sends Size 1 and Data32 0x98, and the register then reads 0x00000098.
  return [](const Callee& f) {
    const auto out = [&f](uint64_t iBoard, T Data) {
      return f.Call<uint32_t, uint64_t, uint32_t, T>(iBoard, kScratch, Data);
    };
    const auto value = static_cast<T>(0xFEDCBA98);
    ksim::PokeRegister(1, kScratch, 4, 0);
    ksim::ClearTrace();
    EXPECT_EQ(out(1, value), 0u);
    const SentPortOp op = OnlyWrite();
    EXPECT_EQ(op.Addr, kScratch);
    EXPECT_EQ(op.Size, sizeof(T));
    EXPECT_EQ(op.Data32, uint32_t{value});
    EXPECT_EQ(ksim::PeekRegister(1, kScratch, 4), uint32_t{value});
    EXPECT_EQ(out(kHighBoard, 1), kInvalidIndex);
  };
}

// Two reads of a register of board 1 in one request, by any of the three PIO_INS widths.
template <class T>
Scenario RepeatedReads() {
  return [](const Callee& f) {
    const auto ins = [&f](uint64_t iBoard, T* pData) {
      return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, T*>(iBoard, kScratch, 2, pData);
    };
    ksim::PokeRegister(1, kScratch, 4, 0x8899AABB);
    ksim::ClearTrace();
    // values[2] stays 1, showing that a count of 2 fills exactly two elements.
    T values[3] = {1, 1, 1};
    EXPECT_EQ(ins(1, values), 0u);
    EXPECT_EQ(values[0], static_cast<T>(0x8899AABB));
    EXPECT_EQ(values[1], static_cast<T>(0x8899AABB));
    EXPECT_EQ(values[2], 1u);
    const std::vector<ksim::TraceEntry> sent = TraceOf(ksim::IOCTL_PIO_INSTR);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].card, 1u);
    // The reply length is 2 × sizeof(T), so both reads come back in one request.
    EXPECT_EQ(sent[0].outputLength, 2 * sizeof(T));
    EXPECT_EQ(DecodePortOp(sent[0].input).Size, sizeof(T));
    EXPECT_EQ(ins(kHighBoard, values), kInvalidIndex);
  };
}

// Two writes to a register of board 1 in one request, by any of the three PIO_OUTS widths.
template <class T>
Scenario RepeatedWrites() {
  return [](const Callee& f) {
    const auto outs = [&f](uint64_t iBoard, const T* pData) {
      return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, const T*>(iBoard, kScratch, 2, pData);
    };
    ksim::PokeRegister(1, kScratch, 4, 0);
    ksim::ClearTrace();
    // Two values into one register: the later write wins. For the 16-bit form the register ends as
    // 0xC3D4.
    const T values[2] = {static_cast<T>(0x11223344), static_cast<T>(0xA1B2C3D4)};
    EXPECT_EQ(outs(1, values), 0u);
    EXPECT_EQ(ksim::PeekRegister(1, kScratch, sizeof(T)), values[1]);
    const std::vector<ksim::TraceEntry> sent = TraceOf(ksim::IOCTL_PIO_OUTSTR);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].card, 1u);
    EXPECT_EQ(sent[0].outputLength, 2 * sizeof(T));
    EXPECT_EQ(outs(kHighBoard, values), kInvalidIndex);
  };
}

// Sends one DMA control byte to a card on a handle of the test's own.
void DmaControl(size_t card, uint8_t control) {
  // Opens a separate handle to the card's path, sends one control byte and closes the handle. The
  // DMA scenarios therefore start and stop transfers without depending on PIO_DMAPiongControl.
  const std::u16string path = ksim::CardPath(card);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(h, ksim::IOCTL_DMA_PIONG_CONTROL, &control, 1, nullptr, 0, &bytes,
                              nullptr));
  CloseHandle(h);
}

// A DMA read of two rows on board 1 while the transfer runs and the rows wait, on channel 0
// when Channel is set.
template <bool Channel>
Scenario DmaReads() {
  // Reads 8 bytes, two uint32 rows. rows[2] is preset to 7 to show that nothing is written past
  // them.
  return [](const Callee& f) {
    const auto read = [&f](uint64_t iBoard, uint32_t DMAChannel, uint32_t* rows,
                           OVERLAPPED* pOverlap) {
      auto* pData = reinterpret_cast<uint8_t*>(rows);
      if constexpr (Channel)
        return f.Call<uint32_t, uint64_t, uint32_t, uint8_t*, uint32_t, OVERLAPPED*>(
            iBoard, DMAChannel, pData, 8, pOverlap);
      else
        return f.Call<uint32_t, uint64_t, uint8_t*, uint32_t, OVERLAPPED*>(iBoard, pData, 8,
                                                                           pOverlap);
    };
    // Only the two rows fed here: an acquisition of an earlier scenario may have left rows.
    Export<uint32_t (*)(uint64_t, uint32_t, uint32_t)>("PIO_Out32")(1, 0x30, 0);
    // The rows are fed only after the transfer has started, so the read finds them waiting.
    DmaControl(1, ksim::kDmaStart);
    ksim::FeedRows(1, 0, {0xA1, 0xB2});
    uint32_t rows[3] = {0, 0, 7};
    OVERLAPPED overlapped{};
    EXPECT_EQ(read(1, 0, rows, &overlapped), 0u) << "the rows were waiting";
    EXPECT_EQ(rows[0], 0xA1u);
    EXPECT_EQ(rows[1], 0xB2u);
    EXPECT_EQ(rows[2], 7u);
    if constexpr (Channel) {
      // The channel form refuses channel 1 with ERROR_INVALID_PARAMETER.
      EXPECT_EQ(read(1, 1, rows, &overlapped), static_cast<uint32_t>(ERROR_INVALID_PARAMETER))
          << "the card has channel 0 only";
    }
    // A null OVERLAPPED is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(read(1, 0, rows, nullptr), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(read(kHighBoard, 0, rows, &overlapped), kInvalidIndex);
    DmaControl(1, ksim::kDmaStop);
  };
}

// What each function does on the machine of InstallNamedCards, whichever name calls it.
const std::map<std::string, Scenario>& Scenarios() {
  // Keyed by the plain export name. EachNameReachesTheSameBehaviour runs each scenario three times
  // on one library load, so every scenario must leave the machine as it found it (acquisitions
  // ended, DMA stopped).
  static const std::map<std::string, Scenario> scenarios = {
      {"BRD_GetHighestBoardIndex",
       [](const Callee& f) { EXPECT_EQ(f.Call<uint64_t>(), 1u); }},
      {"BRD_GetNameA",
       [](const Callee& f) {
         // The buffer is 12 bytes filled with '#', but only 10 are offered. len is 8 characters.
         // The expected bytes from index 8 on are still '#'.
         char buf[12];
         std::memset(buf, '#', sizeof buf);
         uint32_t len = 0;
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, char*, uint32_t*>(1, 10, buf, &len)), 0u);
         EXPECT_EQ(len, 8u);
         EXPECT_EQ(std::string(buf, sizeof buf), "Zulen-32####");
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, char*, uint32_t*>(kHighBoard, 10, buf,
                                                                          &len)),
                   kInvalidIndex);
       }},
      {"BRD_GetNameW",
       [](const Callee& f) {
         // The wide form with capacity 8: len is 7 characters, followed by one zero. The two '#'
         // past the capacity stay untouched.
         std::u16string buf(10, u'#');
         uint32_t len = 0;
         using W = TWideChar*;
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, W, uint32_t*>(0, 8, buf.data(), &len)),
                   0u);
         EXPECT_EQ(len, 7u);
         EXPECT_TRUE(buf == std::u16string(u"Ruvo-16\0##", 10));
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, W, uint32_t*>(kHighBoard, 8, buf.data(),
                                                                       &len)),
                   kInvalidIndex);
       }},
      {"BRD_GetSerialNumber",
       [](const Callee& f) {
         // sn is preset to all ones. The call returns ERROR_NOT_SUPPORTED and still sets sn to 0.
         uint64_t sn = ~uint64_t{0};
         EXPECT_EQ((f.Call<uint32_t, uint64_t, TPSerialNumber>(1, &sn)),
                   static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
         EXPECT_EQ(sn, 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, TPSerialNumber>(kHighBoard, &sn)), kInvalidIndex);
       }},
      {"BRD_Reset",
       [](const Callee& f) {
         // Board 0's reset is a one-byte write of 0xFF to offset 0. Board 1's reset is a 4-byte
         // write of 1.
         ksim::ClearTrace();
         EXPECT_EQ(f.Call<uint32_t>(uint64_t{0}), 0u);
         SentPortOp op = OnlyWrite();
         EXPECT_EQ(op.Addr, 0u);
         EXPECT_EQ(op.Size, 1u);
         EXPECT_EQ(op.Data32, 0xFFu);
         ksim::ClearTrace();
         EXPECT_EQ(f.Call<uint32_t>(uint64_t{1}), 0u);
         op = OnlyWrite();
         EXPECT_EQ(op.Size, 4u);
         EXPECT_EQ(op.Data32, 1u);
         EXPECT_EQ(f.Call<uint32_t>(kHighBoard), kInvalidIndex);
       }},
      {"BRD_GetDeviceID",
       [](const Callee& f) {
         uint32_t id = 0;
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t*>(1, &id)), 0u);
         EXPECT_EQ(id, 0xC0E8u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t*>(0, &id)), 0u);
         EXPECT_EQ(id, 0x0C40u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t*>(kHighBoard, &id)), kInvalidIndex);
       }},
      // Board 1 carries an LTC2664: one command word to the DAC register per output.
      {"DAC_SetRange1",
       [](const Callee& f) {
         // "U010" sets span 1 with one write to offset 4. The word 0x00620001 holds channel 2 in
         // bits 16–19 and the span in the low bits. "I420" is refused with
         // ERROR_INVALID_PARAMETER, and output 4 lies past the board's four outputs.
         const auto set = [&f](uint64_t iBoard, uint32_t Ch, uint32_t Range) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t>(iBoard, Ch, Range);
         };
         ksim::ClearTrace();
         EXPECT_EQ(set(1, 2, 0x30313055 /* "U010" */), 0u);
         const SentPortOp op = OnlyWrite();
         EXPECT_EQ(op.Addr, 4u);
         EXPECT_EQ(op.Data32, 0x00620001u);
         EXPECT_EQ(ksim::DacOutput(1, 2)->span, 1u);
         EXPECT_EQ(set(1, 2, 0x30323449 /* "I420" */),
                   static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
         EXPECT_EQ(set(1, 4, 0), kInvalidIndex);
         EXPECT_EQ(set(kHighBoard, 0, 0), kInvalidIndex);
       }},
      {"DAC_SetRangeAll",
       [](const Callee& f) {
         // One PORT_OUT per output, each output taking the span at its index. A null array with a
         // count of 1 gives ERROR_INVALID_ADDRESS.
         const auto set = [&f](uint64_t iBoard, uint32_t RangeCt, const uint32_t* pRange) {
           return f.Call<uint32_t, uint64_t, uint32_t, const uint32_t*>(iBoard, RangeCt, pRange);
         };
         const uint32_t ranges[] = {0, 1, 2, 3};
         ksim::ClearTrace();
         EXPECT_EQ(set(1, 4, ranges), 0u);
         EXPECT_EQ(TraceOf(ksim::IOCTL_PORT_OUT).size(), 4u);
         for (uint32_t output = 0; output < 4; ++output)
           EXPECT_EQ(ksim::DacOutput(1, output)->span, ranges[output]);
         EXPECT_EQ(set(1, 1, nullptr), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
         EXPECT_EQ(set(kHighBoard, 4, ranges), kInvalidIndex);
       }},
      {"DAC_OutputCounts",
       [](const Callee& f) {
         // 0x1234 to output 3 is sent as 0x00331234: the counts in the low 16 bits and the channel
         // in bits 16–19.
         const auto out = [&f](uint64_t iBoard, uint32_t Ch, uint64_t Counts) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint64_t>(iBoard, Ch, Counts);
         };
         ksim::ClearTrace();
         EXPECT_EQ(out(1, 3, 0x1234), 0u);
         EXPECT_EQ(OnlyWrite().Data32, 0x00331234u);
         // The upper half of Counts arrives: the low half alone would be a valid code.
         EXPECT_EQ(out(1, 3, 0x100000000), static_cast<uint32_t>(ERROR_INVALID_DATA));
         EXPECT_EQ(out(kHighBoard, 3, 0), kInvalidIndex);
       }},
      {"DAC_OutputV",
       [](const Callee& f) {
         // 2.5 V in −10 to +10 V gives (2.5 + 10) / 20 × 65536 = 40960 = 0xA000. At 10.0 V the
         // same formula gives 65536, which does not fit in 16 bits, so the call returns
         // ERROR_INVALID_DATA.
         const auto out = [&f](uint64_t iBoard, uint32_t Ch, double V) {
           return f.Call<uint32_t, uint64_t, uint32_t, double>(iBoard, Ch, V);
         };
         ksim::ClearTrace();
         EXPECT_EQ(out(1, 3, 2.5), 0u);  // output 3 is at -10 to +10 V
         EXPECT_EQ(OnlyWrite().Data32, 0x0033A000u);
         EXPECT_EQ(ksim::DacOutput(1, 3)->value, 2.5);
         EXPECT_EQ(out(1, 3, 10.0), static_cast<uint32_t>(ERROR_INVALID_DATA));
         EXPECT_EQ(out(kHighBoard, 3, 0.0), kInvalidIndex);
       }},
      {"ADC_SetRange1",
       [](const Callee& f) {
         // Sequencer 1's ranges are at 0x1C, one nibble per channel. Channel 2 is the nibble at
         // bits 8–11, so 0x76543210 becomes 0x76543710. Code 6 is refused with
         // ERROR_INVALID_PARAMETER.
         const auto set = [&f](uint64_t iBoard, uint32_t s, uint32_t ch, uint32_t range) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t>(iBoard, s, ch, range);
         };
         ksim::PokeRegister(1, 0x1C, 4, 0x76543210);
         EXPECT_EQ(set(1, 1, 2, 0x3031E142), 0u);  // +-10 V: code 7
         EXPECT_EQ(ksim::PeekRegister(1, 0x1C, 4), 0x76543710u);
         EXPECT_EQ(set(1, 0, 0, 6), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
         EXPECT_EQ(set(kHighBoard, 0, 0, 1), kInvalidIndex);
       }},
      {"ADC_SetRangeAll",
       [](const Callee& f) {
         const auto set = [&f](uint64_t iBoard, uint32_t s, uint32_t n, const uint32_t* codes) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, const uint32_t*>(iBoard, s, n,
                                                                                codes);
         };
         // On board 0, sequencer 0's register 0x18 goes from 0x76543210 to 0x55555511. Channel 0
         // gets 1. Channel 1, given 0xFFFFFFFF, ends as 1. Channel 2 gets 5, and channels 3 to 7,
         // beyond n = 3, also end as 5.
         const uint32_t codes[] = {1, 0xFFFFFFFF, 5};
         ksim::PokeRegister(0, 0x18, 4, 0x76543210);
         EXPECT_EQ(set(0, 0, 3, codes), 0u);
         EXPECT_EQ(ksim::PeekRegister(0, 0x18, 4), 0x55555511u);
         EXPECT_EQ(set(0, 0, 1, nullptr), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
         EXPECT_EQ(set(kHighBoard, 0, 3, codes), kInvalidIndex);
       }},
      {"ADC_SetRate",
       [](const Callee& f) {
         // 1000 Hz gives divisor 10'000'000 / 1000 = 10000 at 0x14, sequencer 1's register. 2e7 Hz
         // would need a divisor of 0.5, so the call returns ERROR_INVALID_DATA.
         const auto set = [&f](uint64_t iBoard, uint32_t s, double hz) {
           return f.Call<uint32_t, uint64_t, uint32_t, double>(iBoard, s, hz);
         };
         EXPECT_EQ(set(1, 1, 1000.0), 0u);
         EXPECT_EQ(ksim::PeekRegister(1, 0x14, 4), 10000u);
         EXPECT_EQ(set(1, 1, 2e7), static_cast<uint32_t>(ERROR_INVALID_DATA));
         EXPECT_EQ(set(kHighBoard, 0, 1000.0), kInvalidIndex);
       }},
      {"ADC_GetRate",
       [](const Callee& f) {
         // Divisor 4000 gives 10'000'000 / 4000 = 2500 Hz.
         const auto get = [&f](uint64_t iBoard, uint32_t s, double* hz) {
           return f.Call<uint32_t, uint64_t, uint32_t, double*>(iBoard, s, hz);
         };
         ksim::PokeRegister(1, 0x10, 4, 4000);
         double hz = -1;
         EXPECT_EQ(get(1, 0, &hz), 0u);
         EXPECT_EQ(hz, 2500.0);
         EXPECT_EQ(get(1, 0, nullptr), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
         EXPECT_EQ(get(kHighBoard, 0, &hz), kInvalidIndex);
       }},
      {"ADC_SetChannelCount",
       [](const Callee& f) {
         // Three channels turn 0x800 into 0x22800, so 0x2 lands in the nibbles at bits 12 and 16.
         // A count of 9 is refused with ERROR_INVALID_INDEX.
         const auto set = [&f](uint64_t iBoard, uint32_t s, uint32_t n) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t>(iBoard, s, n);
         };
         ksim::PokeRegister(1, 0x3C, 4, 0x800);  // single-ended
         EXPECT_EQ(set(1, 1, 3), 0u);
         EXPECT_EQ(ksim::PeekRegister(1, 0x3C, 4), 0x22800u);
         EXPECT_EQ(set(1, 1, 9), kInvalidIndex);
         EXPECT_EQ(set(kHighBoard, 0, 1), kInvalidIndex);
       }},
      {"ADC_SetDifferential",
       [](const Callee& f) {
         // b = 0 sets bit 0x800 in 0x38. b = 0x100 clears that bit in 0x3C and leaves the rest, so
         // 0xFFFF becomes 0xF7FF.
         const auto set = [&f](uint64_t iBoard, uint32_t b) {
           return f.Call<uint32_t, uint64_t, uint32_t>(iBoard, b);
         };
         ksim::PokeRegister(0, 0x38, 4, 0);
         ksim::PokeRegister(0, 0x3C, 4, 0xFFFF);
         EXPECT_EQ(set(0, 0), 0u);
         EXPECT_EQ(ksim::PeekRegister(0, 0x38, 4), 0x800u);
         EXPECT_EQ(set(0, 0x100), 0u);
         EXPECT_EQ(ksim::PeekRegister(0, 0x3C, 4), 0xF7FFu);
         EXPECT_EQ(set(kHighBoard, 1), kInvalidIndex);
       }},
      {"ADC_ConfigureAcquire",
       [](const Callee& f) {
         // The call returns ERROR_NOT_SUPPORTED even for a bad board index and an unused
         // sequencer.
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, uint32_t, uint32_t>(kHighBoard, 9, 1, 2)),
                   static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
       }},
      {"ADC_AcquireBlock",
       [](const Callee& f) {
         // A block of 0 rows succeeds even on a bad board. Board 0 is refused with
         // ERROR_BAD_DEV_TYPE. A second start while the first block runs gives ERROR_BUSY.
         const auto block = [&f](uint64_t iBoard, uint32_t s, uint32_t n) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t>(iBoard, s, n);
         };
         EXPECT_EQ(block(kHighBoard, 0, 0), 0u);
         EXPECT_EQ(block(0, 0, 5), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
         EXPECT_EQ(block(kHighBoard, 0, 5), kInvalidIndex);
         ksim::PokeRegister(1, 0x10, 4, 100);
         EXPECT_EQ(block(1, 0, 5), 0u);
         EXPECT_EQ(block(1, 0, 5), kBusy);
         EndAcquisition();
       }},
      {"ADC_AcquireStream",
       [](const Callee& f) {
         // A second start while the stream runs gives ERROR_BUSY. Sequencer 1 is refused with
         // ERROR_INVALID_INDEX.
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kBusy);
         EndAcquisition();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 1)), kInvalidIndex);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      {"ADC_AcquireEnd",
       [](const Callee& f) {
         // Ending with nothing running gives ERROR_NOT_READY. A call for a bad board during the
         // run does not end it: the next call on board 1 still succeeds.
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kNotReady);
         ASSERT_EQ(Export<SeqFn>("ADC_AcquireStream")(1, 0), 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kNotReady);
       }},
      {"ADC_SetCallback",
       [](const Callee& f) {
         // Callback type 0 is refused with ERROR_INVALID_HOOK_FILTER. While the stream runs with a
         // raw callback set, ADC_PollData is refused with ERROR_INVALID_FILTER_PROC, and clearing
         // the callback gives ERROR_BUSY until the acquisition ends.
         const auto set = [&f](uint64_t iBoard, uint32_t type, TPCallbackProc proc) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t, TPCallbackProc>(iBoard, 0, type,
                                                                                 proc);
         };
         const auto proc = reinterpret_cast<TPCallbackProc>(&IgnoreRows);
         EXPECT_EQ(set(1, 0, proc), static_cast<uint32_t>(ERROR_INVALID_HOOK_FILTER));
         EXPECT_EQ(set(1, TARNOK_CT_RAW, proc), 0u);
         ASSERT_EQ(Export<SeqFn>("ADC_AcquireStream")(1, 0), 0u);
         EXPECT_EQ(Export<SeqFn>("ADC_PollData")(1, 0),
                   static_cast<uint32_t>(ERROR_INVALID_FILTER_PROC));
         EXPECT_EQ(set(1, TARNOK_CT_NONE, nullptr), kBusy);
         EndAcquisition();
         EXPECT_EQ(set(1, TARNOK_CT_NONE, nullptr), 0u);
         EXPECT_EQ(set(kHighBoard, TARNOK_CT_NONE, nullptr), kInvalidIndex);
       }},
      {"ADC_GetDataV", DataRows<double>(false)},
      {"ADC_GetDataCounts", DataRows<uint16_t>(false)},
      {"ADC_GetDataRaw", DataRows<uint32_t>(true)},
      {"ADC_PollData",
       [](const Callee& f) {
         // ERROR_NOT_READY with no acquisition, 0 once a chunk is waiting.
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kNotReady);
         BlockOfOneChunk();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         EndAcquisition();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      {"ADC_ClearData",
       [](const Callee& f) {
         // After clearing the waiting chunk, a second clear gives ERROR_HANDLE_EOF.
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kNotReady);
         BlockOfOneChunk();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), kEOF);
         EndAcquisition();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      // The simulated inputs are the card's defaults, single-ended: channel 0 of sequencer 0
      // at +10 mV, 32 counts at +-5 V (code 1).
      {"ADC_GetImmediateScanRaw",
       [](const Callee& f) {
         // Both boards must give the same row for channel 0. The mask keeps bits 0–18 and 31.
         // Range 6 is refused with ERROR_INVALID_PARAMETER.
         SingleEndedInputs();
         const auto scan = [&f](uint64_t iBoard, uint32_t* rows, uint32_t range) {
           return f.Call<uint32_t, uint64_t, uint32_t*, uint32_t>(iBoard, rows, range);
         };
         for (uint64_t iBoard : {0u, 1u}) {
           uint32_t rows[16] = {};
           EXPECT_EQ(scan(iBoard, rows, 1), 0u);
           EXPECT_EQ(rows[0] & 0x8007FFFF, 0x10020u);
         }
         uint32_t rows[16] = {};
         EXPECT_EQ(scan(1, rows, 6), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
         EXPECT_EQ(scan(kHighBoard, rows, 1), kInvalidIndex);
       }},
      {"ADC_GetImmediateScanV",
       [](const Callee& f) {
         SingleEndedInputs();
         const auto scan = [&f](uint64_t iBoard, double* volts, uint32_t range) {
           return f.Call<uint32_t, uint64_t, double*, uint32_t>(iBoard, volts, range);
         };
         // Channel 0 must read exactly 0.01 V. A null array gives ERROR_INVALID_ADDRESS.
         double volts[16] = {};
         EXPECT_EQ(scan(1, volts, 1), 0u);
         EXPECT_EQ(volts[0], 0.01);
         EXPECT_EQ(scan(1, nullptr, 1), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
         EXPECT_EQ(scan(kHighBoard, volts, 1), kInvalidIndex);
       }},
      {"ADC_GetImmediateRaw",
       [](const Callee& f) {
         SingleEndedInputs();
         const auto read = [&f](uint64_t iBoard, uint32_t s, uint32_t* data, uint32_t ch) {
           return f.Call<uint32_t, uint64_t, uint32_t, uint32_t*, uint32_t, uint32_t>(
               iBoard, s, data, ch, 1);
         };
         // data is preset to 7. For channel 8 the call returns ERROR_INVALID_INDEX and still sets
         // data to 0.
         uint32_t data = 7;
         EXPECT_EQ(read(0, 1, &data, 2), 0u);
         EXPECT_EQ(data & 0x8007FFFF, 0x10000u + 352);  // +110 mV
         EXPECT_EQ(read(0, 0, &data, 8), kInvalidIndex);
         EXPECT_EQ(data, 0u);
         EXPECT_EQ(read(kHighBoard, 0, &data, 0), kInvalidIndex);
       }},
      {"ADC_GetImmediateV",
       [](const Callee& f) {
         SingleEndedInputs();
         const auto read = [&f](uint64_t iBoard, uint32_t s, double* v, uint32_t ch) {
           return f.Call<uint32_t, uint64_t, uint32_t, double*, uint32_t, uint32_t>(iBoard, s, v,
                                                                                  ch, 1);
         };
         // v is reset to 0 before the bad-board call, so the NaN check shows that the call wrote
         // NaN.
         double v = 0;
         EXPECT_EQ(read(1, 1, &v, 2), 0u);
         EXPECT_EQ(v, 0.11);
         v = 0;
         EXPECT_EQ(read(kHighBoard, 0, &v, 0), kInvalidIndex);
         EXPECT_TRUE(std::isnan(v));
       }},
      {"PIO_In8", SingleRead<uint8_t>()},
      {"PIO_In16", SingleRead<uint16_t>()},
      {"PIO_In32", SingleRead<uint32_t>()},
      {"PIO_Out8", SingleWrite<uint8_t>()},
      {"PIO_Out16", SingleWrite<uint16_t>()},
      {"PIO_Out32", SingleWrite<uint32_t>()},
      {"PIO_INS8", RepeatedReads<uint8_t>()},
      {"PIO_INS16", RepeatedReads<uint16_t>()},
      {"PIO_INS32", RepeatedReads<uint32_t>()},
      {"PIO_OUTS8", RepeatedWrites<uint8_t>()},
      {"PIO_OUTS16", RepeatedWrites<uint16_t>()},
      {"PIO_OUTS32", RepeatedWrites<uint32_t>()},
      {"PIO_WaitForIRQ",
       [](const Callee& f) {
         // The wait returns 0 for an interrupt already latched and clears the latch. A failed
         // IRQ_WAIT_BEGIN returns that request's own error code.
         ksim::PokeRegister(1, 0x40, 4, ksim::kIrqDmaDone);
         ASSERT_TRUE(ksim::RaiseInterrupt(1, ksim::kIrqDmaDone));
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         EXPECT_EQ(ksim::LatchedInterrupts(1), 0u);
         ksim::FailRequest(1, {ksim::IOCTL_IRQ_WAIT_BEGIN, false, ERROR_NO_MORE_FILES, 1});
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)),
                   static_cast<uint32_t>(ERROR_NO_MORE_FILES));
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      {"PIO_PollForIRQ",
       [](const Callee& f) {
         // Polling before any interrupt returns kPollNothingLatched. After the interrupt is
         // raised, polling returns 0 and clears the latch.
         ksim::PokeRegister(1, 0x40, 4, ksim::kIrqDmaDone);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 5)), ksim::kPollNothingLatched);
         ASSERT_TRUE(ksim::RaiseInterrupt(1, ksim::kIrqDmaDone));
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 5)), 0u);
         EXPECT_EQ(ksim::LatchedInterrupts(1), 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      {"PIO_AbortIRQWait",
       [](const Callee& f) {
         // Exactly one request, IRQ_WAIT_ABORT, is sent to board 1.
         ksim::ClearTrace();
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(1, 0)), 0u);
         const std::vector<ksim::TraceEntry> sent = TraceOf(0);
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].code, ksim::IOCTL_IRQ_WAIT_ABORT);
         EXPECT_EQ(sent[0].card, 1u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t>(kHighBoard, 0)), kInvalidIndex);
       }},
      {"PIO_DMAPiongControl",
       [](const Callee& f) {
         // replySize works both ways. Going in, 4 becomes the request's output length; coming
         // back, it holds the 0 bytes returned. With a null replySize, the request carries output
         // length 0.
         const auto control = [&f](uint64_t iBoard, uint8_t* bytes, uint32_t* replySize) {
           return f.Call<uint32_t, uint64_t, uint8_t*, uint32_t, uint32_t*>(iBoard, bytes, 1,
                                                                            replySize);
         };
         ksim::ClearTrace();
         uint8_t start[4] = {ksim::kDmaStart};
         uint32_t replySize = sizeof start;
         EXPECT_EQ(control(1, start, &replySize), 0u);
         EXPECT_EQ(replySize, 0u);
         EXPECT_TRUE(ksim::DmaRunning(1));
         uint8_t stop = ksim::kDmaStop;
         EXPECT_EQ(control(1, &stop, nullptr), 0u);
         EXPECT_FALSE(ksim::DmaRunning(1));
         const std::vector<ksim::TraceEntry> sent = TraceOf(ksim::IOCTL_DMA_PIONG_CONTROL);
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent[0].card, 1u);
         EXPECT_EQ(sent[0].outputLength, 4u);
         EXPECT_EQ(sent[1].outputLength, 0u);
         EXPECT_EQ(control(kHighBoard, start, &replySize), kInvalidIndex);
       }},
      {"PIO_DMAPiongIn", DmaReads<false>()},
      {"PIO_DMAChPiongIn", DmaReads<true>()},
      {"PIO_GetDeviceHandle",
       [](const Callee& f) {
         // h is preset to 1. The bad-board call sets it to 0. The handle returned for board 1
         // works directly with DeviceIoControl. A null pointer gives ERROR_NOACCESS.
         uintptr_t h = 1;
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uintptr_t*>(kHighBoard, &h)), kInvalidIndex);
         EXPECT_EQ(h, 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uintptr_t*>(1, &h)), 0u);
         // The handle is board 1's device.
         uint32_t info[2] = {};
         DWORD bytes = 0;
         EXPECT_TRUE(DeviceIoControl(reinterpret_cast<HANDLE>(h), ksim::IOCTL_QUERY_INFO, nullptr,
                                     0, info, sizeof info, &bytes, nullptr));
         EXPECT_EQ(info[0], 0xC0E8u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uintptr_t*>(0, nullptr)),
                   static_cast<uint32_t>(ERROR_NOACCESS));
       }},
      {"PIO_QueryBARBase",
       [](const Callee& f) {
         // BAR 2 gives the 0xE000 set in InstallNamedCards. BAR 6 is refused with
         // ERROR_INVALID_PARAMETER and sets base to 0.
         uint32_t base = 1;
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, uint32_t*>(1, 2, &base)), 0u);
         EXPECT_EQ(base, 0xE000u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, uint32_t*>(1, 6, &base)),
                   static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
         EXPECT_EQ(base, 0u);
         EXPECT_EQ((f.Call<uint32_t, uint64_t, uint32_t, uint32_t*>(kHighBoard, 2, &base)),
                   kInvalidIndex);
       }},
  };
  return scenarios;
}

}  // namespace

// Each function marked built must export all three names: the underscore name at the same address
// as the plain name, and the "VB" twin at a different address. A function not built exports none
// of the three.
TEST(ExportsTest, EveryListedFunctionUnderItsThreeNamesAndNothingOfTheOthers) {
  // Installs an empty machine before the library loads, since only the symbols are examined.
  InstallCards({});
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  const std::vector<ListedFunction> functions = ReadExportList();
  ASSERT_FALSE(functions.empty());
  for (const ListedFunction& f : functions) {
    SCOPED_TRACE(f.name);
    void* twin = library.Symbol("VB" + f.name);
    void* under = library.Symbol("_" + f.name);
    void* plain = library.Symbol(f.name);
    if (!f.built) {
      EXPECT_EQ(twin, nullptr);
      EXPECT_EQ(under, nullptr);
      EXPECT_EQ(plain, nullptr);
      continue;
    }
    ASSERT_NE(twin, nullptr);
    ASSERT_NE(under, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(under, plain) << "the underscore name is the same entry point";
    EXPECT_NE(twin, plain) << "the twin is an entry point of its own";
  }
}

// Each built function must have a scenario. The scenario is run once per name, twin first, on the
// same library load.
TEST(ExportsTest, EachNameReachesTheSameBehaviour) {
  InstallNamedCards();
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  for (const ListedFunction& f : ReadExportList()) {
    if (!f.built) continue;
    SCOPED_TRACE(f.name);
    const auto scenario = Scenarios().find(f.name);
    if (scenario == Scenarios().end()) {
      ADD_FAILURE() << "no scenario for " << f.name << " in this test";
      continue;
    }
    for (const std::string& name : {"VB" + f.name, "_" + f.name, f.name}) {
      SCOPED_TRACE(name);
      void* fn = library.Symbol(name);
      ASSERT_NE(fn, nullptr);
      // The "VB" prefix alone decides that the twin is called with stdcall.
      scenario->second(Callee{fn, name.starts_with("VB")});
    }
  }
}

// The whole 64-bit result, all ones, also from the twin (on i386 its upper half comes
// back in a register of its own).
TEST(ExportsTest, HighestBoardIndexWithoutBoardsIsAllOnesUnderEveryName) {
  // With no boards installed, the highest board index must be all ones.
  InstallCards({});
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  for (const char* name :
       {"VBBRD_GetHighestBoardIndex", "_BRD_GetHighestBoardIndex", "BRD_GetHighestBoardIndex"}) {
    void* fn = library.Symbol(name);
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_EQ(Callee(fn, name[0] == 'V').Call<uint64_t>(), 0xFFFFFFFFFFFFFFFFull) << name;
  }
}
