// i386: the calling conventions of the exports, checked at the machine level. A small
// trampoline pushes the argument slots itself, calls, and measures what the callee left on
// the stack: a stdcall twin removes its own arguments, a C-convention name leaves them to
// the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "Tarnok.h"
#include "machine.h"
#include "platform/win32.h"
#include "tarnok_library.h"

#if !defined(__i386__)
#error "the stack discipline of the calling conventions is an i386 matter"
#endif

// Pushes count 32-bit slots (last first) onto a stack aligned as the ABI wants at a call,
// calls fn, stores its edx:eax in *result and returns the bytes that fn left on the stack.
extern "C" uint32_t CallWithSlots(const void* fn, const uint32_t* slots, uint32_t count,
                                  uint64_t* result);

asm(R"(
  .pushsection .text
  .globl CallWithSlots
  .hidden CallWithSlots
  .type CallWithSlots, @function
CallWithSlots:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  leal (,%ecx,4), %edx
  movl %esp, %edi
  subl %edx, %edi
  andl $-16, %edi
  addl %edx, %edi
  movl %edi, %esp
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  call *8(%ebp)
  movl 20(%ebp), %ecx
  movl %eax, (%ecx)
  movl %edx, 4(%ecx)
  movl %edi, %eax
  subl %esp, %eax
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size CallWithSlots, .-CallWithSlots
  .popsection
)");

using namespace tarnok_test;

namespace {

constexpr uint32_t kScratch = 0x100;
constexpr int kCalls = 1000;
constexpr char16_t kCardList[] = u"Software\\Zebrow Instruments\\Cardlist";

uint32_t Slot(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Outputs the calls write to; their contents are not looked at here.
char gNameA[16];
char16_t gNameW[16];
uint32_t gLength;
uint64_t gSerial;
uint32_t gDeviceID;
uint32_t gValues[2];
uint8_t gDmaStop = 0x10;
uint32_t gRows[1];
uintptr_t gHandle;
uint32_t gBase;
uint32_t gRangeCodes[3] = {1, 0xFFFFFFFF, 5};
double gHz;
uint32_t gGot;
uint32_t gRaw[4];
uint16_t gCounts[4], gStatus[4], gStamps[4];
double gVolts[4];
uint32_t gScan[16];
double gScanV[16];
double gV;
const uint32_t gRanges[2] = {0, 1};

struct StackCase {
  std::string function;
  uint32_t bytes;               // of arguments: what the twin removes
  std::vector<uint32_t> slots;  // first argument first; 64-bit values low half first
  uint64_t resultBits;          // the bits of edx:eax that the result occupies
  std::optional<uint64_t> result;
};

constexpr uint64_t k8 = 0xFF, k16 = 0xFFFF, k32 = 0xFFFFFFFF, k64 = ~uint64_t{0};

std::vector<StackCase> Cases() {
  return {
      {"BRD_GetHighestBoardIndex", 0, {}, k64, 1},
      {"BRD_GetNameA", 20, {1, 0, 16, Slot(gNameA), Slot(&gLength)}, k32, 0},
      {"BRD_GetNameW", 20, {0, 0, 16, Slot(gNameW), Slot(&gLength)}, k32, 0},
      {"BRD_GetSerialNumber", 12, {1, 0, Slot(&gSerial)}, k32, ERROR_NOT_SUPPORTED},
      {"BRD_Reset", 8, {1, 0}, k32, 0},
      {"DAC_SetRange1", 16, {1, 0, 2, 1}, k32, 0},
      // Outputs 0 to 3 of board 1 at 0-5, 0-10, 0-10, 0-10 V.
      {"DAC_SetRangeAll", 16, {1, 0, 2, Slot(gRanges)}, k32, 0},
      {"DAC_OutputCounts", 20, {1, 0, 3, 0x1234, 0}, k32, 0},
      // The upper half of Counts arrives: 0x100001234 is refused.
      {"DAC_OutputCounts", 20, {1, 0, 3, 0x1234, 1}, k32, ERROR_INVALID_DATA},
      // V = 2.5 (0x4004000000000000), then 10.0 (0x4024000000000000), the top of 0-10 V.
      {"DAC_OutputV", 20, {1, 0, 3, 0, 0x40040000}, k32, 0},
      {"DAC_OutputV", 20, {1, 0, 3, 0, 0x40240000}, k32, ERROR_INVALID_DATA},
      {"PIO_In8", 12, {1, 0, kScratch}, k8, 0xBB},
      {"PIO_In16", 12, {1, 0, kScratch}, k16, 0xAABB},
      {"PIO_In32", 12, {1, 0, kScratch}, k32, 0x8899AABB},
      // Bits above the 8 or 16 of Data in their slot are not passed on.
      {"PIO_Out8", 16, {1, 0, kScratch + 4, 0xDEAD00AB}, k32, 0},
      {"PIO_Out16", 16, {1, 0, kScratch + 4, 0xDEADABCD}, k32, 0},
      {"PIO_Out32", 16, {1, 0, kScratch + 4, 0xFEDCBA98}, k32, 0},
      {"PIO_INS8", 20, {1, 0, kScratch, 2, Slot(gValues)}, k32, 0},
      {"PIO_INS16", 20, {1, 0, kScratch, 2, Slot(gValues)}, k32, 0},
      {"PIO_INS32", 20, {1, 0, kScratch, 2, Slot(gValues)}, k32, 0},
      {"PIO_OUTS8", 20, {1, 0, kScratch + 4, 2, Slot(gValues)}, k32, 0},
      {"PIO_OUTS16", 20, {1, 0, kScratch + 4, 2, Slot(gValues)}, k32, 0},
      {"PIO_OUTS32", 20, {1, 0, kScratch + 4, 2, Slot(gValues)}, k32, 0},
      // A wait on a board that exists would block: the board is refused.
      {"PIO_WaitForIRQ", 12, {1, 1, 0}, k32, ERROR_INVALID_INDEX},
      {"PIO_PollForIRQ", 12, {1, 0, 0}, k32, ksim::kPollNothingLatched},
      {"PIO_AbortIRQWait", 12, {1, 0, 0}, k32, 0},
      {"PIO_DMAPiongControl", 20, {1, 0, Slot(&gDmaStop), 1, 0}, k32, 0},
      // Without an overlapped record a read is refused before it is sent.
      {"PIO_DMAPiongIn", 20, {1, 0, Slot(gRows), 4, 0}, k32, ERROR_INVALID_PARAMETER},
      {"PIO_GetDeviceHandle", 12, {1, 0, Slot(&gHandle)}, k32, 0},
      {"PIO_QueryBARBase", 16, {1, 0, 2, Slot(&gBase)}, k32, 0},
      {"ADC_SetRange1", 20, {1, 0, 1, 3, 0x3031E142}, k32, 0},
      {"ADC_SetRange1", 20, {1, 0, 1, 3, 6}, k32, ERROR_INVALID_PARAMETER},
      {"ADC_SetRangeAll", 20, {1, 0, 0, 3, Slot(gRangeCodes)}, k32, 0},
      // 1000 Hz: the double's two halves.
      {"ADC_SetRate", 20, {1, 0, 1, 0x00000000, 0x408F4000}, k32, 0},
      {"ADC_GetRate", 16, {1, 0, 1, Slot(&gHz)}, k32, 0},
      {"ADC_SetChannelCount", 16, {1, 0, 0, 2}, k32, 0},
      {"ADC_SetChannelCount", 16, {1, 0, 0, 9}, k32, ERROR_INVALID_INDEX},
      {"ADC_SetDifferential", 12, {1, 0, 0}, k32, 0},
      {"ADC_SetDifferential", 12, {1, 1, 0}, k32, ERROR_INVALID_INDEX},
      // Scans that get as far as the range check (the argument after the pointer arrives),
      // and one whole scan of the 16-bit card, board 0.
      {"ADC_GetImmediateScanRaw", 16, {1, 0, Slot(gScan), 6}, k32, ERROR_INVALID_PARAMETER},
      {"ADC_GetImmediateScanRaw", 16, {0, 0, Slot(gScan), 1}, k32, 0},
      {"ADC_GetImmediateScanV", 16, {1, 0, Slot(gScanV), 6}, k32, ERROR_INVALID_PARAMETER},
      {"ADC_GetImmediateRaw", 24, {1, 0, 1, Slot(gValues), 0, 6}, k32, ERROR_INVALID_PARAMETER},
      {"ADC_GetImmediateRaw", 24, {1, 0, 1, Slot(gValues), 8, 1}, k32, ERROR_INVALID_INDEX},
      {"ADC_GetImmediateV", 24, {1, 0, 0, Slot(&gV), 0, 6}, k32, ERROR_INVALID_PARAMETER},
      {"ADC_GetImmediateV", 24, {1, 0, 2, Slot(&gV), 0, 1}, k32, ERROR_INVALID_INDEX},
      {"BRD_GetDeviceID", 12, {1, 0, Slot(&gDeviceID)}, k32, 0},
      // The upper half of iBoard arrives: board 0x100000001 does not exist.
      {"BRD_GetDeviceID", 12, {1, 1, Slot(&gDeviceID)}, k32, ERROR_INVALID_INDEX},
      {"PIO_DMAChPiongIn", 24, {1, 0, 0, Slot(gRows), 4, 0}, k32, ERROR_INVALID_PARAMETER},
      // Acquisition: calls that leave the sequencer as they found it.
      {"ADC_ConfigureAcquire", 20, {1, 0, 0, 1, 2}, k32, ERROR_NOT_SUPPORTED},
      {"ADC_AcquireBlock", 16, {1, 0, 0, 0}, k32, 0},
      {"ADC_AcquireBlock", 16, {1, 0, 1, 5}, k32, ERROR_INVALID_INDEX},
      {"ADC_AcquireStream", 12, {0, 0, 0}, k32, ERROR_BAD_DEV_TYPE},
      {"ADC_AcquireStream", 12, {1, 1, 0}, k32, ERROR_INVALID_INDEX},
      {"ADC_AcquireEnd", 12, {1, 0, 0}, k32, ERROR_NOT_READY},
      {"ADC_SetCallback", 20, {1, 0, 0, 0xFFFFFFFF, 0}, k32, 0},
      {"ADC_SetCallback", 20, {1, 0, 0, 0, 0}, k32, ERROR_INVALID_HOOK_FILTER},
      {"ADC_GetDataV", 32,
       {1, 0, 0, 4, Slot(&gGot), Slot(gVolts), Slot(gStatus), Slot(gStamps)}, k32,
       ERROR_NOT_READY},
      {"ADC_GetDataCounts", 32,
       {1, 0, 0, 4, Slot(&gGot), Slot(gCounts), Slot(gStatus), Slot(gStamps)}, k32,
       ERROR_NOT_READY},
      {"ADC_GetDataRaw", 24, {1, 0, 0, 4, Slot(&gGot), Slot(gRaw)}, k32, ERROR_NOT_READY},
      {"ADC_PollData", 12, {1, 0, 0}, k32, ERROR_NOT_READY},
      {"ADC_ClearData", 12, {1, 0, 0}, k32, ERROR_NOT_READY},
  };
}

}  // namespace

TEST(TwinStackTest, TwinsRemoveTheirArgumentsAndNamesLeaveThemToTheCaller) {
  InstallCards({Card(0x0C40), Card(0xC0E8)});
  ksim::SetRegistryString(u"Software\\Zebrow", u"Company", u"Zebrow Instruments");
  ksim::SetRegistryString(kCardList, u"C0E8", u"Zulen-32");
  const ScopedTraceCapacity untraced(0);  // many calls; what they send is checked elsewhere
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());

  std::vector<std::string> checked;
  for (const StackCase& c : Cases()) {
    SCOPED_TRACE(c.function);
    checked.push_back(c.function);
    const void* twin = library.Symbol("VB" + c.function);
    const void* plain = library.Symbol(c.function);
    ASSERT_NE(twin, nullptr);
    ASSERT_NE(plain, nullptr);
    const auto count = static_cast<uint32_t>(c.slots.size());
    ASSERT_EQ(count * 4, c.bytes);

    int unbalanced = 0, leftToCaller = 0, differentResults = 0, wrongResults = 0;
    for (int i = 0; i < kCalls; ++i) {
      ksim::PokeRegister(1, kScratch, 4, 0x8899AABB);
      uint64_t fromTwin = 0, fromName = 0;
      if (CallWithSlots(twin, c.slots.data(), count, &fromTwin) != 0) ++unbalanced;
      if (CallWithSlots(plain, c.slots.data(), count, &fromName) != c.bytes) ++leftToCaller;
      if ((fromTwin & c.resultBits) != (fromName & c.resultBits)) ++differentResults;
      if (c.result && (fromTwin & c.resultBits) != *c.result) ++wrongResults;
    }
    EXPECT_EQ(unbalanced, 0) << "calls of the twin that left the stack unbalanced";
    EXPECT_EQ(leftToCaller, 0) << "calls of the name that did not leave " << c.bytes
                               << " bytes to the caller";
    EXPECT_EQ(differentResults, 0);
    EXPECT_EQ(wrongResults, 0);
  }

  // Every built function is among the cases.
  for (const ListedFunction& f : ReadExportList())
    if (f.built) {
      EXPECT_NE(std::find(checked.begin(), checked.end(), f.name), checked.end()) << f.name;
    }
}

TEST(TwinStackTest, TwinsPassOnlyTheirOwnBitsOfNarrowData) {
  InstallCards({Card(0xC0E8)});
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  struct Case {
    const char* twin;
    uint32_t slot;
    uint32_t sent;
  };
  for (const Case& c : {Case{"VBPIO_Out8", 0xDEAD00AB, 0xAB},
                        Case{"VBPIO_Out16", 0xDEADABCD, 0xABCD},
                        Case{"VBPIO_Out32", 0xDEADABCD, 0xDEADABCD}}) {
    SCOPED_TRACE(c.twin);
    const void* fn = library.Symbol(c.twin);
    ASSERT_NE(fn, nullptr);
    const uint32_t slots[] = {0, 0, kScratch, c.slot};
    uint64_t status = ~uint64_t{0};
    ksim::ClearTrace();
    EXPECT_EQ(CallWithSlots(fn, slots, 4, &status), 0u);
    EXPECT_EQ(static_cast<uint32_t>(status), 0u);
    const std::vector<ksim::TraceEntry> sent = TraceOf(ksim::IOCTL_PORT_OUT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(DecodePortOp(sent[0].input).Data32, c.sent);
  }
}

namespace {

// What the stdcall callbacks received. A caller that called them with the C convention would
// leave their arguments on its stack once per call and soon fail.
std::atomic<uint32_t> gCallbackCalls{0}, gCallbackRows{0}, gCallbackWrong{0};
std::atomic<uintptr_t> gCallerStack{0};

void TARNOK_STDCALL RawRows(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                            uint32_t* pDataRaw) {
  if (iBoard != 1 || iSequencer != 0 || DataCt != 128 || pDataRaw == nullptr) ++gCallbackWrong;
  gCallbackRows += DataCt;
  ++gCallbackCalls;
}
void TARNOK_STDCALL VoltRows(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt, double* pData,
                             uint16_t* pStatus, uint16_t* pTimestamp) {
  if (iBoard != 1 || iSequencer != 0 || DataCt != 128 || pData == nullptr ||
      pStatus == nullptr || pTimestamp == nullptr || pTimestamp[DataCt - 1] != 0)
    ++gCallbackWrong;
  // The caller's frame address stays the same from call to call when the stack is balanced.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t expected = 0;
  if (!gCallerStack.compare_exchange_strong(expected, here) && expected != here) ++gCallbackWrong;
  gCallbackRows += DataCt;
  ++gCallbackCalls;
}

}  // namespace

// The library calls stdcall callbacks as stdcall: their arguments arrive whole (the 64-bit
// board in two slots) and the callback thread's stack stays where it was.
TEST(TwinStackTest, StdcallCallbacksReceiveTheirArguments) {
  ksim::CardDescription card = Card(0xC0E8);
  card.afLevel = 64;
  InstallCards({Card(0x0C40), card});
  ksim::PokeRegister(1, 0x10, 4, 100);  // 100 k rows/s
  const ScopedTraceCapacity untraced(0);
  TarnokLibrary library;
  ASSERT_TRUE(library.Loaded());
  using SetFn = uint32_t(TARNOK_CDECL*)(uint64_t, uint32_t, uint32_t, TPCallbackProc);
  using SeqFn = uint32_t(TARNOK_CDECL*)(uint64_t, uint32_t);
  const auto set = reinterpret_cast<SetFn>(library.Symbol("ADC_SetCallback"));
  const auto stream = reinterpret_cast<SeqFn>(library.Symbol("ADC_AcquireStream"));
  const auto end = reinterpret_cast<SeqFn>(library.Symbol("ADC_AcquireEnd"));
  ASSERT_TRUE(set && stream && end);
  const struct {
    uint32_t type;
    TPCallbackProc proc;
  } kinds[] = {{TARNOK_CT_RAW, reinterpret_cast<TPCallbackProc>(&RawRows)},
               {TARNOK_CT_V, reinterpret_cast<TPCallbackProc>(&VoltRows)}};
  for (const auto& k : kinds) {
    gCallbackCalls = gCallbackRows = gCallbackWrong = 0;
    gCallerStack = 0;
    ASSERT_EQ(set(1, 0, k.type, k.proc), 0u);
    ASSERT_EQ(stream(1, 0), 0u);
    const bool fifty = WaitUntil([] { return gCallbackCalls.load() >= 50; },
                                 std::chrono::seconds(120));
    EXPECT_EQ(end(1, 0), 0u);
    EXPECT_TRUE(fifty) << gCallbackCalls.load() << " callbacks";
    EXPECT_EQ(gCallbackWrong.load(), 0u);
  }
}
