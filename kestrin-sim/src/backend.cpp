// The platform's view of the simulated driver.
#include "driver.h"

namespace plat {
namespace {

class SimulatedBackend final : public DeviceBackend {
 public:
  std::vector<DeviceInterface> Interfaces() override { return Driver().Interfaces(); }
  uint32_t Open(const std::u16string& path, uint32_t access, uint32_t share, uint32_t,
                std::shared_ptr<DeviceFile>& file) override {
    // Whether the handle is overlapped shows in each request: one without a sink waits.
    return Driver().Open(path, access, share, file);
  }
  bool RegistryKeyExists(const std::u16string& keyPath) override {
    return Driver().RegistryKeyExists(keyPath);
  }
  bool RegistryGetValue(const std::u16string& keyPath, const std::u16string& valueName,
                        RegistryValue& value) override {
    return Driver().RegistryGetValue(keyPath, valueName, value);
  }
  uint32_t AnsiCodePage() override { return Driver().AnsiCodePage(); }

 private:
  static ksim::detail::Driver& Driver() { return ksim::detail::Driver::Instance(); }
};

}  // namespace

// On Linux the platform library reaches it; on Windows the device-call shim in the same DLL.
#if defined(_WIN32)
DeviceBackend& SimulatedDriverBackend() {
#else
__attribute__((visibility("default"))) DeviceBackend& SimulatedDriverBackend() {
#endif
  static auto* backend = new SimulatedBackend;  // never destroyed: used until process exit
  return *backend;
}

}  // namespace plat
