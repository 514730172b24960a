// Which driver the device, SetupAPI and registry calls reach, and the null backend.
#include <atomic>

#include "internal.h"

namespace plat {
namespace {

std::atomic<DeviceBackend*> replacement{nullptr};

// A machine without the driver: no device interfaces, nothing to open, an empty registry,
// the western code page. The smallest complete backend, and the template for a new one.
class NullMachine final : public DeviceBackend {
 public:
  std::vector<DeviceInterface> Interfaces() override { return {}; }
  uint32_t Open(const std::u16string&, uint32_t, uint32_t, uint32_t,
                std::shared_ptr<DeviceFile>& file) override {
    file.reset();
    return ERROR_FILE_NOT_FOUND;
  }
  bool RegistryKeyExists(const std::u16string&) override { return false; }
  bool RegistryGetValue(const std::u16string&, const std::u16string&, RegistryValue&) override {
    return false;
  }
  uint32_t AnsiCodePage() override { return 1252; }
};

}  // namespace

DeviceBackend& NullBackend() {
  static NullMachine machine;
  return machine;
}

DeviceBackend& Backend() {
  DeviceBackend* backend = replacement.load(std::memory_order_acquire);
  return backend ? *backend : SimulatedDriverBackend();
}

}  // namespace plat

extern "C" void PlatSetBackend(plat::DeviceBackend* backend) {
  plat::replacement.store(backend, std::memory_order_release);
}
