// The card's 64 KB NOR flash and its backing file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "kestrin-sim/control.h"

namespace ksim::detail {

// Write-through: the file is read when the card is installed and every change is written
// to it at once, so a crash or a second machine built from the same file never sees stale
// content. A missing file leaves the flash erased and is created at the first change; a
// file shorter than the flash reads as erased beyond its end and is rewritten whole at the
// first change. Without a file name the flash lives in memory only.
class FlashStore {
 public:
  explicit FlashStore(std::string path);
  ~FlashStore();
  FlashStore(const FlashStore&) = delete;
  FlashStore& operator=(const FlashStore&) = delete;

  uint8_t At(uint32_t address) const { return bytes_[address % kFlashSize]; }
  // NOR programming: bits can only be cleared, and stuck bits not even that.
  void Program(uint32_t address, uint8_t data);
  // Fault: the bits of `mask` at `address` stay 1 when programmed (0 frees the byte).
  void SetStuckBits(uint32_t address, uint8_t mask);
  void ClearStuckBits() { stuck_.fill(0); }
  void Erase();
  // Direct overwrite for tests; bytes beyond the end are ignored.
  void Overwrite(uint32_t offset, std::span<const uint8_t> data);
  const std::array<uint8_t, kFlashSize>& Bytes() const { return bytes_; }

 private:
  void Persist(uint32_t offset, uint32_t length);
  void Complain(const char* what);

  std::array<uint8_t, kFlashSize> bytes_;
  std::array<uint8_t, kFlashSize> stuck_{};  // per byte, the bits programming cannot clear
  std::string path_;
  int fd_ = -1;
  bool fileWhole_ = false;  // the file holds all kFlashSize bytes
  bool complained_ = false;
};

}  // namespace ksim::detail
