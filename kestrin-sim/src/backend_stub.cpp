// Placeholder until the simulated driver lands: a machine without cards.
#include "platform/device_backend.h"

namespace plat {
namespace {
// Stands in for a driver with no cards: enumeration yields nothing, every open fails with
// ERROR_FILE_NOT_FOUND, and no registry key or value is found.
class EmptyMachine final : public DeviceBackend {
 public:
  std::vector<DeviceInterface> Interfaces() override { return {}; }
  uint32_t Open(const std::u16string&, uint32_t, uint32_t, uint32_t,
                std::shared_ptr<DeviceFile>&) override {
    return ERROR_FILE_NOT_FOUND;
  }
  bool RegistryKeyExists(const std::u16string&) override { return false; }
  bool RegistryGetValue(const std::u16string&, const std::u16string&, RegistryValue&) override {
    return false;
  }
  uint32_t AnsiCodePage() override { return 1252; }
};
}  // namespace

// Default visibility lets the platform library find it, and the function-local static is built on
// the first call.
__attribute__((visibility("default"))) DeviceBackend& SimulatedDriverBackend() {
  static EmptyMachine machine;
  return machine;
}
}  // namespace plat
