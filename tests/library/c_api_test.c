/* The public interface from C: a C11 program built against Tarnok.h and linked to the
 * library, calling every export under each of its three names on the machine of
 * machines/c-api (named by KESTRIN_MACHINE): board 0 has device ID 0x0C40 and the name
 * "Ruvo-16", board 1 0xC0E8 and "Zulen-32". */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "Tarnok.h"

/* The underscore names are the names' own entry points, for callers that link by the C
 * decoration of 32-bit compilers; C code calls the names, so the header leaves them out. */
uint64_t TARNOK_CDECL _BRD_GetHighestBoardIndex(void);
/* These declarations must match the header's signatures for the plain names; each is called with
   the same arguments through EACH_NAME. */
uint32_t TARNOK_CDECL _BRD_GetNameA(uint64_t iBoard, uint32_t BufLen, char* pNameBuf,
                                    uint32_t* pNameLen);
uint32_t TARNOK_CDECL _BRD_GetNameW(uint64_t iBoard, uint32_t BufLen, TWideChar* pNameBuf,
                                    uint32_t* pNameLen);
uint32_t TARNOK_CDECL _BRD_GetSerialNumber(uint64_t iBoard, TPSerialNumber pSN);
uint32_t TARNOK_CDECL _BRD_Reset(uint64_t iBoard);
uint32_t TARNOK_CDECL _BRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID);
uint32_t TARNOK_CDECL _DAC_SetRange1(uint64_t iBoard, uint32_t Ch, uint32_t Range);
uint32_t TARNOK_CDECL _DAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCt, const uint32_t* pRange);
uint32_t TARNOK_CDECL _DAC_OutputCounts(uint64_t iBoard, uint32_t Ch, uint64_t Counts);
uint32_t TARNOK_CDECL _DAC_OutputV(uint64_t iBoard, uint32_t Ch, double V);
uint8_t TARNOK_CDECL _PIO_In8(uint64_t iBoard, uint32_t Offset);
uint16_t TARNOK_CDECL _PIO_In16(uint64_t iBoard, uint32_t Offset);
uint32_t TARNOK_CDECL _PIO_In32(uint64_t iBoard, uint32_t Offset);
uint32_t TARNOK_CDECL _PIO_Out8(uint64_t iBoard, uint32_t Offset, uint8_t Data);
uint32_t TARNOK_CDECL _PIO_Out16(uint64_t iBoard, uint32_t Offset, uint16_t Data);
uint32_t TARNOK_CDECL _PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Data);
uint32_t TARNOK_CDECL _PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                uint8_t* pData);
uint32_t TARNOK_CDECL _PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                 uint16_t* pData);
uint32_t TARNOK_CDECL _PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                 uint32_t* pData);
uint32_t TARNOK_CDECL _PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                 const uint8_t* pData);
uint32_t TARNOK_CDECL _PIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                  const uint16_t* pData);
uint32_t TARNOK_CDECL _PIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                  const uint32_t* pData);
uint32_t TARNOK_CDECL _PIO_WaitForIRQ(uint64_t iBoard, uint32_t IRQIndex);
uint32_t TARNOK_CDECL _PIO_PollForIRQ(uint64_t iBoard, uint32_t IRQIndex);
uint32_t TARNOK_CDECL _PIO_AbortIRQWait(uint64_t iBoard, uint32_t IRQIndex);
/* DMAPiongControl and the DMA reads take struct _OVERLAPPED only by pointer, so an incomplete type
   is enough here and the tests pass NULL. */
uint32_t TARNOK_CDECL _PIO_DMAPiongControl(uint64_t iBoard, uint8_t* pControlReply,
                                           uint32_t ControlSize, uint32_t* ReplySize);
uint32_t TARNOK_CDECL _PIO_DMAPiongIn(uint64_t iBoard, uint8_t* pData, uint32_t DataSize,
                                      struct _OVERLAPPED* pOverlap);
uint32_t TARNOK_CDECL _PIO_GetDeviceHandle(uint64_t iBoard, uintptr_t* hDevice);
uint32_t TARNOK_CDECL _PIO_QueryBARBase(uint64_t iBoard, uint32_t iBAR, uint32_t* pBase);
uint32_t TARNOK_CDECL _ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                    uint32_t RangeCode);
uint32_t TARNOK_CDECL _ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t RangeCt,
                                      const uint32_t* pRangeCodes);
uint32_t TARNOK_CDECL _ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz);
uint32_t TARNOK_CDECL _ADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz);
uint32_t TARNOK_CDECL _ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer, uint32_t ChCt);
uint32_t TARNOK_CDECL _ADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential);
uint32_t TARNOK_CDECL _ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRawData,
                                              uint32_t Range);
uint32_t TARNOK_CDECL _ADC_GetImmediateScanV(uint64_t iBoard, double* pVData, uint32_t Range);
uint32_t TARNOK_CDECL _ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t* Data,
                                          uint32_t Ch, uint32_t Range);
uint32_t TARNOK_CDECL _ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* V,
                                        uint32_t Ch, uint32_t Range);
uint32_t TARNOK_CDECL _ADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                           uint32_t NewChunkingType, uint32_t Chunk);
uint32_t TARNOK_CDECL _ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer, uint32_t SampleCt);
uint32_t TARNOK_CDECL _ADC_AcquireStream(uint64_t iBoard, uint32_t iSequencer);
uint32_t TARNOK_CDECL _ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer);
uint32_t TARNOK_CDECL _ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer,
                                      uint32_t CallbackType, TPCallbackProc pCallback);
uint32_t TARNOK_CDECL _ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                   uint32_t* GotDataCt, double* pData, uint16_t* pStatus,
                                   uint16_t* pTimestamp);
uint32_t TARNOK_CDECL _ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                        uint32_t* GotDataCt, uint16_t* pData, uint16_t* pStatus,
                                        uint16_t* pTimestamp);
uint32_t TARNOK_CDECL _ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                     uint32_t* GotDataCt, uint32_t* pDataRaw);
uint32_t TARNOK_CDECL _ADC_PollData(uint64_t iBoard, uint32_t iSequencer);
uint32_t TARNOK_CDECL _ADC_ClearData(uint64_t iBoard, uint32_t iSequencer);
uint32_t TARNOK_CDECL _PIO_DMAChPiongIn(uint64_t iBoard, uint32_t DMAChannel, uint8_t* pData,
                                        uint32_t DataSize, struct _OVERLAPPED* pOverlap);

/* Enumeration constants are int in C; all of these are non-negative, so comparing them with the
   uint32_t results converts cleanly. */
enum {
  kInvalidIndex = 1413,
  kNotSupported = 50,
  kInvalidParameter = 87,
  kNoAccess = 998,
  kInvalidData = 13,
  kInvalidAddress = 487,
  kDAC = 0x04, /* the DAC command register: reads back the last word written */
  kNothingLatched = 259, /* the simulated driver's poll with no interrupt */
  kNotReady = 21,
  kHandleEOF = 38,
  kBadDevType = 66,
  kBusy = 170,
  kInvalidHookFilter = 1426,
  kRowsPerChunk = 512, /* the card's almost-full level 256: 2048-byte chunks */
  kScratch = 0x100 /* a plain register of the simulated card */
};
/* Board 1 with high bits set: refused like any board beyond the table. */
static const uint64_t kHighBoard = 0x100000001ull;

/* Totals over the whole run; main turns failures into its exit status. */
static int failures;
static int checks;

/* A failed check is printed with its export name and description, and the run goes on, so one run
   reports every failure. */
static void check(int ok, const char* name, const char* what) {
  ++checks;
  if (!ok) {
    printf("FAILED: %s: %s\n", name, what);
    ++failures;
  }
}

/* Runs TEST for the name, the underscore name and the twin of F. */
#define EACH_NAME(F, TEST) \
  TEST(F, #F)              \
  TEST(_##F, "_" #F)       \
  TEST(VB##F, "VB" #F)

/* BRD_GetHighestBoardIndex returns uint64_t; on this two-board machine it must be 1. */
#define TEST_HIGHEST(fn, name) check(fn() == 1, name, "two boards: highest index 1");

/* Every test macro opens a block of its own, so its locals do not clash across the three
   expansions in EACH_NAME. Board 1's eight-character name fills 8 of the 12 bytes, and the last
   four must keep '#': no NUL is written. */
#define TEST_NAME_A(fn, name)                                                             \
  {                                                                                       \
    char buf[12];                                                                         \
    uint32_t len = 0;                                                                     \
    memset(buf, '#', sizeof buf);                                                         \
    check(fn(1, sizeof buf, buf, &len) == 0 && len == 8 &&                                \
              memcmp(buf, "Zulen-32####", sizeof buf) == 0,                               \
          name, "ANSI name of board 1, nothing after it");                                \
    check(fn(kHighBoard, sizeof buf, buf, &len) == kInvalidIndex, name, "board refused"); \
  }

/* Board 0's seven-unit name is followed by three zeros, since the UTF-16 export clears up to
   BufLen; the 0xFF fill would show any unit left untouched. */
#define TEST_NAME_W(fn, name)                                                              \
  {                                                                                        \
    static const TWideChar want[10] = {'R', 'u', 'v', 'o', '-', '1', '6', 0, 0, 0};        \
    TWideChar buf[10];                                                                     \
    uint32_t len = 0;                                                                      \
    memset(buf, 0xFF, sizeof buf);                                                         \
    check(fn(0, 10, buf, &len) == 0 && len == 7 && memcmp(buf, want, sizeof want) == 0,    \
          name, "UTF-16 name of board 0, zeros after it");                                 \
    check(fn(kHighBoard, 10, buf, &len) == kInvalidIndex, name, "board refused");          \
  }

/* The preset 7 must become 0 even though the call fails. */
#define TEST_SERIAL(fn, name)                                                            \
  {                                                                                      \
    uint64_t sn = 7;                                                                     \
    check(fn(1, &sn) == kNotSupported && sn == 0, name, "not supported, output cleared"); \
  }

/* The register at offset 0 is zeroed on both boards first, so reading back the reset value proves
   the reset wrote it; board 0 gets a byte and board 1 a 32-bit word. */
#define TEST_RESET(fn, name)                                                        \
  {                                                                                 \
    PIO_Out32(0, 0, 0);                                                             \
    PIO_Out32(1, 0, 0);                                                             \
    check(fn(0) == 0 && PIO_In32(0, 0) == 0xFF, name, "board 0: the byte 0xFF");     \
    check(fn(1) == 0 && PIO_In32(1, 0) == 1, name, "board 1: the 32-bit word 1");    \
    check(fn(kHighBoard) == kInvalidIndex, name, "board refused");                  \
  }

/* The refused call must leave id at 0x0C40, the value from the call before it. */
#define TEST_DEVICE_ID(fn, name)                                                          \
  {                                                                                       \
    uint32_t id = 0;                                                                      \
    check(fn(1, &id) == 0 && id == 0xC0E8, name, "device ID of board 1");                 \
    check(fn(0, &id) == 0 && id == 0x0C40, name, "device ID of board 0");                 \
    check(fn(kHighBoard, &id) == kInvalidIndex && id == 0x0C40, name, "board refused");   \
  }

/* Board 1 carries an LTC2664 with four outputs. */
#define TEST_DAC_RANGE1(fn, name)                                                           \
  check(fn(1, 2, 0x30313055 /* "U010" */) == 0 && PIO_In32(1, kDAC) == 0x00620001, name,    \
        "0-10 V on output 2: one word");                                                    \
  check(fn(1, 0, 0x30323449 /* "I420" */) == kInvalidParameter, name, "no current range");  \
  check(fn(1, 4, 0) == kInvalidIndex, name, "no output 4");                                 \
  check(fn(kHighBoard, 0, 0) == kInvalidIndex, name, "board refused");

/* Two ranges for a board with four outputs: the last range is used for outputs 2 and 3, so the
   final word written concerns output 3; a null range array is refused before any write. */
#define TEST_DAC_RANGE_ALL(fn, name)                                                      \
  {                                                                                       \
    const uint32_t ranges[2] = {0, 1};                                                    \
    check(fn(1, 2, ranges) == 0 && PIO_In32(1, kDAC) == 0x00630001, name,                 \
          "the last range repeated up to output 3");                                      \
    check(fn(1, 1, NULL) == kInvalidAddress, name, "no ranges");                          \
    check(fn(kHighBoard, 2, ranges) == kInvalidIndex, name, "board refused");             \
  }

/* Channel 0xFFFFFFFF addresses every output with a single word; 0x10000 needs 17 bits and is
   refused. */
#define TEST_DAC_COUNTS(fn, name)                                                          \
  check(fn(1, 0xFFFFFFFF, 0x1234) == 0 && PIO_In32(1, kDAC) == 0x00A01234, name,            \
        "one word for every output");                                                      \
  check(fn(1, 0, 0x10000) == kInvalidData, name, "more than 16 bits");                     \
  check(fn(kHighBoard, 0, 0) == kInvalidIndex, name, "board refused");

/* After TEST_DAC_RANGE_ALL: output 3 at 0-10 V. */
#define TEST_DAC_V(fn, name)                                                              \
  check(fn(1, 3, 2.5) == 0 && PIO_In32(1, kDAC) == 0x00334000, name, "2.5 V on 0-10 V");  \
  check(fn(1, 3, 10.0) == kInvalidData, name, "the top of the range");                    \
  check(fn(kHighBoard, 3, 0.0) == kInvalidIndex, name, "board refused");

/* The register is loaded with 0x8899AABB, so narrower reads return its low-order bytes: 0xBB and
   0xAABB. A refused read cannot return a status and instead gives a fixed pattern for each width. */
#define TEST_IN(fn, name, value, failure)                                   \
  {                                                                         \
    PIO_Out32(1, kScratch, 0x8899AABB);                                     \
    check(fn(1, kScratch) == (value), name, "register value");              \
    check(fn(kHighBoard, kScratch) == (failure), name, "failure value");    \
  }
#define TEST_IN8(fn, name) TEST_IN(fn, name, 0xBB, 0x55)
#define TEST_IN16(fn, name) TEST_IN(fn, name, 0xAABB, 0xAA55)
#define TEST_IN32(fn, name) TEST_IN(fn, name, 0x8899AABB, 0xAA55AA55)

/* The register is zeroed first, so reading back the data proves the write landed at that offset. */
#define TEST_OUT(fn, name, data, stored)                                                 \
  {                                                                                      \
    PIO_Out32(1, kScratch, 0);                                                           \
    check(fn(1, kScratch, data) == 0 && PIO_In32(1, kScratch) == (stored), name,         \
          "register written");                                                           \
    check(fn(kHighBoard, kScratch, data) == kInvalidIndex, name, "board refused");       \
  }
#define TEST_OUT8(fn, name) TEST_OUT(fn, name, 0xAB, 0xAB)
#define TEST_OUT16(fn, name) TEST_OUT(fn, name, 0xABCD, 0xABCD)
#define TEST_OUT32(fn, name) TEST_OUT(fn, name, 0xFEDCBA98, 0xFEDCBA98)

/* DataCt 2 into a three-element buffer: two reads of the same register fill elements 0 and 1, and
   element 2 keeps its 1, so the count bounds the writes. */
#define TEST_INS(fn, name, type, value)                                                  \
  {                                                                                      \
    type buf[3] = {1, 1, 1};                                                             \
    PIO_Out32(1, kScratch, 0x8899AABB);                                                  \
    check(fn(1, kScratch, 2, buf) == 0 && buf[0] == (value) && buf[1] == (value) &&      \
              buf[2] == 1,                                                               \
          name, "two reads");                                                            \
    check(fn(kHighBoard, kScratch, 2, buf) == kInvalidIndex, name, "board refused");     \
  }
#define TEST_INS8(fn, name) TEST_INS(fn, name, uint8_t, 0xBB)
#define TEST_INS16(fn, name) TEST_INS(fn, name, uint16_t, 0xAABB)
#define TEST_INS32(fn, name) TEST_INS(fn, name, uint32_t, 0x8899AABB)

/* Both values go to the same register, so only the second remains to be read back; the cast keeps
   the initializer in the element type. */
#define TEST_OUTS(fn, name, type, last)                                                  \
  {                                                                                      \
    const type values[2] = {0x11, (type)(last)};                                        \
    PIO_Out32(1, kScratch, 0);                                                           \
    check(fn(1, kScratch, 2, values) == 0 && PIO_In32(1, kScratch) == (last), name,      \
          "two writes, the last one stays");                                             \
    check(fn(kHighBoard, kScratch, 2, values) == kInvalidIndex, name, "board refused");  \
  }
#define TEST_OUTS8(fn, name) TEST_OUTS(fn, name, uint8_t, 0xAB)
#define TEST_OUTS16(fn, name) TEST_OUTS(fn, name, uint16_t, 0xABCD)
#define TEST_OUTS32(fn, name) TEST_OUTS(fn, name, uint32_t, 0xFEDCBA98)

/* No interrupt occurs on this machine: a wait on a board would not end. */
#define TEST_WAIT(fn, name) \
  check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");
/* With nothing latched the poll answers kNothingLatched, not 0. */
#define TEST_POLL(fn, name)                                                  \
  check(fn(1, 0) == kNothingLatched, name, "no interrupt to take");          \
  check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");
/* Aborting when no wait is pending still succeeds. */
#define TEST_ABORT(fn, name)                                                 \
  check(fn(1, 0) == 0, name, "abort with no wait");                          \
  check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");

/* Control byte 0x11 starts and 0x10 stops; neither has a reply, so the reply size goes from 4 to
   0, and a null reply size is accepted. Any other byte is refused. */
#define TEST_DMA_CONTROL(fn, name)                                                          \
  {                                                                                         \
    uint8_t bytes[4] = {0x11, 0, 0, 0};                                                     \
    uint32_t reply = sizeof bytes;                                                          \
    check(fn(1, bytes, 1, &reply) == 0 && reply == 0, name, "start: no reply");             \
    bytes[0] = 0x10;                                                                        \
    check(fn(1, bytes, 1, NULL) == 0, name, "stop");                                        \
    bytes[0] = 0x42;                                                                        \
    check(fn(1, bytes, 1, NULL) == kInvalidParameter, name, "unknown control byte");        \
    check(fn(kHighBoard, bytes, 1, NULL) == kInvalidIndex, name, "board refused");          \
  }

/* Reads need an overlapped record, which C code takes from the system's headers. */
#define TEST_DMA_IN(fn, name)                                                       \
  {                                                                                 \
    uint8_t rows[4];                                                                \
    check(fn(1, rows, 4, NULL) == kInvalidParameter, name, "no overlapped record"); \
    check(fn(kHighBoard, rows, 4, NULL) == kInvalidIndex, name, "board refused");   \
  }
/* The same checks as TEST_DMA_IN, on DMA channel 0. */
#define TEST_DMA_CH_IN(fn, name)                                                       \
  {                                                                                    \
    uint8_t rows[4];                                                                   \
    check(fn(1, 0, rows, 4, NULL) == kInvalidParameter, name, "no overlapped record"); \
    check(fn(kHighBoard, 0, rows, 4, NULL) == kInvalidIndex, name, "board refused");   \
  }

/* The bad board comes first, with h preset to 1, to show a refusal clears the output; a null
   output gives kNoAccess here, not kInvalidAddress. */
#define TEST_DEVICE_HANDLE(fn, name)                                                       \
  {                                                                                        \
    uintptr_t h = 1;                                                                       \
    check(fn(kHighBoard, &h) == kInvalidIndex && h == 0, name, "board refused, output 0"); \
    check(fn(1, &h) == 0 && h != 0, name, "the board's handle");                           \
    check(fn(1, NULL) == kNoAccess, name, "nil output");                                   \
  }

/* BAR 2 of board 1 is based at 0xE000 on this machine; BAR 6 is past the six a PCI device has, and
   the refusal also clears the output. */
#define TEST_BAR_BASE(fn, name)                                                             \
  {                                                                                         \
    uint32_t base = 1;                                                                      \
    check(fn(1, 2, &base) == 0 && base == 0xE000, name, "base of BAR 2");                   \
    check(fn(1, 6, &base) == kInvalidParameter && base == 0, name, "no BAR 6, output 0");   \
    check(fn(kHighBoard, 2, &base) == kInvalidIndex, name, "board refused");                \
  }

/* Analog-input settings on board 1 (32-bit start/stop words). */
#define TEST_SET_RANGE1(fn, name)                                                         \
  {                                                                                       \
    PIO_Out32(1, 0x1C, 0x76543210);                                                       \
    check(fn(1, 1, 2, 0x3031E142) == 0 && PIO_In32(1, 0x1C) == 0x76543710, name,          \
          "channel 2 at +-10 V");                                                         \
    check(fn(1, 1, 0, 6) == kInvalidParameter, name, "code 6 refused");                   \
    check(fn(kHighBoard, 0, 0, 1) == kInvalidIndex, name, "board refused");               \
  }

/* Traced on the nibbles of 0x76543210, channel c at bits 4c to 4c+3: channel 0 takes code 1,
   channel 1 keeps its 1 under 0xFFFFFFFF, and code 5, the last, fills channels 2 to 7, giving
   0x55555511. */
#define TEST_SET_RANGE_ALL(fn, name)                                                      \
  {                                                                                       \
    static const uint32_t codes[3] = {1, 0xFFFFFFFF, 5};                                  \
    PIO_Out32(1, 0x18, 0x76543210);                                                       \
    check(fn(1, 0, 3, codes) == 0 && PIO_In32(1, 0x18) == 0x55555511, name,               \
          "last code for the rest, 0xFFFFFFFF keeps");                                    \
    check(fn(1, 0, 1, NULL) == kInvalidAddress, name, "nil codes");                       \
    check(fn(kHighBoard, 0, 3, codes) == kInvalidIndex, name, "board refused");           \
  }

/* 1000 Hz gives the divisor 10000 in sequencer 1's register 0x14, from a 10 MHz clock; 20 MHz is
   faster than the clock can divide to. */
#define TEST_SET_RATE(fn, name)                                                           \
  {                                                                                       \
    check(fn(1, 1, 1000.0) == 0 && PIO_In32(1, 0x14) == 10000, name, "divisor 10000");    \
    check(fn(1, 1, 2e7) == kInvalidData, name, "too fast for the clock");                 \
    check(fn(kHighBoard, 0, 1000.0) == kInvalidIndex, name, "board refused");             \
  }

/* Sequencer 0's divisor lives at 0x10; 4000 reads back as 10 MHz / 4000 = 2500 Hz. */
#define TEST_GET_RATE(fn, name)                                                           \
  {                                                                                       \
    double hz = -1;                                                                       \
    PIO_Out32(1, 0x10, 4000);                                                             \
    check(fn(1, 0, &hz) == 0 && hz == 2500.0, name, "10 MHz / 4000");                     \
    check(fn(1, 0, NULL) == kInvalidAddress, name, "nil output");                         \
    check(fn(kHighBoard, 0, &hz) == kInvalidIndex, name, "board refused");                \
  }

/* The 0x800 already in the register survives the write; nine channels is past the eight a
   sequencer has and is refused with kInvalidIndex. */
#define TEST_SET_CHANNEL_COUNT(fn, name)                                                  \
  {                                                                                       \
    PIO_Out32(1, 0x3C, 0x800);                                                            \
    check(fn(1, 1, 3) == 0 && PIO_In32(1, 0x3C) == 0x22800, name, "three channels");      \
    check(fn(1, 1, 9) == kInvalidIndex, name, "nine channels refused");                   \
    check(fn(kHighBoard, 0, 1) == kInvalidIndex, name, "board refused");                  \
  }

/* Any nonzero flag counts as differential, 7 included; 0 selects single-ended. */
#define TEST_SET_DIFFERENTIAL(fn, name)                                                   \
  {                                                                                       \
    PIO_Out32(1, 0x38, 0x800);                                                            \
    PIO_Out32(1, 0x3C, 0);                                                                \
    check(fn(1, 7) == 0 && PIO_In32(1, 0x38) == 0x20000, name, "differential");           \
    check(fn(1, 0) == 0 && PIO_In32(1, 0x3C) == 0x20800, name, "single-ended");           \
    check(fn(kHighBoard, 1) == kInvalidIndex, name, "board refused");                     \
  }

/* Acquisition on board 1 (the 32-bit family) at 100 k rows/s; board 0 cannot acquire. */
static void StartPace(void) { PIO_Out32(1, 0x10, 100); }

/* Waits (60 s at most) until a polling acquisition on board 1 has rows. */
static int RowsWaiting(void) {
  /* ADC_PollData returns 0 once rows are waiting; after 60 s this returns 0, so the check fails
     rather than the run hanging. */
  const time_t end = time(NULL) + 60;
  while (ADC_PollData(1, 0) != 0)
    if (time(NULL) > end) return 0;
  return 1;
}

/* The callback adds to these while main spins reading them, so they are _Atomic. */
static _Atomic uint32_t callbackRows;
static _Atomic uint64_t callbackBoard;
/* Only the board and the row count are kept, and each call adds its DataCt. */
static void TARNOK_STDCALL OnRawRows(uint64_t iBoard, uint32_t iSequencer, uint32_t DataCt,
                                     uint32_t* pDataRaw) {
  (void)iSequencer;
  (void)pDataRaw;
  callbackBoard = iBoard;
  callbackRows += DataCt;
}

/* Even a bad board gets kNotSupported, so that answer comes before any index check. */
#define TEST_CONFIGURE(fn, name) \
  check(fn(kHighBoard, 9, 1, 2) == kNotSupported, name, "not supported");

/* SampleCt 0 returns 0 before the board is checked. One requested row still yields a full 512-row
   chunk, and asking for 513 gives kHandleEOF with 512 read: the block ends after its chunk. The
   buffer has 513 entries so the larger request stays in bounds. */
#define TEST_ACQUIRE_BLOCK(fn, name)                                                      \
  {                                                                                       \
    uint32_t rows[kRowsPerChunk + 1], got = 0;                                            \
    StartPace();                                                                          \
    check(fn(kHighBoard, 0, 0) == 0, name, "no rows: nothing checked");                   \
    check(fn(1, 1, 5) == kInvalidIndex, name, "sequencer 1 refused");                     \
    check(fn(0, 0, 5) == kBadDevType, name, "16-bit family refused");                     \
    check(fn(kHighBoard, 0, 5) == kInvalidIndex, name, "board refused");                  \
    check(fn(1, 0, 1) == 0 && RowsWaiting(), name, "one row: one chunk");                 \
    check(ADC_GetDataRaw(1, 0, kRowsPerChunk + 1, &got, rows) == kHandleEOF &&            \
              got == kRowsPerChunk,                                                       \
          name, "a whole chunk");                                                         \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
  }

/* A second start while streaming is busy; the stream is ended before board 0 is tried, so board 1
   is not left running. */
#define TEST_ACQUIRE_STREAM(fn, name)                                                     \
  {                                                                                       \
    StartPace();                                                                          \
    check(fn(1, 0) == 0, name, "started");                                                \
    check(fn(1, 0) == kBusy, name, "busy");                                               \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(fn(0, 0) == kBadDevType, name, "16-bit family refused");                        \
    check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");                     \
  }

/* Ending with nothing running, and ending twice, both give kNotReady. */
#define TEST_ACQUIRE_END(fn, name)                                                        \
  {                                                                                       \
    check(fn(1, 0) == kNotReady, name, "nothing to end");                                 \
    check(ADC_AcquireStream(1, 0) == 0 && fn(1, 0) == 0, name, "ended");                  \
    check(fn(1, 0) == kNotReady, name, "once");                                           \
    check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");                     \
  }

/* callbackBoard starts at 99 so a value left from earlier cannot pass. The callback cannot change
   during acquisition (kBusy). The loop spins until one chunk's rows have arrived or 60 s pass, and
   clearing works again after the end. */
#define TEST_SET_CALLBACK(fn, name)                                                       \
  {                                                                                       \
    const time_t end = time(NULL) + 60;                                                   \
    StartPace();                                                                          \
    callbackRows = 0;                                                                     \
    callbackBoard = 99;                                                                   \
    check(fn(1, 0, 0, (TPCallbackProc)OnRawRows) == kInvalidHookFilter, name,             \
          "type 0 refused");                                                              \
    check(fn(1, 0, TARNOK_CT_RAW, (TPCallbackProc)OnRawRows) == 0, name, "registered");   \
    check(ADC_AcquireStream(1, 0) == 0, name, "started");                                 \
    check(fn(1, 0, TARNOK_CT_NONE, NULL) == kBusy, name, "busy");                         \
    while (callbackRows < kRowsPerChunk && time(NULL) <= end) {                           \
    }                                                                                     \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(callbackRows >= kRowsPerChunk && callbackBoard == 1, name, "rows delivered");   \
    check(fn(1, 0, TARNOK_CT_NONE, NULL) == 0, name, "cleared");                          \
    check(fn(kHighBoard, 0, TARNOK_CT_NONE, NULL) == kInvalidIndex, name, "board refused"); \
  }

/* The three data exports on a block of one chunk. */
#define TEST_GET_DATA(fn, name, T, CHECK_ROW)                                             \
  {                                                                                       \
    T data[4];                                                                            \
    uint16_t status[4], stamps[4];                                                        \
    uint32_t got = 7;                                                                     \
    check(fn(1, 0, 0, &got, data, status, stamps) == 0 && got == 7, name, "no rows asked"); \
    check(fn(1, 0, 4, &got, data, status, stamps) == kNotReady && got == 0, name,         \
          "no acquisition");                                                              \
    StartPace();                                                                          \
    check(ADC_AcquireBlock(1, 0, 4) == 0 && RowsWaiting(), name, "block");                \
    check(fn(1, 0, 4, &got, data, status, stamps) == 0 && got == 4, name, "four rows");   \
    check(CHECK_ROW && stamps[3] == 0, name, "the rows");                                 \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(fn(kHighBoard, 0, 4, &got, data, status, stamps) == kInvalidIndex, name,        \
          "board refused");                                                               \
  }
/* Bit 15 of the first status word must be clear, and data[0] == data[0] fails only for a NaN. */
#define TEST_GET_DATA_V(fn, name) \
  TEST_GET_DATA(fn, name, double, (status[0] & 0x8000) == 0 && data[0] == data[0])
/* Worked example: status words 0x7F00 then 0x0000 (the count wrapping from 127 to 0) give 0x0000 -
   0x7F00 after promotion to int, which masked with 0x7F00 is still 0x100, so a wrap passes as one
   step. */
#define TEST_GET_DATA_COUNTS(fn, name) \
  TEST_GET_DATA(fn, name, uint16_t, (status[0] & 0x8000) == 0 && ((status[1] - status[0]) & 0x7F00) == 0x100)
/* The raw export has no status or timestamp outputs; the count in bits 24 to 30 of row 1 must
   follow row 0's by one, modulo 128. */
#define TEST_GET_DATA_RAW(fn, name)                                                       \
  {                                                                                       \
    uint32_t rows[4] = {0}, got = 7;                                                      \
    check(fn(1, 0, 4, &got, rows) == kNotReady && got == 0, name, "no acquisition");      \
    StartPace();                                                                          \
    check(ADC_AcquireBlock(1, 0, 4) == 0 && RowsWaiting(), name, "block");                \
    check(fn(1, 0, 4, &got, rows) == 0 && got == 4, name, "four rows");                   \
    check(((rows[1] >> 24) & 0x7F) == (((rows[0] >> 24) + 1) & 0x7F), name,              \
          "in sequence");                                                                 \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(fn(kHighBoard, 0, 4, &got, rows) == kInvalidIndex, name, "board refused");      \
  }

/* Before any acquisition the poll gives kNotReady, and 0 once rows are waiting. */
#define TEST_POLL_DATA(fn, name)                                                          \
  {                                                                                       \
    check(fn(1, 0) == kNotReady, name, "no acquisition");                                 \
    StartPace();                                                                          \
    check(ADC_AcquireBlock(1, 0, 1) == 0 && RowsWaiting() && fn(1, 0) == 0, name, "rows"); \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");                     \
  }

/* The first clear discards the waiting rows; as the one-row block delivers only one chunk, a
   second clear and a poll both give kHandleEOF. */
#define TEST_CLEAR_DATA(fn, name)                                                         \
  {                                                                                       \
    check(fn(1, 0) == kNotReady, name, "no acquisition");                                 \
    StartPace();                                                                          \
    check(ADC_AcquireBlock(1, 0, 1) == 0 && RowsWaiting(), name, "block");                \
    check(fn(1, 0) == 0 && fn(1, 0) == kHandleEOF && ADC_PollData(1, 0) == kHandleEOF,    \
          name, "cleared");                                                               \
    check(ADC_AcquireEnd(1, 0) == 0, name, "ended");                                      \
    check(fn(kHighBoard, 0) == kInvalidIndex, name, "board refused");                     \
  }

/* Immediate conversions of the simulated cards' default inputs, single-ended: sequencer s's
 * channel c at +-10 mV * (8s + c + 1), the sign alternating from +; at +-5 V (code 1) 10 mV
 * are 32 counts. */
/* As doubles: on i386 a literal may be evaluated at the x87's wider precision. */
static const double kV001 = 0.01, kV011 = 0.11, kVm016 = -0.16;

/* Writes the same words to 0x38 and 0x3C on both boards, 16-bit for board 0's family and 32-bit
   for board 1's, so the immediate results do not depend on what the settings tests left there. */
static void single_ended_inputs(void) {
  PIO_Out16(0, 0x38, 0x800);
  PIO_Out16(0, 0x3C, 0x800);
  PIO_Out32(1, 0x38, 0x800);
  PIO_Out32(1, 0x3C, 0x800);
}

/* The scan fills 16 rows, 8 channels of each sequencer. Row 0 is +10 mV, 32 counts, so 0x20 with
   bit 16 set. Row 9 is sequencer 1's channel 1: 10 mV * (8 + 1 + 1) = 100 mV, negative at odd
   position 9, so -320 counts in the low 16 bits. */
#define TEST_SCAN_RAW(fn, name)                                                           \
  {                                                                                       \
    single_ended_inputs();                                                                \
    uint32_t rows[16];                                                                    \
    int b;                                                                                \
    for (b = 0; b < 2; ++b) {                                                             \
      check(fn((uint64_t)b, rows, 1) == 0 && (rows[0] & 0x8007FFFF) == 0x10020 &&         \
                (rows[9] & 0x8007FFFF) == (0x10000 | (uint16_t)-320),                     \
            name, "channels 0 of sequencer 0 and 1 of sequencer 1");                      \
    }                                                                                     \
    check(fn(1, rows, 6) == kInvalidParameter, name, "code 6 refused");                   \
    check(fn(kHighBoard, rows, 1) == kInvalidIndex, name, "board refused");               \
  }

/* volts[15] is sequencer 1's channel 7: 10 mV * 16 = 160 mV, negative at odd position 15. */
#define TEST_SCAN_V(fn, name)                                                             \
  {                                                                                       \
    single_ended_inputs();                                                                \
    double volts[16];                                                                     \
    check(fn(1, volts, 1) == 0 && volts[0] == kV001 && volts[15] == kVm016, name,         \
          "both sequencers in volts");                                                    \
    check(fn(1, NULL, 1) == kInvalidAddress, name, "nil output");                         \
    check(fn(kHighBoard, volts, 1) == kInvalidIndex, name, "board refused");              \
  }

/* Board 0, sequencer 1, channel 2 is 10 mV * 11 = 110 mV, position 10 in the scan and so positive:
   11 * 32 = 352 counts. The refused channel 8 clears the output to 0. */
#define TEST_IMMEDIATE_RAW(fn, name)                                                      \
  {                                                                                       \
    single_ended_inputs();                                                                \
    uint32_t data = 7;                                                                    \
    check(fn(0, 1, &data, 2, 1) == 0 && (data & 0x8007FFFF) == 0x10000 + 352, name,       \
          "sequencer 1, channel 2");                                                      \
    check(fn(0, 0, &data, 8, 1) == kInvalidIndex && data == 0, name, "no channel 8");     \
    check(fn(kHighBoard, 0, &data, 0, 1) == kInvalidIndex, name, "board refused");        \
  }

/* A refused conversion stores NaN, which is the only value for which v != v holds. */
#define TEST_IMMEDIATE_V(fn, name)                                                        \
  {                                                                                       \
    single_ended_inputs();                                                                \
    double v = 0;                                                                         \
    check(fn(1, 1, &v, 2, 1) == 0 && v == kV011, name, "sequencer 1, channel 2");         \
    v = 0;                                                                                \
    check(fn(kHighBoard, 0, &v, 0, 1) == kInvalidIndex && v != v, name,                   \
          "board refused, NaN");                                                          \
  }

int main(void) {
  /* Every expectation below depends on the two-board machine, so any other machine stops the run
     here. */
  if (BRD_GetHighestBoardIndex() != 1) {
    printf("FAILED: the machine has not two boards; run with KESTRIN_MACHINE naming "
           "tests/library/machines/c-api\n");
    return 1;
  }

  /* The order matters: the three expansions of each macro share register state, each test presets
     what it reads back, and TEST_DAC_V needs the range TEST_DAC_RANGE_ALL left on output 3. */
  EACH_NAME(BRD_GetHighestBoardIndex, TEST_HIGHEST)
  EACH_NAME(BRD_GetNameA, TEST_NAME_A)
  EACH_NAME(BRD_GetNameW, TEST_NAME_W)
  EACH_NAME(BRD_GetSerialNumber, TEST_SERIAL)
  EACH_NAME(BRD_Reset, TEST_RESET)
  EACH_NAME(BRD_GetDeviceID, TEST_DEVICE_ID)
  EACH_NAME(ADC_SetRange1, TEST_SET_RANGE1)
  EACH_NAME(ADC_SetRangeAll, TEST_SET_RANGE_ALL)
  EACH_NAME(ADC_SetRate, TEST_SET_RATE)
  EACH_NAME(ADC_GetRate, TEST_GET_RATE)
  EACH_NAME(ADC_SetChannelCount, TEST_SET_CHANNEL_COUNT)
  EACH_NAME(ADC_SetDifferential, TEST_SET_DIFFERENTIAL)
  EACH_NAME(ADC_GetImmediateScanRaw, TEST_SCAN_RAW)
  EACH_NAME(ADC_GetImmediateScanV, TEST_SCAN_V)
  EACH_NAME(ADC_GetImmediateRaw, TEST_IMMEDIATE_RAW)
  EACH_NAME(ADC_GetImmediateV, TEST_IMMEDIATE_V)
  EACH_NAME(DAC_SetRange1, TEST_DAC_RANGE1)
  EACH_NAME(DAC_SetRangeAll, TEST_DAC_RANGE_ALL)
  EACH_NAME(DAC_OutputCounts, TEST_DAC_COUNTS)
  EACH_NAME(DAC_OutputV, TEST_DAC_V)
  EACH_NAME(ADC_ConfigureAcquire, TEST_CONFIGURE)
  EACH_NAME(ADC_AcquireBlock, TEST_ACQUIRE_BLOCK)
  EACH_NAME(ADC_AcquireStream, TEST_ACQUIRE_STREAM)
  EACH_NAME(ADC_AcquireEnd, TEST_ACQUIRE_END)
  EACH_NAME(ADC_SetCallback, TEST_SET_CALLBACK)
  EACH_NAME(ADC_GetDataV, TEST_GET_DATA_V)
  EACH_NAME(ADC_GetDataCounts, TEST_GET_DATA_COUNTS)
  EACH_NAME(ADC_GetDataRaw, TEST_GET_DATA_RAW)
  EACH_NAME(ADC_PollData, TEST_POLL_DATA)
  EACH_NAME(ADC_ClearData, TEST_CLEAR_DATA)
  EACH_NAME(PIO_In8, TEST_IN8)
  EACH_NAME(PIO_In16, TEST_IN16)
  EACH_NAME(PIO_In32, TEST_IN32)
  EACH_NAME(PIO_Out8, TEST_OUT8)
  EACH_NAME(PIO_Out16, TEST_OUT16)
  EACH_NAME(PIO_Out32, TEST_OUT32)
  EACH_NAME(PIO_INS8, TEST_INS8)
  EACH_NAME(PIO_INS16, TEST_INS16)
  EACH_NAME(PIO_INS32, TEST_INS32)
  EACH_NAME(PIO_OUTS8, TEST_OUTS8)
  EACH_NAME(PIO_OUTS16, TEST_OUTS16)
  EACH_NAME(PIO_OUTS32, TEST_OUTS32)
  EACH_NAME(PIO_WaitForIRQ, TEST_WAIT)
  EACH_NAME(PIO_PollForIRQ, TEST_POLL)
  EACH_NAME(PIO_AbortIRQWait, TEST_ABORT)
  EACH_NAME(PIO_DMAPiongControl, TEST_DMA_CONTROL)
  EACH_NAME(PIO_DMAPiongIn, TEST_DMA_IN)
  EACH_NAME(PIO_GetDeviceHandle, TEST_DEVICE_HANDLE)
  EACH_NAME(PIO_QueryBARBase, TEST_BAR_BASE)
  EACH_NAME(PIO_DMAChPiongIn, TEST_DMA_CH_IN)

  printf("c-api-test: %d of %d checks failed\n", failures, checks);
  /* The exit status is nonzero when any check failed, so a test runner sees the result without
     reading the output. */
  return failures == 0 ? 0 : 1;
}
