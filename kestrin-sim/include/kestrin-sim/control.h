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

#if defined(KSIM_BUILDING)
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

struct CardDescription {
  uint32_t deviceId = 0;
  uint32_t baseClock = 10000000;  // value of the base-clock register (0x0C)
  uint16_t baseAddress = 0;       // TCardInfo.BaseAddress in the device query's reply
  std::array<uint32_t, 6> barBase{};
  std::string flashFile;  // backing file of the 64 KB flash; empty: kept in memory, starts erased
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
};
KSIM_API std::vector<TraceEntry> Trace();
KSIM_API void ClearTrace();

// --- faults --------------------------------------------------------------------------------
// Opening card `card` fails with `error`.
KSIM_API void FailOpen(size_t card, uint32_t error);
// The interface detail query of card `card` fails / reports a size of 0.
KSIM_API void FailDetailQuery(size_t card);
KSIM_API void ZeroDetailSize(size_t card);
// The device query (IOCTL_QUERY_INFO) answers only `bytes` bytes (less than 8).
KSIM_API void ShortQuery(size_t card, uint32_t bytes);

struct FaultRule {
  uint32_t code = 0;            // request code this rule applies to
  bool atCompletion = false;    // false: fail when started; true: a pending request fails when it completes
  uint32_t error = 0;           // the failure's error code; 0 = failure without an error code
  uint32_t times = UINT32_MAX;  // how many requests it applies to
};
// Requests with `rule.code` on card `card` fail as the rule says.
KSIM_API void FailRequest(size_t card, const FaultRule& rule);
KSIM_API void ClearFaults();

}  // namespace ksim
