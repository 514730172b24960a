// Reading a machine folder: machine.txt (the cards) and registry.txt (the registry values).
// The formats are described in kestrin-sim/README.md.
#pragma once

#include <string>
#include <string_view>

#include "kestrin-sim/control.h"

namespace ksim::detail {

inline constexpr const char* kMachineFile = "machine.txt";
inline constexpr const char* kRegistryFile = "registry.txt";

// Each adds to `machine`; on an error fills `error` with "<name>:<line>: <what>" and
// returns false. Flash file names are taken relative to `folder`.
bool ParseMachineText(std::string_view text, const std::string& name, const std::string& folder,
                      MachineDescription& machine, std::string& error);
bool ParseRegistryText(std::string_view text, const std::string& name, MachineDescription& machine,
                       std::string& error);

}  // namespace ksim::detail
