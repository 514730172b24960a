// Core: the board table, the shared definitions, the driver interface, the locking
// helpers, the driver request helper and the worker-thread base class.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ExceptionState.h"
#include "platform/win32.h"

// ---------------------------------------------------------------------------------------
// Enumerations of the board table, each stored in 8 bits.

enum TImmediateMode : uint8_t { imUnknown = 0, imNative16 = 1, imNative32 = 2, imEmulated = 3 };
enum TRegisterMap : uint8_t { rmUnknown = 0, rmRuvo = 1, rmTramel = 2, rmZulen = 3, rmKorvane = 4 };
enum TDIOLayout : uint8_t { dlRuvo = 0, dlTramel = 1, dlNonM = 2 };
enum TOS : uint8_t {
  osDunno = 0,
  osWin95 = 1,
  osWin98 = 2,
  osNT = 3,
  osNT5 = 4,
  osNTVistaCore = 5
};

// ---------------------------------------------------------------------------------------
// Register offsets, in bytes from the start of a card's register window. A per-sequencer
// register of sequencer s lies at its offset + dSequencer * s.

inline constexpr uint32_t ResetOffset = 0x00;
inline constexpr uint32_t DACOffset = 0x04;
inline constexpr uint32_t BaseClockOffset = 0x0C;
inline constexpr uint32_t DivisorOffset = 0x10;
inline constexpr uint32_t ADCRangeOffset = 0x18;
inline constexpr uint32_t AFLevelOffset = 0x20;
inline constexpr uint32_t ADCDepthOffset = 0x28;
inline constexpr std::array<uint16_t, 2> ADCDataOffset = {0x30, 0x34};  // per sequencer
inline constexpr uint32_t ADCStartStopOffset = 0x38;
inline constexpr uint32_t IRQEnableOffset = 0x40;
inline constexpr uint32_t IDOffset = 0x68;
inline constexpr uint32_t dSequencer = 4;

// Command and interrupt bits, and counts.
inline constexpr uint32_t BaseADCCmd = 0xFCCE;
inline constexpr uint32_t ADCCmd_Continuous = 0x20;
inline constexpr uint32_t ADCCmd_SingleEnded = 0x800;
inline constexpr uint32_t ADCCmd_Go = 0x10000;
inline constexpr uint32_t IRQEn_DMADone = 4;
inline constexpr uint32_t IRQEn_FIFOAF = 0x10;
inline constexpr uint32_t ADCChCt = 8;

// Index values.
inline constexpr uint64_t biAuto = 0;
inline constexpr uint64_t biNone = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint32_t ciAll = 0xFFFFFFFF;
inline constexpr uint32_t siFirst = 0;
inline constexpr uint32_t siSecond = 1;
inline constexpr uint32_t iiOnly = 0;

// Range constants. Most are four-character codes (least significant byte first); the
// bipolar ones are 'B', 0xE1 and two more bytes.
inline constexpr uint32_t rcNoChange = 0xFFFFFFFF;
inline constexpr uint32_t rcUnipolar5 = 0x35303055;   // "U005"
inline constexpr uint32_t rcUnipolar10 = 0x30313055;  // "U010"
inline constexpr uint32_t rcBipolar24 = 0x3432E142;
inline constexpr uint32_t rcBipolar20 = 0x3032E142;
inline constexpr uint32_t rcBipolar12 = 0x3231E142;
inline constexpr uint32_t rcBipolar10 = 0x3031E142;
inline constexpr uint32_t rcBipolar5 = 0x3530E142;
inline constexpr uint32_t rcBipolar2_5 = 0xBD32E142;
inline constexpr uint32_t rcBipolar1_25 = 0xBC31E142;
inline constexpr uint32_t rcBipolar_625 = 0x3835E142;
inline constexpr uint32_t rcBipolar_3125 = 0x3331E142;
inline constexpr uint32_t rcCurrent4_20 = 0x30323449;  // "I420"
inline constexpr uint32_t rcCurrent0_20 = 0x30323049;  // "I020"
inline constexpr uint32_t rcCurrent0_24 = 0x34323049;  // "I024"
inline constexpr uint32_t rcRangeCode0 = 0;
inline constexpr uint32_t rcRangeCode1 = 1;
inline constexpr uint32_t rcRangeCode2 = 2;
inline constexpr uint32_t rcRangeCode3 = 3;
inline constexpr uint32_t rcRangeCode4 = 4;
inline constexpr uint32_t rcRangeCode5 = 5;
inline constexpr uint32_t rcRangeCode6 = 6;
inline constexpr uint32_t rcRangeCode7 = 7;

// Chunking codes (TSequencerAcq::ChunkingType).
inline constexpr uint32_t ctAuto = 0;
inline constexpr uint32_t ctSize = 1;
inline constexpr uint32_t ctRate = 2;

// Callback-type codes (TSequencerAcq::CallbackType).
inline constexpr uint32_t ctRaw = 0x00776152;     // "Raw" and a zero byte
inline constexpr uint32_t ctCounts = 0x6E756F43;  // "Coun"
inline constexpr uint32_t ctV = 0x746C6F56;       // "Volt"
inline constexpr uint32_t ctNone = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------
// The Kestrin driver's interface.

// Device-interface class under which the driver publishes one interface per card.
inline constexpr GUID KestrinClassGUID = {
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

inline constexpr uint32_t FILE_DEVICE_KRNLDRVR = 0x80FF;
inline constexpr uint32_t KestrinAnyAccess = 0;
inline constexpr uint32_t KestrinReadAccess = 1;   // FILE_READ_ACCESS
inline constexpr uint32_t KestrinWriteAccess = 2;  // FILE_WRITE_ACCESS
inline constexpr uint32_t KestrinBuffered = 0;     // METHOD_BUFFERED
inline constexpr uint32_t KestrinDirectIn = 1;     // METHOD_IN_DIRECT
inline constexpr uint32_t KestrinDirectOut = 2;    // METHOD_OUT_DIRECT

constexpr uint32_t KestrinRequestCode(uint32_t Function, uint32_t Method, uint32_t Access) {
  return FILE_DEVICE_KRNLDRVR << 16 | Access << 14 | Function << 2 | Method;
}

inline constexpr uint32_t IOCTL_QUERY_INFO =
    KestrinRequestCode(0x800, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_QUERY_BAR_BASE =
    KestrinRequestCode(0x801, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_IRQ_WAIT_BEGIN =
    KestrinRequestCode(0x810, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_IRQ_WAIT_ABORT =
    KestrinRequestCode(0x812, KestrinBuffered, KestrinAnyAccess);
inline constexpr uint32_t IOCTL_IRQ_POLL =
    KestrinRequestCode(0x814, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_PORT_IN =
    KestrinRequestCode(0x820, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_PORT_OUT =
    KestrinRequestCode(0x822, KestrinBuffered, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_PIO_INSTR =
    KestrinRequestCode(0x821, KestrinDirectOut, KestrinReadAccess);
inline constexpr uint32_t IOCTL_PIO_OUTSTR =
    KestrinRequestCode(0x823, KestrinDirectIn, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_DMA_PIONG_CONTROL =
    KestrinRequestCode(0x840, KestrinBuffered, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_DMA_PIONG_READ =
    KestrinRequestCode(0x840, KestrinDirectOut, KestrinReadAccess);

static_assert(IOCTL_QUERY_INFO == 0x80FF6000 && IOCTL_QUERY_BAR_BASE == 0x80FF6004 &&
              IOCTL_IRQ_WAIT_BEGIN == 0x80FF6040 && IOCTL_IRQ_WAIT_ABORT == 0x80FF2048 &&
              IOCTL_IRQ_POLL == 0x80FF6050 && IOCTL_PORT_IN == 0x80FF6080 &&
              IOCTL_PORT_OUT == 0x80FFA088 && IOCTL_PIO_INSTR == 0x80FF6086 &&
              IOCTL_PIO_OUTSTR == 0x80FFA08D && IOCTL_DMA_PIONG_CONTROL == 0x80FFA100 &&
              IOCTL_DMA_PIONG_READ == 0x80FF6102);

// Requests the driver declares that the library never sends; their codes follow the same
// scheme in function numbers that no request above uses.
inline constexpr uint32_t IOCTL_PORT_INSTR =
    KestrinRequestCode(0x824, KestrinDirectOut, KestrinReadAccess);
inline constexpr uint32_t IOCTL_PORTMB_OUT =
    KestrinRequestCode(0x826, KestrinDirectIn, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_MEM_IN =
    KestrinRequestCode(0x828, KestrinBuffered, KestrinReadAccess);
inline constexpr uint32_t IOCTL_MEM_OUT =
    KestrinRequestCode(0x82A, KestrinBuffered, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_SET_COS_SCHEME =
    KestrinRequestCode(0x830, KestrinBuffered, KestrinWriteAccess);
inline constexpr uint32_t IOCTL_FORGET_IRP =
    KestrinRequestCode(0x813, KestrinBuffered, KestrinAnyAccess);
inline constexpr uint32_t IOCTL_GET_BENCH =
    KestrinRequestCode(0x850, KestrinBuffered, KestrinReadAccess);

// TPortOp::Flags: Addr is relative to the card's register window.
inline constexpr uint8_t pofRelative = 1;

// One register access as the driver takes it; input and output of IOCTL_PORT_IN/OUT.
struct TPortOp {
  uint16_t Addr;    // register offset
  uint8_t Flags;    // always pofRelative
  uint8_t Size;     // width in bytes: 1, 2 or 4
  uint32_t Data32;  // value to write; 0 in a read request, the value read in its reply
};
static_assert(sizeof(TPortOp) == 8);

// Reply of IOCTL_QUERY_INFO.
struct TCardInfo {
  uint32_t DeviceID;
  uint16_t BaseAddress;
  uint16_t Reserved;
};
static_assert(sizeof(TCardInfo) == 8);

// ---------------------------------------------------------------------------------------
// The board table.

using TString16 = std::basic_string<WCHAR>;

class TPoolAcquireThread;
class TPoolCallbackThread;

// One sequencer of a card.
struct TSequencerAcq {
  uint32_t ChunkingType = ctAuto;
  uint32_t ChunkingScalar = 0;
  uint32_t CallbackType = ctNone;
  void* pCallback = nullptr;
  // Written by callback threads without a lock: access it through std::atomic_ref.
  bool bInCallback = false;
  HANDLE hThreadingMutex = INVALID_HANDLE_VALUE;
  TPoolAcquireThread* AcquireThread = nullptr;  // nil: the sequencer is idle
  // ADC_AcquireEnd is tearing an acquisition down: no new one starts until it is complete.
  bool bEnding = false;
  // Manual-reset event, signalled while no teardown runs (bEnding false): made by the first
  // start, closed with the board's handles.
  HANDLE hTeardownEnded = INVALID_HANDLE_VALUE;
  // Callback threads detached from this sequencer's ended acquisitions that the library
  // releases once they have delivered (a list through their own link); under the mutex.
  TPoolCallbackThread* pEndingCallbackThreads = nullptr;

  // An acquisition runs or is being torn down: settings, scans and starts answer busy,
  // since the teardown's writes to the card would undo or disturb them. Under the mutex.
  bool Busy() const noexcept { return AcquireThread != nullptr || bEnding; }
};

// One accepted card.
struct TDeviceData {
  TString16 SymbolicLink;
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  uint32_t DeviceID = 0;
  uint32_t BaseClock = 0;  // Hz
  uint32_t DACCt = 4;
  // Written by the analog-output exports without a lock: access entries through
  // std::atomic_ref.
  std::vector<uint32_t> LastDACRanges = std::vector<uint32_t>(4, 0xFFFFFFFF);
  TImmediateMode ImmediateMode = imNative16;
  TRegisterMap RegisterMap = rmRuvo;
  TDIOLayout DIOLayout = dlNonM;
  HANDLE hThreadingMutex = INVALID_HANDLE_VALUE;
  std::array<TSequencerAcq, 2> SequencerAcq{};  // index siFirst, siSecond
};

// The board table: one record per accepted card, in enumeration order. Built once at
// start-up; its length never changes afterwards, so it is read without a lock. It is never
// destroyed by the C++ run-time: a process's exit runs the destructors of objects made after
// the library was loaded before the library's detach handler, which still needs the table.
// The detach handler releases it (ReleaseBoardTable) when it is done, unless the process is
// ending, whose other threads may still read it.
extern std::vector<TDeviceData>& Dev;
void ReleaseBoardTable() noexcept;
// The operating-system generation found at start-up; not osDunno = start-up has run.
extern constinit TOS OS;

// ---------------------------------------------------------------------------------------
// Handles, locking and driver requests.

// Runs a callable when the scope ends, also during unwinding.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() { f_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F f_;
};

// Closes H unless it is INVALID_HANDLE_VALUE and leaves it INVALID_HANDLE_VALUE in every
// case, so a second call does nothing. Returns the close's result (TRUE when H was invalid).
BOOL CloseAndInvalidateHandle(HANDLE& H) noexcept;

// The work handed to a mutex routine: a non-owning reference to a callable without
// arguments. The callable belongs to the caller and outlives the routine's call.
class TInstantLambda {
 public:
  // Implicit on purpose: callers pass their lambdas straight to the mutex routines.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TInstantLambda> && std::is_invocable_v<F&>)
  TInstantLambda(F&& f) noexcept
      : pObject_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        pInvoke_(&InvokeAs<std::remove_reference_t<F>>) {}

  void Invoke() const { pInvoke_(pObject_); }

 private:
  template <class F>
  static void InvokeAs(void* p) {
    (*static_cast<F*>(p))();
  }
  void* pObject_;
  void (*pInvoke_)(void*);
};

// Run DoWhat at THREAD_PRIORITY_TIME_CRITICAL holding the sequencer's mutex (or the board's
// and both sequencers' mutexes, in that order). The mutexes are released and the priority
// restored also when DoWhat raises; the exception then passes on. The indexes are not
// checked: the caller has validated them.
void WithSeqThreadingMutexHeld(uint64_t iBoard, uint32_t iSequencer, TInstantLambda DoWhat);
void WithAllThreadingMutexesHeld(uint64_t iBoard, TInstantLambda DoWhat);
// WithSeqThreadingMutexHeld at the thread's own priority: for a library thread whose work under
// the mutex is a few pointer moves, done once per chunk, that no time-critical thread waits
// for while an acquisition runs (the callback thread's return of a record). Raising it would
// cost two scheduler changes per chunk on Linux.
void WithSeqThreadingMutexHeldAsIs(uint64_t iBoard, uint32_t iSequencer, TInstantLambda DoWhat);
// The same three mutexes, in the same order, at the calling thread's own priority: for work
// that spins or polls the card for a while and must not do so at time-critical priority.
void WithAllThreadingMutexesHeldAsIs(uint64_t iBoard, TInstantLambda DoWhat);

// 0 for an index inside the board table, else ERROR_INVALID_INDEX; the result is also left
// as the thread's last-error value.
uint32_t ValidateBoardIndex(uint64_t iBoard) noexcept;

// Linux: whether the process's exit has begun, so that the detach notification that follows
// comes with the process's end, not with an unload that the process outlives. Other threads
// of the program still run then. Watched from the first board check on (always false on
// Windows, where the entry learns it from the loader).
bool ProcessExitBegun() noexcept;

// One DeviceIoControl with a uniform status: 0, the platform's error code, ERROR_GEN_FAILURE
// for a failure without a code, ERROR_INTERNAL_ERROR for an exception.
uint32_t DoDeviceIoControl(HANDLE hDevice, uint32_t IOCTLCode, void* pInBuffer,
                           uint32_t InBufferSize, void* pOutBuffer, uint32_t OutBufferSize,
                           uint32_t* pBytesReturned, OVERLAPPED* pOverlapped) noexcept;

// ---------------------------------------------------------------------------------------
// The guarded operation: every export that touches a sequencer's state under its mutex
// keeps an operation record for the whole call, checks its arguments before it takes any
// mutex, presets Status to ERROR_INTERNAL_ERROR (so a work that stores nothing reports
// 1359), runs its work under the mutex routine, and turns any exception into 1359.

// Base of an operation record; exports derive their own with the values the work needs.
struct TGuardedOp {
  uint64_t iBoard = 0;
  uint32_t iSequencer = 0;
  uint32_t Status = ERROR_INTERNAL_ERROR;
};

// One run of a work under the sequencer's mutex. A record may serve several runs; each run
// presets Status again.
template <class TOp, class Work>
void RunSeqWork(TOp& Op, Work&& DoWhat) {
  Op.Status = ERROR_INTERNAL_ERROR;
  auto Run = [&] { DoWhat(Op); };
  WithSeqThreadingMutexHeld(Op.iBoard, Op.iSequencer, Run);
}

// One run of a work under the board's and both sequencers' mutexes.
template <class TOp, class Work>
void RunAllWork(TOp& Op, Work&& DoWhat) {
  Op.Status = ERROR_INTERNAL_ERROR;
  auto Run = [&] { DoWhat(Op); };
  WithAllThreadingMutexesHeld(Op.iBoard, Run);
}

// The boundary of an export: what the body raises becomes ERROR_INTERNAL_ERROR, and so does
// a thread's exception state that cannot be made (the body then does not run).
template <class Body>
uint32_t GuardedExport(Body&& body) noexcept {
  if (!ThreadExceptionStateReady()) return ERROR_INTERNAL_ERROR;
  try {
    return body();
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// A whole guarded operation on one sequencer: Checks(Op) returns 0 or the status to return
// at once; then DoWhat(Op) runs under the sequencer's mutex and leaves Op.Status.
template <class TOp, class Checks, class Work>
uint32_t GuardedSeqOperation(TOp& Op, Checks&& CheckArgs, Work&& DoWhat) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = CheckArgs(Op); Status != ERROR_SUCCESS) return Status;
    RunSeqWork(Op, DoWhat);
    return Op.Status;
  });
}

// The same with the board's and both sequencers' mutexes held.
template <class TOp, class Checks, class Work>
uint32_t GuardedAllOperation(TOp& Op, Checks&& CheckArgs, Work&& DoWhat) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = CheckArgs(Op); Status != ERROR_SUCCESS) return Status;
    RunAllWork(Op, DoWhat);
    return Op.Status;
  });
}

// ---------------------------------------------------------------------------------------
// Worker threads.

// Base class of the library's worker threads, on the system's threads (CreateThread). Create
// constructs the object with no thread yet; the owner prepares the object and calls Start,
// which makes the thread suspended and then lets it run. The body polls Terminated(); the
// owner requests the end with Terminate and waits for the end of the body with WaitFor.
//
// The end of the body and the thread's exit are two events. The body's end is signalled by
// an event of the object after Execute and DoTerminate; the thread then leaves by the
// library's own start routine. On Windows every thread holds a reference on the library's
// module from before it runs until it ends with FreeLibraryAndExitThread: the module is never
// unmapped while one of its threads can still run its code, a program that frees the library
// while threads run leaves it loaded until the last of them has exited, and the detach
// notification never comes while a library thread exists (when it comes on the last thread's
// way out, that thread runs the detach handler itself). Nothing therefore waits for a thread's
// exit there. On Linux, where unloading runs the library's destructor and nothing pins the
// library, destruction waits for the thread's exit as well, so that no library code runs
// after unloading.
//
// Destroying an object whose body still runs requests termination and waits for the body
// first. Because a body uses the members of its descendant, a descendant must not be torn
// down under a running body: release threads through TBasalThreadPtr (or Release), which
// runs ShutdownThread while the object is whole, or call ShutdownThread first thing in the
// descendant's destructor. No thread ever waits for itself.
class TBasalThread {
 public:
  TBasalThread() noexcept;  // Create
  virtual ~TBasalThread();
  TBasalThread(const TBasalThread&) = delete;
  TBasalThread& operator=(const TBasalThread&) = delete;

  // Starts the body on a new thread; a second call does nothing. Throws std::system_error
  // when no thread can be made (nothing is left behind then).
  void Start();
  // Sets the termination request, then calls TerminatedSet.
  void Terminate();
  bool Terminated() const noexcept { return bTerminated_.load(std::memory_order_acquire); }
  // Waits until the body has ended (at once for a thread never started, and on the thread
  // itself); the exit code.
  uint32_t WaitFor();
  bool Finished() const noexcept;
  // With the option set, the object deletes itself on its own thread when its body ends.
  // Set it before the body can end; the owner must not touch the object afterwards unless
  // it knows that the body still runs.
  void SetFreeOnTerminate(bool Value) noexcept;
  uint32_t ExitCode() const noexcept { return ExitCode_.load(std::memory_order_acquire); }
  // The thread's id (0 before Start).
  DWORD ThreadId() const noexcept { return ThreadId_; }
  // Whether the caller is this object's thread.
  bool OnOwnThread() const noexcept { return ThreadId_ != 0 && ThreadId_ == GetCurrentThreadId(); }

  // Requests termination and waits for the body to end, unless it is called on the thread
  // itself or the thread was never started.
  virtual void ShutdownThread();
  // ShutdownThread, then delete.
  static void Release(TBasalThread* Thread) noexcept;

 protected:
  // Runs on the thread after Execute has returned (or raised).
  virtual void DoTerminate() {}
  // Runs in Terminate after the request is set, on the requesting thread: a descendant
  // wakes a waiting body here.
  virtual void TerminatedSet() {}
  // The body. An exception that escapes it sets the exit code to ERROR_INTERNAL_ERROR.
  virtual void Execute() = 0;
  void SetExitCode(uint32_t Code) noexcept { ExitCode_.store(Code, std::memory_order_release); }

 private:
  static DWORD WINAPI ThreadStart(LPVOID Param) noexcept;
  DWORD ThreadProc() noexcept;

  // Set by Start before the thread runs, then only read.
  HANDLE hThread_ = nullptr;
  DWORD ThreadId_ = 0;
  HANDLE hBodyEnded_ = nullptr;  // manual-reset event: the body has ended
#if defined(_WIN32)
  HMODULE hModule_ = nullptr;  // the thread's reference on the library's module
#endif
  std::atomic<bool> bTerminated_{false};
  std::atomic<bool> bFreeOnTerminate_{false};
  std::atomic<uint32_t> ExitCode_{0};
};

struct TBasalThreadDeleter {
  void operator()(TBasalThread* Thread) const noexcept { TBasalThread::Release(Thread); }
};
template <class T>
using TBasalThreadPtr = std::unique_ptr<T, TBasalThreadDeleter>;
