/*
 * Keeps a card's flash image in memory and mirrors each change to an optional backing file. The
 * constructor loads what the file holds and treats the rest as erased (0xFF). Program can only
 * clear bits, and bits marked stuck keep their value; Erase and Overwrite replace bytes outright.
 * Each change goes through Persist, which opens or creates the file on first need and writes the
 * whole image until the file is known to hold all of it. Open or write failures are reported once,
 * and the flash then goes on in memory.
 */
#include "flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ksim::detail {
namespace {

// The backing file's few operations, on POSIX descriptors or the C runtime's on Windows
// (where the simulator serves the test-only variant of the DLL). Every call is made under the
// driver's lock, so a seek and a transfer belong together.
#if defined(_WIN32)
int OpenBacking(const std::string& path, bool create) {
  return ::_open(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT : 0),
                 _S_IREAD | _S_IWRITE);
}
long long ReadAt(int fd, uint8_t* data, size_t n, size_t offset) {
  // No positioned read here, so seek and transfer are two calls, kept together by the driver's
  // lock.
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_read(fd, data, static_cast<unsigned>(n));
}
long long WriteAt(int fd, const uint8_t* data, size_t n, size_t offset) {
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_write(fd, data, static_cast<unsigned>(n));
}
void CloseBacking(int fd) { ::_close(fd); }
#else
int OpenBacking(const std::string& path, bool create) {
  return create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}
long long ReadAt(int fd, uint8_t* data, size_t n, size_t offset) {
  return ::pread(fd, data, n, static_cast<off_t>(offset));
}
long long WriteAt(int fd, const uint8_t* data, size_t n, size_t offset) {
  return ::pwrite(fd, data, n, static_cast<off_t>(offset));
}
void CloseBacking(int fd) { ::close(fd); }
#endif

}  // namespace

FlashStore::FlashStore(std::string path) : path_(std::move(path)) {
  bytes_.fill(0xFF);
  if (path_.empty()) return;
  fd_ = OpenBacking(path_, false);
  if (fd_ < 0) {
    // A missing file is not an error: the flash starts erased and Persist creates the file on the
    // first change.
    if (errno != ENOENT) Complain("cannot open");
    return;
  }
  size_t got = 0;
  while (got < kFlashSize) {
    const long long n = ReadAt(fd_, bytes_.data() + got, kFlashSize - got, got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a hard error stops loading, and the unread tail is filled as erased below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A short file makes Persist write the full image, so the file never holds only part of it.
  fileWhole_ = got == kFlashSize;
  // What the file did not hold reads as erased.
  std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(got), bytes_.end(), uint8_t{0xFF});
}

FlashStore::~FlashStore() {
  if (fd_ >= 0) CloseBacking(fd_);
}

void FlashStore::Program(uint32_t address, uint8_t data) {
  // Addresses wrap, so kFlashSize + 3 programs byte 3.
  address %= kFlashSize;
  // Stuck bits keep their current value: byte 0xFF, data 0x00, stuck 0x01 gives 0x01.
  const uint8_t next = bytes_[address] & (data | stuck_[address]);
  if (next == bytes_[address]) return;
  bytes_[address] = next;
  Persist(address, 1);
}

void FlashStore::SetStuckBits(uint32_t address, uint8_t mask) {
  if (address < kFlashSize) stuck_[address] = mask;
}

void FlashStore::Erase() {
  bytes_.fill(0xFF);
  Persist(0, kFlashSize);
}

void FlashStore::Overwrite(uint32_t offset, std::span<const uint8_t> data) {
  if (offset >= kFlashSize) return;
  // Clipped at the end: offset kFlashSize - 2 with 5 bytes copies 2.
  const auto n = static_cast<uint32_t>(std::min<size_t>(data.size(), kFlashSize - offset));
  std::memcpy(bytes_.data() + offset, data.data(), n);
  Persist(offset, n);
}

void FlashStore::Persist(uint32_t offset, uint32_t length) {
  if (path_.empty() || length == 0) return;
  if (fd_ < 0) {
    fd_ = OpenBacking(path_, true);
    // fd_ stays negative, so the next change tries to create the file again.
    if (fd_ < 0) return Complain("cannot create");
  }
  if (!fileWhole_) offset = 0, length = kFlashSize;  // never leave a hole that reads as 0x00
  size_t done = 0;
  while (done < length) {
    const long long n = WriteAt(fd_, bytes_.data() + offset + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Complain("cannot write");
    done += static_cast<size_t>(n);
  }
  // Once the full image is on disk, later changes write only their own bytes.
  if (length == kFlashSize) fileWhole_ = true;
}

void FlashStore::Complain(const char* what) {
  if (complained_) return;  // once per card: the flash goes on in memory
  complained_ = true;
  std::fprintf(stderr, "kestrin-sim: %s flash file %s: %s; the flash is kept in memory only\n",
               what, path_.c_str(), std::strerror(errno));
}

}  // namespace ksim::detail
