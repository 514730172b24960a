// The control API: thin entry points over the driver.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "description.h"
#include "driver.h"

namespace ksim {
namespace {

// Every entry point below reaches the driver only through this accessor, so all of them act on the
// same Driver::Instance() object.
detail::Driver& D() { return detail::Driver::Instance(); }

// False when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& text) {
  // Binary mode keeps the bytes as they are, with no newline translation. The result is false only
  // when the open fails; a read that stops partway still returns true with whatever text was read.
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream buffer;
  buffer << file.rdbuf();
  text = buffer.str();
  return true;
}

// Each UTF-16 unit is written low byte first, and two zero bytes end the string. For example,
// u"ab" becomes 61 00 62 00 00 00, which is six bytes.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
  std::vector<uint8_t> bytes;
  for (const char16_t c : s) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

void InstallMachine(const MachineDescription& machine) { D().Install(machine); }

// Both files are parsed into a local description, and the caller's machine is replaced only once
// every step has succeeded. On any failure it is left as it was, and the reason goes to error, or
// to a discarded scratch string when error is null.
bool LoadMachineFolder(const std::string& folder, MachineDescription& machine, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  MachineDescription loaded;
  std::string text;
  const std::string machinePath = folder + "/" + detail::kMachineFile;
  if (!ReadFile(machinePath, text)) {
    message = "cannot read " + machinePath;
    return false;
  }
  if (!detail::ParseMachineText(text, machinePath, folder, loaded, message)) return false;
  const std::string registryPath = folder + "/" + detail::kRegistryFile;
  // If the registry file cannot be opened, it is skipped and the load still succeeds. If it opens
  // but fails to parse, the whole load fails.
  if (ReadFile(registryPath, text) &&  // a machine without registry.txt has an empty registry
      !detail::ParseRegistryText(text, registryPath, loaded, message))
    return false;
  machine = std::move(loaded);
  return true;
}

// Installing an empty description is the whole of "clear". There is no separate reset path in the
// driver.
void ClearMachine() { D().Install(MachineDescription{}); }
void UseEnvironmentMachine() { D().UseEnvironment(); }
size_t CardCount() { return D().CardCount(); }
std::u16string CardPath(size_t card) { return D().CardPath(card); }

void SetRegistryString(const std::u16string& key, const std::u16string& name,
                       const std::u16string& value) {
  // The string is stored as REG_SZ data that includes its two-byte terminator, so an empty value
  // is two zero bytes, not zero bytes.
  D().SetRegistryValue({key, name, REG_SZ, Utf16Bytes(value)});
}
void SetRegistryValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                      const std::vector<uint8_t>& data) {
  // Unlike SetRegistryString, the bytes are passed through as given, with no terminator added and
  // no check against the type.
  D().SetRegistryValue({key, name, type, data});
}
void SetAnsiCodePage(uint32_t codePage) { D().SetAnsiCodePage(codePage); }

uint32_t PeekRegister(size_t card, uint32_t offset, uint32_t size) {
  return D().PeekRegister(card, offset, size);
}
void PokeRegister(size_t card, uint32_t offset, uint32_t size, uint32_t value) {
  D().PokeRegister(card, offset, size, value);
}

std::vector<TraceEntry> Trace() { return D().Trace(); }
void ClearTrace() { D().ClearTrace(); }
void SetTraceCapacity(size_t entries) { D().SetTraceCapacity(entries); }
size_t TraceCapacity() { return D().TraceCapacity(); }

void FailOpen(size_t card, uint32_t error) { D().FailOpen(card, error); }
void FailDetailQuery(size_t card) { D().FailDetailQuery(card); }
void ZeroDetailSize(size_t card) { D().ZeroDetailSize(card); }
void ShortQuery(size_t card, uint32_t bytes) { D().ShortQuery(card, bytes); }
void FailRequest(size_t card, const FaultRule& rule) { D().FailRequest(card, rule); }
void HoldRequest(size_t card, const HoldRule& rule) { D().HoldRequest(card, rule); }
bool WaitForHeldRequest(size_t card, uint32_t timeoutMs) {
  return D().WaitForHeldRequest(card, timeoutMs);
}
void ReleaseHeldRequest(size_t card) { D().ReleaseHeldRequest(card); }
void StickFlashBits(size_t card, uint32_t address, uint8_t mask) {
  D().StickFlashBits(card, address, mask);
}
void ClearFaults() { D().ClearFaults(); }

std::vector<uint8_t> FlashContents(size_t card) { return D().FlashContents(card); }
void WriteFlashContents(size_t card, uint32_t offset, const std::vector<uint8_t>& bytes) {
  D().WriteFlashContents(card, offset, bytes);
}

size_t FeedRows(size_t card, uint32_t sequencer, const std::vector<uint32_t>& rows) {
  return D().FeedRows(card, sequencer, rows);
}
std::vector<uint32_t> FifoRows(size_t card, uint32_t sequencer) {
  return D().FifoRows(card, sequencer);
}
uint64_t FifoOverflowCount(size_t card, uint32_t sequencer) {
  return D().FifoOverflowCount(card, sequencer);
}

void SetSignalSource(size_t card, uint32_t sequencer, uint32_t channel, const SignalSource& source) {
  D().SetSignalSource(card, sequencer, channel, source);
}
SignalSource GetSignalSource(size_t card, uint32_t sequencer, uint32_t channel) {
  return D().GetSignalSource(card, sequencer, channel);
}
double InputVolts(size_t card, uint32_t sequencer, uint32_t channel) {
  return D().InputVolts(card, sequencer, channel);
}
uint64_t LostCommandCount(size_t card) { return D().LostCommandCount(card); }
uint64_t ConvertedRows(size_t card, uint32_t sequencer) { return D().ConvertedRows(card, sequencer); }
bool Scanning(size_t card, uint32_t sequencer) { return D().Scanning(card, sequencer); }
void SetConversionTime(size_t card, uint32_t ns) { D().SetConversionTime(card, ns); }
// Whether machine time follows a manual clock is left to the driver. AdvanceClock and
// MachineTimeNs pass straight through to it.
void UseManualClock(bool manual) { D().UseManualClock(manual); }
void AdvanceClock(uint64_t ns) { D().AdvanceClock(ns); }
uint64_t MachineTimeNs() { return D().MachineTimeNs(); }

bool RaiseInterrupt(size_t card, uint32_t sources) { return D().RaiseInterrupt(card, sources); }
uint32_t LatchedInterrupts(size_t card) { return D().LatchedInterrupts(card); }
bool DmaRunning(size_t card) { return D().DmaRunning(card); }
size_t PendingRequests(size_t card, uint32_t code) { return D().PendingRequests(card, code); }
// This is a pass-through to the driver's wait. The meaning of a false result, such as a timeout
// before count requests are pending, depends on the driver.
bool WaitForPendingRequests(size_t card, uint32_t code, size_t count, uint32_t timeoutMs) {
  return D().WaitForPendingRequests(card, code, count, timeoutMs);
}
// The callback ignores the card pointer it is given and runs for card 0. Inside it, held runs
// first, if it is not null, and then the thread sleeps for ms milliseconds. The call returns only
// after both have finished inside InspectCard.
void HoldDriverLock(uint32_t ms, void (*held)(void*), void* context) {
  D().InspectCard(0, [=](const detail::Card*) {
    if (held != nullptr) held(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The 0 only gives the callback a result. The caller drops it.
    return 0;
  });
}

// When InspectCard hands over a null card, each of these DAC queries gives a fallback: Ltc2664,
// zero outputs, no state, or zero rejected words.
DacFamily DacFamilyOf(size_t card) {
  return D().InspectCard(card, [](const detail::Card* c) {
    return c != nullptr ? c->Dac().Family() : DacFamily::Ltc2664;
  });
}
uint32_t DacOutputCount(size_t card) {
  return D().InspectCard(
      card, [](const detail::Card* c) { return c != nullptr ? c->Dac().OutputCount() : 0u; });
}
// A nullopt here covers two cases: the card is missing, or the output index is at or beyond the
// card's output count. A caller cannot tell these apart.
std::optional<DacOutputState> DacOutput(size_t card, uint32_t output) {
  return D().InspectCard(card, [output](const detail::Card* c) -> std::optional<DacOutputState> {
    // The state is filled in by Dac().Output only when it returns true, so it is returned only in
    // that case.
    DacOutputState state;
    if (c == nullptr || !c->Dac().Output(output, state)) return std::nullopt;
    return state;
  });
}
uint64_t DacRejectedWords(size_t card) {
  return D().InspectCard(card, [](const detail::Card* c) {
    return c != nullptr ? c->Dac().RejectedWords() : uint64_t{0};
  });
}

}  // namespace ksim
