/*
 * Implements the helpers that the simulated driver's tests share. FakeSink records a completion
 * under a mutex and wakes any waiter. The request helpers build an 8-byte port operation and pass
 * it, with an output buffer, to the device file's Control with no sink, so each request must end
 * at once. SimTest installs a two-card machine for each test and restores the trace capacity
 * afterwards, and TempDir makes a scratch folder and removes it.
 */
#include "sim_test_support.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace simtest {

// This may run on another thread, such as the pacing thread; every call is counted, and the last
// call's values replace the earlier ones.
void FakeSink::Complete(bool ok, uint32_t error, uint32_t bytes) {
  std::lock_guard lock(mutex_);
  ++calls_;
  ok_ = ok, error_ = error, bytes_ = bytes;
  cv_.notify_all();
}

// Returns false only when the hang guard runs out before any call; a call made before the wait
// returns true at once.
bool FakeSink::WaitDone() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(kHangGuardMs), [this] { return calls_ > 0; });
}

bool FakeSink::Done() {
  std::lock_guard lock(mutex_);
  return calls_ > 0;
}
int FakeSink::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}
bool FakeSink::ok() {
  std::lock_guard lock(mutex_);
  return ok_;
}
uint32_t FakeSink::error() {
  std::lock_guard lock(mutex_);
  return error_;
}
uint32_t FakeSink::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

uint32_t TryOpen(size_t card, uint32_t access, uint32_t share, File& file) {
  return plat::SimulatedDriverBackend().Open(ksim::CardPath(card), access, share,
                                             FILE_FLAG_OVERLAPPED, file);
}

File OpenCard(size_t card, uint32_t access, uint32_t share) {
  File file;
  EXPECT_EQ(TryOpen(card, access, share, file), 0u);
  return file;
}

// Layout: bytes 0-1 hold the low 16 bits of the address, byte 2 the flags, byte 3 the size, and
// bytes 4-7 the data, little-endian; addr 0x30, size 4, data 0x12345678 gives 30 00 flags 04 78 56
// 34 12.
Bytes PortOp(uint32_t addr, uint8_t size, uint32_t data, uint8_t flags) {
  return {static_cast<uint8_t>(addr),       static_cast<uint8_t>(addr >> 8),
          flags,                            size,
          static_cast<uint8_t>(data),       static_cast<uint8_t>(data >> 8),
          static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 24)};
}

Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

uint32_t Load32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

plat::IoResult Call(plat::DeviceFile& file, uint32_t code, const Bytes& in, Bytes& out) {
  return file.Control(code, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                      static_cast<uint32_t>(out.size()), nullptr);
}

plat::IoResult Call(plat::DeviceFile& file, uint32_t code, const Bytes& in, uint32_t outLen) {
  Bytes out(outLen);
  return Call(file, code, in, out);
}

// The value always comes from bytes 4-7 of the reply, whatever the result; the buffer starts
// zeroed.
PortRead PortIn(plat::DeviceFile& file, uint32_t addr, uint8_t size) {
  Bytes out(8);
  PortRead read;
  read.result = Call(file, ksim::IOCTL_PORT_IN, PortOp(addr, size), out);
  read.value = Load32(out.data() + 4);
  return read;
}

plat::IoResult PortOut(plat::DeviceFile& file, uint32_t addr, uint8_t size, uint32_t value) {
  Bytes out(8);
  return Call(file, ksim::IOCTL_PORT_OUT, PortOp(addr, size, value), out);
}

std::vector<uint32_t> ReadRows(plat::DeviceFile& file, uint32_t s, uint32_t n) {
  constexpr uint32_t kData = 0x30;  // sequencer 0's data register; 4 bytes apart
  Bytes out(4 * n);
  // Sequencer s's data register lies 4*s past sequencer 0's, so s 1 reads 0x34.
  EXPECT_TRUE(Call(file, ksim::IOCTL_PIO_INSTR, PortOp(kData + 4 * s, 4), out).ok);
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < n; ++i) rows.push_back(Load32(out.data() + 4 * i));
  return rows;
}

// The scan tests rely on these values: 40 MHz with divisor 40 makes one row per microsecond, into
// 64 rows.
ksim::CardDescription TestCard(uint32_t deviceId) {
  ksim::CardDescription card;
  card.deviceId = deviceId;
  card.baseClock = 40000000;
  card.baseAddress = 0xE000;
  card.barBase = {0xF7C00000, 0xF7D00000, 0, 0xE000, 0, 0};
  card.fifoCapacity = 64;
  card.afLevel = 16;
  return card;
}

ksim::MachineDescription Machine(std::vector<ksim::CardDescription> cards) {
  ksim::MachineDescription machine;
  machine.cards = std::move(cards);
  return machine;
}

void SimTest::SetUp() {
  // Saved before the install, so that TearDown can restore a capacity the test changed.
  traceCapacity_ = ksim::TraceCapacity();
  ksim::InstallMachine(Machine({TestCard(0xC0E8), TestCard(0x0C40)}));
}
void SimTest::TearDown() {
  ksim::ClearMachine();
  ksim::SetTraceCapacity(traceCapacity_);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ksim-test-XXXXXX").string();
  // mkdtemp rewrites the X's in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  // File(name) is TempDir's member here; the temporary stream closes at the end of the statement.
  std::ofstream(File(name), std::ios::binary) << text;
}

}  // namespace simtest
