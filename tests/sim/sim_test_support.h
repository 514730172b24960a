// Helpers of the simulated driver's tests: a completion sink that can be waited for, request
// buffers, and a fixture with a fresh machine per test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "platform/device_backend.h"

namespace simtest {

// Generous bound against hangs only; tests wait for events, never for time.
inline constexpr uint32_t kHangGuardMs = 10000;

class FakeSink final : public plat::IoCompletionSink {
 public:
  void Complete(bool ok, uint32_t error, uint32_t bytes) override;
  // True once Complete has been called (waits up to the hang guard).
  bool WaitDone();
  bool Done();
  int Calls();
  bool ok();
  uint32_t error();
  uint32_t bytes();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool ok_ = false;
  uint32_t error_ = 0, bytes_ = 0;
};

using File = std::shared_ptr<plat::DeviceFile>;
using Bytes = std::vector<uint8_t>;

// Opens card `card` of the installed machine as the library does (read-write, shared);
// fails the test when that is refused.
File OpenCard(size_t card, uint32_t access = GENERIC_READ | GENERIC_WRITE,
              uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE);
uint32_t TryOpen(size_t card, uint32_t access, uint32_t share, File& file);

Bytes PortOp(uint32_t addr, uint8_t size, uint32_t data = 0, uint8_t flags = ksim::pofRelative);
Bytes Le32(uint32_t value);
uint32_t Load32(const uint8_t* p);

// A request without a sink: for requests that end at once.
plat::IoResult Call(plat::DeviceFile& file, uint32_t code, const Bytes& in, Bytes& out);
plat::IoResult Call(plat::DeviceFile& file, uint32_t code, const Bytes& in = {}, uint32_t outLen = 0);

struct PortRead {
  plat::IoResult result;
  uint32_t value = 0;
};
PortRead PortIn(plat::DeviceFile& file, uint32_t addr, uint8_t size);
plat::IoResult PortOut(plat::DeviceFile& file, uint32_t addr, uint8_t size, uint32_t value);

// The next n rows of sequencer s's data register, by one repeated-read request.
std::vector<uint32_t> ReadRows(plat::DeviceFile& file, uint32_t s, uint32_t n);

// A card of the 32-bit family with a small FIFO, and a machine of such cards.
ksim::CardDescription TestCard(uint32_t deviceId = 0xC0E8);
ksim::MachineDescription Machine(std::vector<ksim::CardDescription> cards);

// Every test starts on a fresh machine of two cards and leaves an empty one behind, with the
// trace capacity it found (installing a machine keeps the capacity).
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  size_t traceCapacity_ = ksim::kDefaultTraceCapacity;
};

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace simtest
