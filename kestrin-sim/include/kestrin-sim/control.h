// Control API of the simulated Kestrin driver: build a simulated machine, inspect what the
// library sent, and inject faults. Tests and tools use it; the library never does (it reaches
// the simulated driver only through the platform's device calls).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

#if defined(_WIN32)
// Windows: kestrin-sim.dll, behind the test-only variant of Tarnok.dll and its test program.
#if defined(KSIM_BUILDING)
#define KSIM_API __declspec(dllexport)
#else
#define KSIM_API __declspec(dllimport)
#endif
#elif defined(KSIM_BUILDING)
#define KSIM_API __attribute__((visibility("default")))
#else
#define KSIM_API
#endif

namespace ksim {

// The driver's device-interface class.
inline constexpr GUID KestrinClassGuid = {
    0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};

// Environment variable naming the folder of the simulated machine.
inline constexpr const char* kMachineEnv = "KESTRIN_MACHINE";

// Size of a card's register window and of its flash, in bytes.
inline constexpr uint32_t kRegisterWindowSize = 0x10000;
inline constexpr uint32_t kFlashSize = 0x10000;

// --- analog inputs ---------------------------------------------------------------------------
// The signal at one input channel, sampled when the converter converts it. Time t is the
// machine time in seconds (MachineTimeNs / 1e9; 0 when the machine was installed).
enum class SourceKind : uint8_t {
  Constant,  // volts
  Sine,      // offset + amplitude * sin(2 pi frequency t + phase), phase in radians
  Ramp,      // sawtooth: low at the start of each period, rising linearly towards high;
             // frequency periods per second (0: stays at low)
};
struct SignalSource {
  SourceKind kind = SourceKind::Constant;
  double volts = 0;      // Constant
  double amplitude = 0;  // Sine
  double frequency = 0;  // Sine, Ramp (Hz)
  double offset = 0;     // Sine
  double phase = 0;      // Sine (radians)
  double low = 0;        // Ramp
  double high = 0;       // Ramp

  static SignalSource Constant(double v) { return {SourceKind::Constant, v}; }
  static SignalSource Sine(double amplitude, double frequency, double offset = 0,
                           double phase = 0) {
    SignalSource s;
    s.kind = SourceKind::Sine;
    s.amplitude = amplitude, s.frequency = frequency, s.offset = offset, s.phase = phase;
    return s;
  }
  static SignalSource Ramp(double low, double high, double frequency) {
    SignalSource s;
    s.kind = SourceKind::Ramp;
    s.low = low, s.high = high, s.frequency = frequency;
    return s;
  }
  bool operator==(const SignalSource&) const = default;
};
// The source's voltage at machine time `seconds`.
KSIM_API double SignalVolts(const SignalSource& source, double seconds);

inline constexpr uint32_t kSequencerCount = 2;
inline constexpr uint32_t kChannelCount = 8;  // input channels per sequencer
// The source every channel has until something else is set: a distinct constant per channel,
// small enough for every input range (also as a differential pair), see kestrin-sim/README.md.
KSIM_API SignalSource DefaultSignalSource(uint32_t sequencer, uint32_t channel);

// A converter result: volts to counts with the range code's volts per count, rounded to
// nearest (halves away from zero) and clipped to -32768..32767; code 6 (no input range) and
// codes above 7 give 0 counts.
KSIM_API int16_t VoltsToCounts(double volts, uint32_t rangeCode);
// Volts per count of range codes 0-7 (0 for code 6).
KSIM_API double VoltsPerCount(uint32_t rangeCode);
// The row the converter makes: counts in bits 0-15, range code in 16-18, the addressed
// channel in 20-23, the sequence count (mod 128) in 24-30, bit 31 clear.
KSIM_API uint32_t MakeRow(int16_t counts, uint32_t rangeCode, uint32_t channel, uint32_t sequence);
inline constexpr uint32_t RowCounts(uint32_t row) { return row & 0xFFFF; }
inline constexpr uint32_t RowRangeCode(uint32_t row) { return (row >> 16) & 7; }
inline constexpr uint32_t RowChannel(uint32_t row) { return (row >> 20) & 0xF; }
inline constexpr uint32_t RowSequence(uint32_t row) { return (row >> 24) & 0x7F; }

// Which start/stop word the card's converter obeys (chosen by the device ID, see README).
enum class ConverterFamily : uint8_t {
  Word16,  // 16-bit start/stop word: single conversions with a one-row lag, no scanning
  Word32,  // 32-bit start/stop word with the go bit: single conversions and scanning
};
KSIM_API ConverterFamily ConverterFamilyOf(uint32_t deviceId);

// Conversion time of a 32-bit family converter by default, in ns (below the 28 us pace).
inline constexpr uint32_t kDefaultConversionTimeNs = 20000;

struct CardDescription {
  uint32_t deviceId = 0;
  uint32_t baseClock = 10000000;  // value of the base-clock register (0x0C)
  uint16_t baseAddress = 0;       // TCardInfo.BaseAddress in the device query's reply
  std::array<uint32_t, 6> barBase{};
  std::string flashFile;  // backing file of the 64 KB flash; empty: kept in memory, starts erased
  uint32_t fifoCapacity = 4096;  // rows each sequencer's FIFO holds; more are dropped and counted
  uint32_t afLevel = 256;        // reset value of the FIFO almost-full level registers (0x20, 0x24)
  // 32-bit family: how long one single conversion keeps the converter busy; a command that
  // arrives sooner is lost and counted (LostCommandCount).
  uint32_t conversionTimeNs = kDefaultConversionTimeNs;
  // Input sources per sequencer and channel; unset entries get DefaultSignalSource.
  std::array<std::array<std::optional<SignalSource>, kChannelCount>, kSequencerCount> sources{};
};

struct RegistryEntry {
  std::u16string key;   // under HKEY_LOCAL_MACHINE, e.g. u"Software\\Zebrow"
  std::u16string name;  // value name
  uint32_t type = REG_SZ;
  std::vector<uint8_t> data;  // raw bytes (REG_SZ: UTF-16LE with its NUL)
};

struct MachineDescription {
  std::vector<CardDescription> cards;  // enumeration order
  std::vector<RegistryEntry> registry;
  uint32_t ansiCodePage = 1252;
  std::vector<std::u16string> registryKeys;  // keys that exist without values of their own
};

// --- machine -------------------------------------------------------------------------------
// Replaces the whole machine (cards, registry, code page, faults, trace). Handles opened on the
// previous machine's cards fail every further request with ERROR_DEV_NOT_EXIST (55).
KSIM_API void InstallMachine(const MachineDescription& machine);
// Reads a machine folder (machine.txt and registry.txt, see kestrin-sim/README.md).
// Returns false and fills `error` when the description cannot be read.
KSIM_API bool LoadMachineFolder(const std::string& folder, MachineDescription& machine,
                                std::string* error);
// An empty machine: no cards, empty registry.
KSIM_API void ClearMachine();
// Forgets the installed machine: the next use of the driver reads the folder named by
// KESTRIN_MACHINE again, as at process start (for tests of discovery from a machine folder).
KSIM_API void UseEnvironmentMachine();
KSIM_API size_t CardCount();
// The device-interface path of card `card` (what SetupAPI lists and CreateFileW opens).
KSIM_API std::u16string CardPath(size_t card);

// Registry helpers on the installed machine.
KSIM_API void SetRegistryString(const std::u16string& key, const std::u16string& name,
                                const std::u16string& value);
KSIM_API void SetRegistryValue(const std::u16string& key, const std::u16string& name,
                               uint32_t type, const std::vector<uint8_t>& data);
KSIM_API void SetAnsiCodePage(uint32_t codePage);

// --- registers -----------------------------------------------------------------------------
// Reads/writes the register window of card `card` directly, without side effects and without
// a trace entry. `size` is 1, 2 or 4; little-endian.
KSIM_API uint32_t PeekRegister(size_t card, uint32_t offset, uint32_t size);
KSIM_API void PokeRegister(size_t card, uint32_t offset, uint32_t size, uint32_t value);

// --- trace ---------------------------------------------------------------------------------
struct TraceEntry {
  size_t card = 0;
  uint32_t code = 0;           // request code
  std::vector<uint8_t> input;  // input bytes as the driver received them
  uint32_t outputLength = 0;   // room the caller gave for output
  bool pending = false;        // the request was left pending when it was started
  bool ok = true;              // final outcome (for a pending request: how it completed)
  uint32_t status = 0;         // error code of a failure (0 on success or a failure without code)
  bool completed = true;       // false while a pending request has not ended yet
  uint32_t bytes = 0;          // bytes the request placed in the output buffer
  // The first bytes (at most kTraceOutputLimit) of the output buffer as the request left it;
  // for IOCTL_PIO_OUTSTR, the values it took from that buffer.
  std::vector<uint8_t> output;
  // When the driver took the request: std::chrono::steady_clock::now().time_since_epoch() in
  // nanoseconds, read under the driver's lock just before the request is served, so entries
  // are in time order. A pending request keeps the time it was started. Only differences
  // mean anything (the clock's epoch is unspecified); on Linux it is CLOCK_MONOTONIC, the
  // clock behind the platform's performance counter.
  uint64_t timeNs = 0;
  // When the request ended, on the same clock and under the same lock (0 while it has not):
  // tells what ended a pending request first, a stop or a cancel, say.
  uint64_t endNs = 0;
};
inline constexpr uint32_t kTraceOutputLimit = 64;
// Oldest first. The trace keeps the newest entries up to its capacity.
KSIM_API std::vector<TraceEntry> Trace();
KSIM_API void ClearTrace();
// Entries kept (default kDefaultTraceCapacity); 0 turns tracing off. Older entries are
// dropped first. Installing a machine keeps the capacity.
inline constexpr size_t kDefaultTraceCapacity = 65536;
KSIM_API void SetTraceCapacity(size_t entries);
KSIM_API size_t TraceCapacity();

// --- faults --------------------------------------------------------------------------------
// Opening card `card` fails with `error`.
KSIM_API void FailOpen(size_t card, uint32_t error);
// The interface detail query of card `card` fails / reports a size of 0.
KSIM_API void FailDetailQuery(size_t card);
KSIM_API void ZeroDetailSize(size_t card);
// The device query (IOCTL_QUERY_INFO) answers only `bytes` bytes (less than 8).
KSIM_API void ShortQuery(size_t card, uint32_t bytes);

inline constexpr uint32_t kAnyOffset = UINT32_MAX;
struct FaultRule {
  uint32_t code = 0;            // request code this rule applies to
  bool atCompletion = false;    // false: fail when started; true: a pending request fails when it completes
                                // (an immediate one after doing its work)
  uint32_t error = 0;           // the failure's error code; 0 = failure without an error code
  uint32_t times = UINT32_MAX;  // how many requests it applies to
  // The request (an IRQ wait or a DMA read) stays pending and ignores interrupts and rows
  // until it is aborted: IRQ wait abort, DMA stop, CancelAll, Close. `error` is then unused.
  bool hang = false;
  // Requests the rule lets pass before it applies: with `after` = n it takes the (n+1)th
  // request that reaches it (at start, or for atCompletion the (n+1)th that ends by itself).
  uint32_t after = 0;
  // With `hang`: a DMA read also outlives the DMA stop byte, as a driver that fails to
  // complete its reads on stop; only cancelling it (CancelIoEx, CancelAll, Close) ends it.
  bool hangPastStop = false;
  // With `hangPastStop`: not even cancelling this one request (CancelIoEx) ends the read, as a
  // driver that ignores a cancel; only closing the handle, or cancelling all of its
  // requests, does.
  bool hangPastCancel = false;
  // Single register accesses (IOCTL_PORT_IN, IOCTL_PORT_OUT) at this register offset only
  // (TPortOp.Addr): accesses of other registers and requests of other codes do not reach the
  // rule. kAnyOffset: every request with `code`.
  uint32_t offset = kAnyOffset;
};
// Requests with `rule.code` on card `card` fail as the rule says. Rules are tried in the
// order they were added; the first that still applies is used and counted. A rule still
// letting requests pass counts the request and hands it on to the next rule; a request
// taken by an earlier rule does not reach the later ones.
KSIM_API void FailRequest(size_t card, const FaultRule& rule);
// The bits of `mask` at flash address `address` (below kFlashSize) of card `card` cannot be
// programmed to 0: a strobe there leaves old AND (data OR mask), and nothing reports it, so
// only reading the byte back shows the fault. The erase and WriteFlashContents are not
// affected. A mask of 0 frees the byte again.
KSIM_API void StickFlashBits(size_t card, uint32_t address, uint8_t mask);
// Removes every fault of every card: open, query, request rules and stuck flash bits.
KSIM_API void ClearFaults();

// Stops a thread at a chosen request: the next request that matches the rule waits before the
// driver takes it (so it is neither served nor traced yet) until ReleaseHeldRequest, holding
// no lock of the driver meanwhile. One rule per card; a rule holds one request.
inline constexpr uint32_t kAnyFirstByte = UINT32_MAX;
struct HoldRule {
  uint32_t code = 0;
  // Single register accesses at this register offset only (as FaultRule::offset).
  uint32_t offset = kAnyOffset;
  // Only a request whose first input byte is this one (a DMA control byte, say).
  uint32_t firstByte = kAnyFirstByte;
  uint32_t after = 0;  // matching requests let pass first
};
KSIM_API void HoldRequest(size_t card, const HoldRule& rule);
// Waits until the rule of card `card` holds its request; false when `timeoutMs` passed first.
KSIM_API bool WaitForHeldRequest(size_t card, uint32_t timeoutMs);
// Lets the held request go on (or, when none is held yet, drops the rule).
KSIM_API void ReleaseHeldRequest(size_t card);

// --- flash ---------------------------------------------------------------------------------
// The card's whole flash (kFlashSize bytes).
KSIM_API std::vector<uint8_t> FlashContents(size_t card);
// Overwrites flash bytes from `offset` on (not ANDed; written to the backing file too).
KSIM_API void WriteFlashContents(size_t card, uint32_t offset, const std::vector<uint8_t>& bytes);

// --- analog-input FIFOs --------------------------------------------------------------------
// Appends rows to sequencer `sequencer`'s FIFO as the converter would. Rows that find the FIFO
// full are dropped and counted. A running DMA transfer takes sequencer 0's rows at once.
// Returns the number of rows that found room.
KSIM_API size_t FeedRows(size_t card, uint32_t sequencer, const std::vector<uint32_t>& rows);
// The rows waiting in the FIFO, oldest first.
KSIM_API std::vector<uint32_t> FifoRows(size_t card, uint32_t sequencer);
// Rows dropped because the FIFO was full, since the machine was installed.
KSIM_API uint64_t FifoOverflowCount(size_t card, uint32_t sequencer);

// --- analog-input converter ----------------------------------------------------------------
// Sets / reads the source of one input channel (sequencer 0-1, channel 0-7). Rows converted
// before the call keep the old signal; later ones sample the new one.
KSIM_API void SetSignalSource(size_t card, uint32_t sequencer, uint32_t channel,
                              const SignalSource& source);
KSIM_API SignalSource GetSignalSource(size_t card, uint32_t sequencer, uint32_t channel);
// The voltage of one input channel's source at the machine time of the call (a differential
// pair p converts channel 2p minus channel 2p+1).
KSIM_API double InputVolts(size_t card, uint32_t sequencer, uint32_t channel);
// Single-conversion commands of the 32-bit family lost because the converter was still busy.
KSIM_API uint64_t LostCommandCount(size_t card);
// Rows sequencer `sequencer` has converted since the machine was installed: scan rows, single
// conversions and rows the full FIFO dropped. Its low 7 bits are the next row's sequence count.
KSIM_API uint64_t ConvertedRows(size_t card, uint32_t sequencer);
// Whether the sequencer scans continuously (go and continuous set; it may still be unpaced).
KSIM_API bool Scanning(size_t card, uint32_t sequencer);
// The 32-bit family's conversion time for card `card`, in ns (see CardDescription).
KSIM_API void SetConversionTime(size_t card, uint32_t ns);

// --- machine time --------------------------------------------------------------------------
// The converter's clock: nanoseconds since the machine was installed. By default it follows
// std::chrono::steady_clock and a pacing thread makes rows arrive in wall time. With the manual
// clock it stands still until AdvanceClock moves it, and nothing happens by itself: tests get
// exact, repeatable row counts. Installing a machine returns to the wall clock.
KSIM_API void UseManualClock(bool manual);
// Manual clock only: moves machine time forward and makes every scan convert the rows due,
// completing DMA reads and latching interrupts on the way (sinks are called before it returns).
KSIM_API void AdvanceClock(uint64_t ns);
KSIM_API uint64_t MachineTimeNs();

// --- interrupts and DMA --------------------------------------------------------------------
// Interrupt sources, as the bits of the interrupt-enable register (0x40).
inline constexpr uint32_t kIrqDmaDone = 0x4;
inline constexpr uint32_t kIrqFifoAlmostFull = 0x10;
// Raises interrupt sources. A source latches only while its enable bit is set; a latched
// interrupt ends the oldest pending IRQ wait. Returns whether anything latched.
KSIM_API bool RaiseInterrupt(size_t card, uint32_t sources);
// The latched sources that no wait or poll has taken yet.
KSIM_API uint32_t LatchedInterrupts(size_t card);
// Whether the card's DMA ping-pong transfer runs (between control bytes 0x11 and 0x10).
KSIM_API bool DmaRunning(size_t card);
// Requests with `code` (IRQ waits or DMA reads) now pending on card `card`.
KSIM_API size_t PendingRequests(size_t card, uint32_t code);
// Waits until at least `count` requests with `code` are pending on card `card`; false when
// `timeoutMs` passed first. Lets a test know that another thread's wait has reached the driver.
KSIM_API bool WaitForPendingRequests(size_t card, uint32_t code, size_t count,
                                     uint32_t timeoutMs);
// Holds the driver's one lock on the calling thread for `ms`: a test's stand-in for a thread
// that the termination of its process stops in the middle of a request (on Windows the
// simulated driver lives in the process, and such a thread keeps its lock for good).
// `held`, when given, is called with `context` once the lock is taken, inside it, so that the
// test knows the lock is held rather than about to be.
KSIM_API void HoldDriverLock(uint32_t ms, void (*held)(void*) = nullptr, void* context = nullptr);

// --- analog outputs ------------------------------------------------------------------------
// The DAC behind the command register 0x04, chosen by the card's device ID: the current-capable
// family with 8 outputs (0x4CE8, 0xCE50-0xCE52, 0xCEE8-0xCEEA) or 4 (0x4CD8, 0xCE8A-0xCE8B,
// 0xCE98, 0xCED8-0xCEDA), else an LTC2664 with 4. Every word written there is decoded (see
// kestrin-sim/README.md); outputs power up at span 3 (-10 to +10 V) with code 0x8000 (0 V).
enum class DacFamily { Ltc2664, Korvane };
enum class DacUnit { Volts, Milliamperes };
struct DacOutputState {
  uint32_t span = 0;   // span code: 0-4 on an LTC2664, 0-6 on the other family
  uint16_t code = 0;   // the 16-bit code the output is driven with
  double value = 0.0;  // what it delivers: low + code / 65536 * (high - low) of its span
  DacUnit unit = DacUnit::Volts;
};
// The card's DAC family (LTC2664 for a card that does not exist).
KSIM_API DacFamily DacFamilyOf(size_t card);
// The card's number of analog outputs (0 for a card that does not exist).
KSIM_API uint32_t DacOutputCount(size_t card);
// One output's state; nothing for an output or card that does not exist.
KSIM_API std::optional<DacOutputState> DacOutput(size_t card, uint32_t output);
// Words written to the command register that the DAC did not take, since the machine was
// installed.
KSIM_API uint64_t DacRejectedWords(size_t card);

}  // namespace ksim
