// tarnok-nocard-test.exe: the x86-64 Tarnok.dll on Windows without the Kestrin driver, as
// under wine64 (scripts/wine-run.sh). Without the driver the board table is empty and every
// board index is out of range. What can be checked then is checked under all three names of
// every export: the answer for a bad board (result, outputs, last error), and the checks that
// come before the board check, against caller memory that VirtualAlloc and VirtualProtect
// make unusable (which runs the DLL's VirtualQuery-based memory checks). The DLL is loaded by
// name, as an application loads it, and unloaded and loaded again several times in one
// process, which must leave no handle behind.
//
// One row of kCases per case; every export needs at least one row (the program lists the
// DLL's exports and fails for an export without one), and rows of new exports join in
// export order.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Tarnok.h"
#include "process_counts.h"
#include "report.h"

using process_counts::HandleCount;

namespace {

constexpr uint32_t kInvalidIndex = ERROR_INVALID_INDEX;      // 1413
constexpr uint32_t kInvalidAddress = ERROR_INVALID_ADDRESS;  // 487
constexpr uint32_t kNoAccess = ERROR_NOACCESS;               // 998
constexpr uint32_t kNotSupported = ERROR_NOT_SUPPORTED;      // 50
constexpr uint8_t kFill = 0xEE;                              // caller memory before a call

// Indexes that no board has when there is no board: the first, one with high bits set, the
// all-ones biNone.
constexpr uint64_t kBadBoards[] = {0, 1, 0x100000000ull, ~0ull};

// Caller memory of every kind that the checks must refuse or accept, one page each.
class Pages {
 public:
  Pages() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 6 * page_, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ == nullptr) return;
    const DWORD protect[] = {PAGE_READWRITE, PAGE_NOACCESS, PAGE_READONLY,
                             PAGE_READWRITE | PAGE_GUARD, PAGE_READWRITE};
    for (size_t i = 0; i < 5; ++i) {
      // Filled while writable, then given its protection.
      VirtualAlloc(base_ + i * page_, page_, MEM_COMMIT, PAGE_READWRITE);
      std::memset(base_ + i * page_, kFill, page_);
      DWORD old = 0;
      VirtualProtect(base_ + i * page_, page_, protect[i], &old);
    }
    // Page 5 stays reserved, never committed.
  }
  ~Pages() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Writable memory, refilled with kFill for each case.
  uint8_t* writable() const { return base_; }
  // The last n bytes of writable memory, followed by a no-access page: a buffer of more than n
  // bytes here runs into it.
  uint8_t* beforeNoAccess(size_t n) const { return base_ + page_ - n; }
  uint8_t* noAccess() const { return base_ + page_; }
  uint8_t* readOnly() const { return base_ + 2 * page_; }
  uint8_t* guard() const { return base_ + 3 * page_; }
  uint8_t* reserved() const { return base_ + 5 * page_; }
  size_t page() const { return page_; }

  void Refill() const { std::memset(base_, kFill, page_); }
  // Whether n bytes at p still hold kFill.
  static bool Untouched(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
      if (bytes[i] != kFill) return false;
    return true;
  }
  // Whether the read-only and guard pages are as they were (a guard page that was touched
  // has lost its guard).
  bool OthersIntact() const {
    MEMORY_BASIC_INFORMATION mbi;
    return Untouched(readOnly(), page_) &&
           VirtualQuery(guard(), &mbi, sizeof mbi) == sizeof mbi &&
           (mbi.Protect & PAGE_GUARD) != 0;
  }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

// What went wrong in one case under one name.
class Check {
 public:
  void That(bool ok, const char* format, ...) {
    if (ok) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    failures_.push_back(text);
  }
  void Status(uint32_t got, uint32_t want, const char* what) {
    That(got == want, "%s: %lu, want %lu", what, static_cast<unsigned long>(got),
         static_cast<unsigned long>(want));
  }
  // The result and the last-error value that a refused board leaves.
  void BadBoard(uint32_t got, const char* what) {
    const DWORD error = GetLastError();
    Status(got, kInvalidIndex, what);
    That(error == kInvalidIndex, "%s: last error %lu, want 1413", what,
         static_cast<unsigned long>(error));
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

template <class F>
F As(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// The export under test, with the declared type of `name` (on x86-64 the stdcall twin has
// the same calling convention as the function).
#define FN(name) As<decltype(&name)>(proc)

struct Case {
  const char* function;  // the export, without a prefix
  const char* what;
  void (*run)(FARPROC proc, const Pages& pages, Check& check);
};

// Runs a case over every bad board index, with fresh memory and a last-error value that the
// export must replace.
#define EACH_BAD_BOARD for (uint64_t b : kBadBoards) if (pages.Refill(), SetLastError(0xBEEF), true)

template <class T>
void OneElementIn(const Pages& pages, Check& check, T failure,
                  uint32_t (*fn)(uint64_t, uint32_t, uint32_t, T*) noexcept) {
  EACH_BAD_BOARD {
    T* element = reinterpret_cast<T*>(pages.writable());
    check.BadBoard(fn(b, 0, 1, element), "one element");
    check.That(element[0] == failure, "the element holds the failure value");
    check.That(Pages::Untouched(element + 1, sizeof(T)), "only the first element written");
    pages.Refill();
    SetLastError(0xBEEF);
    check.BadBoard(fn(b, 0, 3, element), "three elements");
    check.That(Pages::Untouched(element, 3 * sizeof(T)), "three elements: nothing written");
  }
}

template <class T>
void OneElementInBadMemory(const Pages& pages, Check& check,
                           uint32_t (*fn)(uint64_t, uint32_t, uint32_t, T*) noexcept) {
  std::vector<void*> bad = {nullptr, pages.noAccess(), pages.readOnly(), pages.guard(),
                            pages.reserved()};
  if (sizeof(T) > 1) bad.push_back(pages.beforeNoAccess(sizeof(T) / 2));
  EACH_BAD_BOARD {
    for (void* p : bad)
      check.Status(fn(b, 0, 1, static_cast<T*>(p)), kInvalidAddress, "unwritable element");
  }
  check.That(pages.OthersIntact(), "read-only and guard pages untouched");
}

template <class T>
void OneElementOutBadMemory(const Pages& pages, Check& check,
                            uint32_t (*fn)(uint64_t, uint32_t, uint32_t, const T*) noexcept) {
  std::vector<void*> bad = {nullptr, pages.noAccess(), pages.guard(), pages.reserved()};
  if (sizeof(T) > 1) bad.push_back(pages.beforeNoAccess(sizeof(T) / 2));
  EACH_BAD_BOARD {
    for (void* p : bad)
      check.Status(fn(b, 0, 1, static_cast<const T*>(p)), kInvalidAddress, "unreadable element");
    // Reading is all that a write needs: read-only memory passes on to the board check.
    SetLastError(0xBEEF);
    check.BadBoard(fn(b, 0, 1, reinterpret_cast<const T*>(pages.readOnly())),
                   "read-only element");
    check.BadBoard(fn(b, 0, 3, reinterpret_cast<const T*>(pages.writable())), "three elements");
  }
  check.That(pages.OthersIntact(), "read-only and guard pages untouched");
}

template <class T>
void SingleIn(const Pages& pages, Check& check, T failure,
              T (*fn)(uint64_t, uint32_t) noexcept) {
  EACH_BAD_BOARD {
    const T value = fn(b, 0x70);
    const DWORD error = GetLastError();
    check.That(value == failure, "the failure value");
    check.That(error == kInvalidIndex, "last error %lu, want 1413",
               static_cast<unsigned long>(error));
  }
}

// Exports that take a board and nothing else that matters here.
template <class F>
void BoardOnly(const Pages& pages, Check& check, F call) {
  EACH_BAD_BOARD check.BadBoard(call(b), "bad board");
}

// Exports whose output must stay as it was when the board is refused (the board is checked
// first), for a good output and for outputs that cannot be used.
template <class T, class F>
void OutputUntouched(const Pages& pages, Check& check, F call) {
  EACH_BAD_BOARD {
    T* out = reinterpret_cast<T*>(pages.writable());
    check.BadBoard(call(b, out), "writable output");
    check.That(Pages::Untouched(out, sizeof(T)), "the output untouched");
    for (void* p : {static_cast<void*>(nullptr), static_cast<void*>(pages.noAccess()),
                    static_cast<void*>(pages.readOnly()), static_cast<void*>(pages.guard())}) {
      SetLastError(0xBEEF);
      check.BadBoard(call(b, static_cast<T*>(p)), "an output that cannot be used");
    }
  }
  check.That(pages.OthersIntact(), "read-only and guard pages untouched");
}

// Values that the analog exports take for a channel or a range argument.
constexpr uint32_t kAll = 0xFFFFFFFF;          // every channel (Ch)
constexpr uint32_t kNoChange = 0xFFFFFFFF;     // keep the range
constexpr uint32_t kBipolar10 = 0x3031E142;    // +-10 V, a range constant of both families
constexpr uint32_t kCurrent4_20 = 0x30323449;  // 4-20 mA, an analog-output range
constexpr uint64_t kNaNBits = 0xFFF8000000000000ull;  // the "no value" that outputs are preset to

// A callback to register; nothing runs it when the registration is refused.
void TARNOK_STDCALL NeverCalled() {}

// A pointer `offset` bytes into caller memory, or nil for nil memory.
template <class T>
T* At(uint8_t* memory, size_t offset = 0) {
  return memory == nullptr ? nullptr : reinterpret_cast<T*>(memory + offset);
}

// Exports that check the board before anything else: before their other arguments and before
// they touch caller memory. Every variant of the arguments, valid or not, gets the board's
// 1413 and last error, and writable memory stays untouched. With `bytes` of caller memory,
// call(b, args, memory) runs with memory that is writable, nil, no-access, read-only,
// guarded, reserved, and running into a no-access page; with none, once per variant.
template <class Args, size_t N, class F>
void BoardFirst(const Pages& pages, Check& check, const Args (&variants)[N], size_t bytes,
                F call) {
  std::vector<uint8_t*> memories = {pages.writable()};
  if (bytes > 0) {
    for (uint8_t* p : {static_cast<uint8_t*>(nullptr), pages.noAccess(), pages.readOnly(),
                       pages.guard(), pages.reserved()})
      memories.push_back(p);
    if (bytes > 1) memories.push_back(pages.beforeNoAccess(bytes / 2));
  }
  EACH_BAD_BOARD {
    for (size_t v = 0; v < N; ++v) {
      for (size_t m = 0; m < memories.size(); ++m) {
        char what[96];
        std::snprintf(what, sizeof what, "board %lx:%08lx, arguments #%u, memory #%u",
                      static_cast<unsigned long>(b >> 32), static_cast<unsigned long>(b),
                      static_cast<unsigned>(v), static_cast<unsigned>(m));
        pages.Refill();
        SetLastError(0xBEEF);
        check.BadBoard(call(b, variants[v], memories[m]), what);
        check.That(Pages::Untouched(pages.writable(), pages.page()),
                   "%s: writable memory untouched", what);
      }
    }
  }
  check.That(pages.OthersIntact(), "read-only and guard pages untouched");
}

const Case kCases[] = {
    {"BRD_GetHighestBoardIndex", "no board: all ones",
     [](FARPROC proc, const Pages&, Check& check) {
       check.That(FN(BRD_GetHighestBoardIndex)() == ~uint64_t{0}, "not all ones");
     }},
    {"BRD_GetNameA", "bad board: 1413, nothing written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         char* buf = reinterpret_cast<char*>(pages.writable());
         auto* len = reinterpret_cast<uint32_t*>(pages.writable() + 64);
         check.BadBoard(FN(BRD_GetNameA)(b, 16, buf, len), "bad board");
         check.That(Pages::Untouched(buf, 68 + 4), "buffer and length untouched");
         SetLastError(0xBEEF);
         check.BadBoard(FN(BRD_GetNameA)(b, 16, reinterpret_cast<char*>(pages.noAccess()),
                                         reinterpret_cast<uint32_t*>(pages.readOnly())),
                        "buffers that cannot be used");
       }
     }},
    {"BRD_GetNameW", "bad board: 1413, nothing written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         auto* buf = reinterpret_cast<TWideChar*>(pages.writable());
         auto* len = reinterpret_cast<uint32_t*>(pages.writable() + 64);
         check.BadBoard(FN(BRD_GetNameW)(b, 16, buf, len), "bad board");
         check.That(Pages::Untouched(buf, 68 + 4), "buffer and length untouched");
         SetLastError(0xBEEF);
         check.BadBoard(FN(BRD_GetNameW)(b, 16, reinterpret_cast<TWideChar*>(pages.noAccess()),
                                         reinterpret_cast<uint32_t*>(pages.readOnly())),
                        "buffers that cannot be used");
       }
     }},
    {"BRD_GetSerialNumber", "bad board: 1413, output untouched",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OutputUntouched<uint64_t>(pages, check, [proc](uint64_t b, uint64_t* out) {
         return FN(BRD_GetSerialNumber)(b, out);
       });
     }},
    {"BRD_Reset", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(BRD_Reset)(b); });
     }},
    {"DAC_SetRange1", "bad board: 1413 before the channel and range are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // Ch, Range: good ones, every output, a bad output, a code that no family has, a
       // current range, no change (which a good board answers with 0 at once).
       static constexpr uint32_t kArgs[][2] = {{0, 0}, {kAll, kBipolar10}, {8, 1},
                                               {0, 7}, {3, kCurrent4_20}, {9, kNoChange}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const auto& a, uint8_t*) {
         return FN(DAC_SetRange1)(b, a[0], a[1]);
       });
     }},
    {"DAC_SetRangeAll",
     "bad board: 1413 before the ranges are read, also from memory that cannot be read",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // RangeCt; the ranges are the caller memory, whose fill is no range.
       static constexpr uint32_t kCounts[] = {1, 4, 8, 10, 0};
       BoardFirst(pages, check, kCounts, 8 * sizeof(uint32_t),
                  [proc](uint64_t b, uint32_t count, uint8_t* memory) {
                    return FN(DAC_SetRangeAll)(b, count, At<const uint32_t>(memory));
                  });
     }},
    {"DAC_OutputCounts", "bad board: 1413 before the channel and counts are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       struct Output {
         uint32_t Ch;
         uint64_t Counts;
       };
       static constexpr Output kArgs[] = {
           {0, 0}, {kAll, 0xFFFF}, {3, 0x10000}, {0, 0x100000000ull}, {8, 1}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const Output& a, uint8_t*) {
         return FN(DAC_OutputCounts)(b, a.Ch, a.Counts);
       });
     }},
    {"DAC_OutputV", "bad board: 1413 before the channel and value are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       struct Output {
         uint32_t Ch;
         double V;
       };
       static constexpr Output kArgs[] = {{0, 0.0},
                                          {kAll, 5.0},
                                          {0, 1e300},
                                          {0, std::numeric_limits<double>::quiet_NaN()},
                                          {0, std::numeric_limits<double>::infinity()},
                                          {8, 0.0}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const Output& a, uint8_t*) {
         return FN(DAC_OutputV)(b, a.Ch, a.V);
       });
     }},
    {"ADC_SetRange1", "bad board: 1413 before the sequencer, channel and range are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, Ch, RangeCode: good ones, every channel, a bad sequencer, a bad channel,
       // a code that no range has, no change (which a good board answers with 0 at once).
       static constexpr uint32_t kArgs[][3] = {{0, 0, 1}, {1, kAll, kBipolar10}, {2, 0, 1},
                                               {0, 8, 1}, {0, 0, 6}, {0, 9, kNoChange}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const auto& a, uint8_t*) {
         return FN(ADC_SetRange1)(b, a[0], a[1], a[2]);
       });
     }},
    {"ADC_SetRangeAll",
     "bad board: 1413 before the codes are read, also from memory that cannot be read",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, RangeCt; the codes are the caller memory, whose fill is no range code.
       static constexpr uint32_t kArgs[][2] = {{0, 1}, {1, 8}, {0, 12}, {2, 1}, {0, 0}};
       BoardFirst(pages, check, kArgs, 8 * sizeof(uint32_t),
                  [proc](uint64_t b, const auto& a, uint8_t* memory) {
                    return FN(ADC_SetRangeAll)(b, a[0], a[1], At<const uint32_t>(memory));
                  });
     }},
    {"ADC_SetRate", "bad board: 1413 before the rate is looked at, even one that has no divisor",
     [](FARPROC proc, const Pages& pages, Check& check) {
       struct Rate {
         uint32_t iSequencer;
         double Hz;
       };
       static constexpr Rate kArgs[] = {{0, 1000.0},
                                        {1, 0.0},
                                        {0, -1000.0},
                                        {0, 3e7},  // faster than the clock: no divisor
                                        {0, std::numeric_limits<double>::infinity()},
                                        {0, std::numeric_limits<double>::quiet_NaN()},
                                        {2, 1000.0}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const Rate& a, uint8_t*) {
         return FN(ADC_SetRate)(b, a.iSequencer, a.Hz);
       });
     }},
    {"ADC_GetRate",
     "bad board: 1413 before pHz is preset; pHz untouched, also one that cannot be written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       BoardFirst(pages, check, kSequencers, sizeof(double),
                  [proc](uint64_t b, uint32_t s, uint8_t* memory) {
                    return FN(ADC_GetRate)(b, s, At<double>(memory));
                  });
     }},
    {"ADC_SetChannelCount", "bad board: 1413 before the sequencer and count are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, ChCt: good counts, all (8), and counts outside 1-8.
       static constexpr uint32_t kArgs[][2] = {{0, 1}, {1, 8}, {0, kAll}, {0, 0}, {0, 9}, {2, 4}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const auto& a, uint8_t*) {
         return FN(ADC_SetChannelCount)(b, a[0], a[1]);
       });
     }},
    {"ADC_GetImmediateV", "bad board: 1413 with V preset to NaN, nothing else written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, Ch, Range: good ones, a bad sequencer, a bad channel, a bad range.
       static constexpr uint32_t kArgs[][3] = {
           {0, 0, 1}, {1, 7, kNoChange}, {2, 0, 1}, {0, 8, 1}, {0, 0, 6}};
       EACH_BAD_BOARD {
         for (const auto& a : kArgs) {
           pages.Refill();
           SetLastError(0xBEEF);
           auto* v = reinterpret_cast<double*>(pages.writable() + sizeof(double));
           check.BadBoard(FN(ADC_GetImmediateV)(b, a[0], v, a[1], a[2]), "bad board");
           uint64_t bits = 0;
           std::memcpy(&bits, v, sizeof bits);
           check.That(bits == kNaNBits, "V holds NaN");
           check.That(Pages::Untouched(pages.writable(), sizeof(double)) &&
                          Pages::Untouched(v + 1, pages.page() - 2 * sizeof(double)),
                      "nothing but V written");
         }
       }
     }},
    {"ADC_GetImmediateV",
     "a V that cannot be written, also one running into a no-access page: 487 before the board "
     "check",
     [](FARPROC proc, const Pages& pages, Check& check) {
       void* const bad[] = {nullptr,       pages.noAccess(), pages.readOnly(),
                            pages.guard(), pages.reserved(), pages.beforeNoAccess(4)};
       static constexpr uint32_t kArgs[][3] = {{0, 0, 1}, {2, 8, 6}};
       EACH_BAD_BOARD {
         for (void* p : bad)
           for (const auto& a : kArgs)
             check.Status(FN(ADC_GetImmediateV)(b, a[0], static_cast<double*>(p), a[1], a[2]),
                          kInvalidAddress, "unwritable V");
         check.That(Pages::Untouched(pages.writable(), pages.page()), "a refused V untouched");
       }
       check.That(pages.OthersIntact(), "read-only and guard pages untouched");
     }},
    {"ADC_GetImmediateRaw",
     "bad board: 1413 before Data is preset; Data untouched, also one that cannot be written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, Ch, Range: good ones, a bad sequencer, a bad channel, a bad range.
       static constexpr uint32_t kArgs[][3] = {
           {0, 0, 1}, {1, 7, kNoChange}, {2, 0, 1}, {0, 8, 1}, {0, 0, 6}};
       BoardFirst(pages, check, kArgs, sizeof(uint32_t),
                  [proc](uint64_t b, const auto& a, uint8_t* memory) {
                    return FN(ADC_GetImmediateRaw)(b, a[0], At<uint32_t>(memory), a[1], a[2]);
                  });
     }},
    {"ADC_GetImmediateScanRaw", "bad board: 1413 before the range and the scan array are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kRanges[] = {1, kBipolar10, kNoChange, 6};
       BoardFirst(pages, check, kRanges, 16 * sizeof(uint32_t),
                  [proc](uint64_t b, uint32_t range, uint8_t* memory) {
                    return FN(ADC_GetImmediateScanRaw)(b, At<uint32_t>(memory), range);
                  });
     }},
    {"ADC_GetImmediateScanV", "bad board: 1413 before the range and the values are looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kRanges[] = {1, kBipolar10, kNoChange, 6};
       BoardFirst(pages, check, kRanges, 16 * sizeof(double),
                  [proc](uint64_t b, uint32_t range, uint8_t* memory) {
                    return FN(ADC_GetImmediateScanV)(b, At<double>(memory), range);
                  });
     }},
    {"ADC_ConfigureAcquire", "50 for any arguments, a bad board included",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, NewChunkingType, Chunk
       static constexpr uint32_t kArgs[][3] = {{0, 0, 0}, {1, 1, 4096}, {2, 0xFFFFFFFF, 1}};
       EACH_BAD_BOARD {
         for (const auto& a : kArgs)
           check.Status(FN(ADC_ConfigureAcquire)(b, a[0], a[1], a[2]), kNotSupported,
                        "not supported");
       }
     }},
    {"ADC_AcquireBlock", "SampleCt 0: 0 at once, even for a bad board",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       EACH_BAD_BOARD {
         for (uint32_t s : kSequencers)
           check.Status(FN(ADC_AcquireBlock)(b, s, 0), 0, "SampleCt 0");
       }
     }},
    {"ADC_AcquireBlock", "bad board: 1413 before the sequencer is looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, SampleCt: sequencer 0, then sequencers that cannot acquire.
       static constexpr uint32_t kArgs[][2] = {{0, 1}, {0, 0xFFFFFFFF}, {1, 1000}, {2, 1}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const auto& a, uint8_t*) {
         return FN(ADC_AcquireBlock)(b, a[0], a[1]);
       });
     }},
    {"ADC_AcquireStream", "bad board: 1413 before the sequencer is looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       BoardFirst(pages, check, kSequencers, 0, [proc](uint64_t b, uint32_t s, uint8_t*) {
         return FN(ADC_AcquireStream)(b, s);
       });
     }},
    {"ADC_AcquireEnd", "bad board: 1413, not 21",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       BoardFirst(pages, check, kSequencers, 0, [proc](uint64_t b, uint32_t s, uint8_t*) {
         return FN(ADC_AcquireEnd)(b, s);
       });
     }},
    {"ADC_SetCallback", "bad board: 1413 before the callback type is looked at",
     [](FARPROC proc, const Pages& pages, Check& check) {
       struct Registration {
         uint32_t iSequencer;
         uint32_t CallbackType;
         TPCallbackProc pCallback;
       };
       static constexpr Registration kArgs[] = {{0, TARNOK_CT_RAW, NeverCalled},
                                                {1, TARNOK_CT_V, NeverCalled},
                                                {0, TARNOK_CT_COUNTS, nullptr},
                                                {0, TARNOK_CT_NONE, NeverCalled},
                                                {0, 0, NeverCalled},  // no type
                                                {2, TARNOK_CT_RAW, NeverCalled}};
       BoardFirst(pages, check, kArgs, 0, [proc](uint64_t b, const Registration& a, uint8_t*) {
         return FN(ADC_SetCallback)(b, a.iSequencer, a.CallbackType, a.pCallback);
       });
     }},
    {"ADC_GetDataV",
     "bad board: 1413 before the outputs are zeroed, whatever DataCt; outputs untouched, also "
     "ones that cannot be written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       // iSequencer, DataCt: the outputs hold 4 rows; a bad board must not look at them.
       static constexpr uint32_t kArgs[][2] = {{0, 4}, {1, 1}, {0, 0xFFFFFFFF}, {2, 4}, {0, 0}};
       BoardFirst(pages, check, kArgs, 56, [proc](uint64_t b, const auto& a, uint8_t* memory) {
         return FN(ADC_GetDataV)(b, a[0], a[1], At<uint32_t>(memory), At<double>(memory, 8),
                                 At<uint16_t>(memory, 40), At<uint16_t>(memory, 48));
       });
     }},
    {"ADC_GetDataCounts",
     "bad board: 1413 before the outputs are zeroed, whatever DataCt; outputs untouched, also "
     "ones that cannot be written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kArgs[][2] = {{0, 4}, {1, 1}, {0, 0xFFFFFFFF}, {2, 4}, {0, 0}};
       BoardFirst(pages, check, kArgs, 32, [proc](uint64_t b, const auto& a, uint8_t* memory) {
         return FN(ADC_GetDataCounts)(b, a[0], a[1], At<uint32_t>(memory),
                                      At<uint16_t>(memory, 8), At<uint16_t>(memory, 16),
                                      At<uint16_t>(memory, 24));
       });
     }},
    {"ADC_GetDataRaw",
     "bad board: 1413 before the outputs are zeroed, whatever DataCt; outputs untouched, also "
     "ones that cannot be written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kArgs[][2] = {{0, 4}, {1, 1}, {0, 0xFFFFFFFF}, {2, 4}, {0, 0}};
       BoardFirst(pages, check, kArgs, 24, [proc](uint64_t b, const auto& a, uint8_t* memory) {
         return FN(ADC_GetDataRaw)(b, a[0], a[1], At<uint32_t>(memory), At<uint32_t>(memory, 8));
       });
     }},
    {"ADC_PollData", "bad board: 1413, not 21",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       BoardFirst(pages, check, kSequencers, 0, [proc](uint64_t b, uint32_t s, uint8_t*) {
         return FN(ADC_PollData)(b, s);
       });
     }},
    {"ADC_ClearData", "bad board: 1413, not 21",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kSequencers[] = {0, 1, 2};
       BoardFirst(pages, check, kSequencers, 0, [proc](uint64_t b, uint32_t s, uint8_t*) {
         return FN(ADC_ClearData)(b, s);
       });
     }},
    {"BRD_GetDeviceID", "bad board: 1413, output untouched",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OutputUntouched<uint32_t>(pages, check, [proc](uint64_t b, uint32_t* out) {
         return FN(BRD_GetDeviceID)(b, out);
       });
     }},
    {"PIO_In8", "bad board: 0x55, last error 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       SingleIn<uint8_t>(pages, check, 0x55, FN(PIO_In8));
     }},
    {"PIO_In16", "bad board: 0xAA55, last error 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       SingleIn<uint16_t>(pages, check, 0xAA55, FN(PIO_In16));
     }},
    {"PIO_In32", "bad board: 0xAA55AA55, last error 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       SingleIn<uint32_t>(pages, check, 0xAA55AA55, FN(PIO_In32));
     }},
    {"PIO_Out8", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_Out8)(b, 0x70, 0xAB); });
     }},
    {"PIO_Out16", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_Out16)(b, 0x70, 0xABCD); });
     }},
    {"PIO_Out32", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_Out32)(b, 0x70, 1); });
     }},
    {"PIO_INS8", "bad board: 1413; one element gets the failure value",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementIn<uint8_t>(pages, check, 0x55, FN(PIO_INS8));
     }},
    {"PIO_INS8", "one element that cannot be written: 487 before the board check",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementInBadMemory<uint8_t>(pages, check, FN(PIO_INS8));
     }},
    {"PIO_INS16", "bad board: 1413; one element gets the failure value",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementIn<uint16_t>(pages, check, 0xAA55, FN(PIO_INS16));
     }},
    {"PIO_INS16", "one element that cannot be written, also one running into a no-access page: 487",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementInBadMemory<uint16_t>(pages, check, FN(PIO_INS16));
     }},
    {"PIO_INS32", "bad board: 1413; one element gets the failure value",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementIn<uint32_t>(pages, check, 0xAA55AA55, FN(PIO_INS32));
     }},
    {"PIO_INS32", "one element that cannot be written, also one running into a no-access page: 487",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementInBadMemory<uint32_t>(pages, check, FN(PIO_INS32));
     }},
    {"PIO_OUTS8", "one element that cannot be read: 487 before the board check; else 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementOutBadMemory<uint8_t>(pages, check, FN(PIO_OUTS8));
     }},
    {"PIO_OUTS16", "one element that cannot be read: 487 before the board check; else 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementOutBadMemory<uint16_t>(pages, check, FN(PIO_OUTS16));
     }},
    {"PIO_OUTS32", "one element that cannot be read: 487 before the board check; else 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OneElementOutBadMemory<uint32_t>(pages, check, FN(PIO_OUTS32));
     }},
    {"PIO_WaitForIRQ", "bad board: 1413 at once, no event made",
     [](FARPROC proc, const Pages& pages, Check& check) {
       const DWORD before = HandleCount();
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_WaitForIRQ)(b, 0); });
       const DWORD after = HandleCount();
       check.That(after == before, "handles %lu before, %lu after",
                  static_cast<unsigned long>(before), static_cast<unsigned long>(after));
     }},
    {"PIO_PollForIRQ", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_PollForIRQ)(b, 0); });
     }},
    {"PIO_AbortIRQWait", "bad board: 1413",
     [](FARPROC proc, const Pages& pages, Check& check) {
       BoardOnly(pages, check, [proc](uint64_t b) { return FN(PIO_AbortIRQWait)(b, 0); });
     }},
    {"PIO_DMAPiongControl",
     "bad board: 1413 before ReplySize is looked at, even an unreadable one; nothing written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         uint8_t* bytes = pages.writable();
         auto* reply = reinterpret_cast<uint32_t*>(pages.writable() + 16);
         check.BadBoard(FN(PIO_DMAPiongControl)(b, bytes, 1, reply), "bad board");
         check.That(Pages::Untouched(bytes, 20), "control bytes and ReplySize untouched");
         for (void* p : {static_cast<void*>(nullptr), static_cast<void*>(pages.noAccess()),
                         static_cast<void*>(pages.readOnly())}) {
           SetLastError(0xBEEF);
           check.BadBoard(FN(PIO_DMAPiongControl)(b, bytes, 1, static_cast<uint32_t*>(p)),
                          "ReplySize that cannot be used");
         }
       }
     }},
    {"PIO_DMAPiongIn", "bad board: 1413 before the record is looked at; nothing written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         auto* record = reinterpret_cast<OVERLAPPED*>(pages.writable());
         uint8_t* data = pages.writable() + 64;
         check.BadBoard(FN(PIO_DMAPiongIn)(b, data, 16, record), "bad board");
         check.That(Pages::Untouched(pages.writable(), 80), "record and data untouched");
         SetLastError(0xBEEF);
         check.BadBoard(FN(PIO_DMAPiongIn)(b, pages.noAccess(), 16,
                                           reinterpret_cast<OVERLAPPED*>(pages.noAccess())),
                        "record and data that cannot be used");
         SetLastError(0xBEEF);
         check.BadBoard(FN(PIO_DMAPiongIn)(b, data, 16, nullptr), "no record");
       }
     }},
    {"PIO_GetDeviceHandle", "bad board: 1413, the output set to 0",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         auto* out = reinterpret_cast<uintptr_t*>(pages.writable());
         check.BadBoard(FN(PIO_GetDeviceHandle)(b, out), "bad board");
         check.That(*out == 0, "the output is 0");
         check.That(Pages::Untouched(out + 1, 8), "nothing after the output written");
       }
     }},
    {"PIO_GetDeviceHandle", "an output that cannot be written: 998 before the board check",
     [](FARPROC proc, const Pages& pages, Check& check) {
       void* const bad[] = {nullptr, pages.noAccess(), pages.readOnly(), pages.guard(),
                            pages.reserved(), pages.beforeNoAccess(4)};
       EACH_BAD_BOARD {
         for (void* p : bad)
           check.Status(FN(PIO_GetDeviceHandle)(b, static_cast<uintptr_t*>(p)), kNoAccess,
                        "unwritable output");
       }
       check.That(Pages::Untouched(pages.beforeNoAccess(4), 4), "a refused output untouched");
       check.That(pages.OthersIntact(), "read-only and guard pages untouched");
     }},
    {"PIO_QueryBARBase", "bad board: 1413, output untouched",
     [](FARPROC proc, const Pages& pages, Check& check) {
       OutputUntouched<uint32_t>(pages, check, [proc](uint64_t b, uint32_t* out) {
         return FN(PIO_QueryBARBase)(b, 2, out);
       });
     }},
    {"ADC_SetDifferential", "bad board: 1413, whatever the mode",
     [](FARPROC proc, const Pages& pages, Check& check) {
       static constexpr uint32_t kModes[] = {0, 1, 0xFFFFFFFF};
       BoardFirst(pages, check, kModes, 0, [proc](uint64_t b, uint32_t differential, uint8_t*) {
         return FN(ADC_SetDifferential)(b, differential);
       });
     }},
    {"PIO_DMAChPiongIn", "bad board: 1413 before the record is looked at; nothing written",
     [](FARPROC proc, const Pages& pages, Check& check) {
       EACH_BAD_BOARD {
         auto* record = reinterpret_cast<OVERLAPPED*>(pages.writable());
         uint8_t* data = pages.writable() + 64;
         check.BadBoard(FN(PIO_DMAChPiongIn)(b, 0, data, 16, record), "bad board");
         check.That(Pages::Untouched(pages.writable(), 80), "record and data untouched");
         SetLastError(0xBEEF);
         check.BadBoard(FN(PIO_DMAChPiongIn)(b, 0, pages.noAccess(), 16,
                                             reinterpret_cast<OVERLAPPED*>(pages.noAccess())),
                        "record and data that cannot be used");
       }
     }},
};

using windows_test::failures;
using windows_test::Report;

// The names in the export table of a loaded module.
std::vector<std::string> ExportedNames(HMODULE module) {
  std::vector<std::string> names;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.Size == 0) return names;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  return names;
}

// a + b, through snprintf: GCC 12 warns falsely (-Wrestrict) on string concatenation at -O3.
std::string Join(const char* a, const char* b) {
  char text[256];
  std::snprintf(text, sizeof text, "%s%s", a, b);
  return text;
}

bool HasRow(const std::string& function) {
  for (const Case& c : kCases)
    if (function == c.function) return true;
  return false;
}

// Every row under the three names of its export.
void RunCases(HMODULE dll, const Pages& pages) {
  for (const Case& c : kCases) {
    const std::string names[] = {Join("VB", c.function), Join("_", c.function), c.function};
    FARPROC procs[3] = {};
    std::vector<std::string> problems;
    for (int i = 0; i < 3; ++i) {
      procs[i] = GetProcAddress(dll, names[i].c_str());
      if (procs[i] == nullptr) {
        problems.push_back(Join(names[i].c_str(), " is not exported"));
        continue;
      }
      Check check;
      c.run(procs[i], pages, check);
      for (const std::string& failure : check.failures())
        problems.push_back(Join(names[i].c_str(), Join(": ", failure.c_str()).c_str()));
    }
    if (procs[1] != nullptr && procs[2] != nullptr && procs[1] != procs[2])
      problems.push_back(Join(names[1].c_str(), " is not the entry of the name"));
    if (procs[0] != nullptr && procs[0] == procs[2])
      problems.push_back(Join(names[0].c_str(), " is not an entry of its own"));
    Report(problems.empty(), "%s: %s", c.function, c.what);
    for (size_t i = 0; i < problems.size() && i < 8; ++i)
      std::printf("    %s\n", problems[i].c_str());
  }
}



}  // namespace

int main() {
  Pages pages;
  if (!pages.ok()) {
    std::printf("FAILED: VirtualAlloc, error %lu\n", GetLastError());
    return 1;
  }

  HMODULE dll = LoadLibraryW(L"Tarnok.dll");
  if (dll == nullptr) {
    std::printf("FAILED: LoadLibraryW(Tarnok.dll), error %lu\n", GetLastError());
    return 1;
  }
  RunCases(dll, pages);

  // Every export has a row.
  std::vector<std::string> uncovered;
  for (const std::string& name : ExportedNames(dll)) {
    if (name.rfind("VB", 0) == 0 || name.rfind('_', 0) == 0) continue;
    if (!HasRow(name)) uncovered.push_back(name);
  }
  std::string list;
  for (const std::string& name : uncovered) list = Join(list.c_str(), Join(" ", name.c_str()).c_str());
  Report(uncovered.empty(), "every export has a row of cases%s%s",
         uncovered.empty() ? "" : "; none for:", list.c_str());

  // Unloading runs the detach handler; the module must then be gone.
  Report(FreeLibrary(dll) != 0, "FreeLibrary");
  Report(GetModuleHandleW(L"Tarnok.dll") == nullptr, "Tarnok.dll unloaded");

  // The handle count must see a handle at all, or the comparison below proves nothing.
  DWORD idle = 0, withEvent = 0;
  Report(process_counts::HandleCountSeesHandles(&idle, &withEvent),
         "the process's handle count sees an event (%lu, then %lu)",
         static_cast<unsigned long>(idle), static_cast<unsigned long>(withEvent));

  // Loaded, used and unloaded again several times: start-up and the detach handler run each
  // time and leave no handle open.
  constexpr int kLoads = 5;
  const DWORD before = HandleCount();
  bool cycles = true;
  for (int i = 0; i < kLoads; ++i) {
    HMODULE again = LoadLibraryW(L"Tarnok.dll");
    if (again == nullptr) {
      cycles = false;
      break;
    }
    const auto highest = As<decltype(&BRD_GetHighestBoardIndex)>(
        GetProcAddress(again, "BRD_GetHighestBoardIndex"));
    const auto wait = As<decltype(&PIO_WaitForIRQ)>(GetProcAddress(again, "PIO_WaitForIRQ"));
    cycles = cycles && highest != nullptr && wait != nullptr && highest() == ~uint64_t{0} &&
             wait(0, 0) == kInvalidIndex;
    cycles = FreeLibrary(again) != 0 && GetModuleHandleW(L"Tarnok.dll") == nullptr && cycles;
  }
  const DWORD after = HandleCount();
  Report(cycles, "loaded, used and unloaded %d times more", kLoads);
  Report(after == before, "no handle left behind: %lu before, %lu after",
         static_cast<unsigned long>(before), static_cast<unsigned long>(after));

  std::printf("tarnok-nocard-test: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
