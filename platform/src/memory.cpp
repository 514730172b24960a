// LocalAlloc/LocalFree and the safe copies to and from caller memory.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "thread_end.h"

namespace {

// --- fast path: the calling thread's own stack ---------------------------------------------
// Request records usually live in the caller's frame. Everything between our own frame and
// the top of the thread's stack is mapped and writable, so a copy there needs no check.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;  // 0: not known yet
};
thread_local StackBounds stack;

bool LoadStackBounds(StackBounds& bounds) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* base = nullptr;
  size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  bounds.low = reinterpret_cast<uintptr_t>(base);
  bounds.high = bounds.low + size;
  return true;
}

__attribute__((noinline)) bool InOwnStack(const void* p, size_t n) {
  StackBounds& bounds = stack;
  if (bounds.high == 0 && !LoadStackBounds(bounds)) return false;
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto begin = reinterpret_cast<uintptr_t>(p);
  // A frame outside the bounds means we run on another stack (a signal stack, say).
  return frame >= bounds.low && frame < bounds.high && begin > frame && begin < bounds.high &&
         n <= bounds.high - begin;
}

// --- the system-call paths -------------------------------------------------------------------
enum class Copy { Done, Fault, Unavailable };

std::atomic<bool> forcePipe{false};
std::atomic<bool> vmCallsMissing{false};

// Our process id, without a system call per copy; a forked child learns its own.
std::atomic<pid_t> ownPid{0};

pid_t OwnPid() {
  pid_t pid = ownPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool once = [] {
      pthread_atfork(nullptr, nullptr, [] { ownPid.store(getpid(), std::memory_order_relaxed); });
      return true;
    }();
    (void)once;
    pid = getpid();
    ownPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// process_vm_readv/writev on our own process: the kernel checks the caller's range and
// reports EFAULT instead of faulting.
Copy VmCopy(bool intoCaller, void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  while (n > 0) {
    iovec local{}, remote{};
    if (intoCaller) {
      local = {const_cast<uint8_t*>(s), n};
      remote = {d, n};
    } else {
      local = {d, n};
      remote = {const_cast<uint8_t*>(s), n};
    }
    const ssize_t done = intoCaller ? process_vm_writev(OwnPid(), &local, 1, &remote, 1, 0)
                                    : process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      // Emulators (qemu user mode) and some sandboxes do not offer these calls.
      if (errno == ENOSYS || errno == EPERM) return Copy::Unavailable;
      return Copy::Fault;
    }
    if (done == 0) return Copy::Fault;
    d += done;
    s += done;
    n -= static_cast<size_t>(done);
  }
  return Copy::Done;
}

// The fallback: a pipe of this thread. write() from a bad source and read() into a bad
// destination fail with EFAULT without faulting. The descriptors are a trivially destructible
// thread_local pair, closed when the thread ends: a thread's first copy may come while another
// thread unloads a library and waits for it, so it must not need the loader's lock (see
// ThreadEndKey).
struct PipeEnds {
  int read = -1;
  int write = -1;
};
thread_local PipeEnds pipeEnds;

void ClosePipe(void* ends) {
  auto& pipe = *static_cast<PipeEnds*>(ends);
  close(pipe.read);
  close(pipe.write);
  pipe = PipeEnds{};
}

// Made when the library is loaded, never at a thread's first copy.
const plat::detail::ThreadEndKey pipeKey(&ClosePipe);

bool OpenPipe() {
  if (pipeEnds.read >= 0) return true;
  int fds[2];
  // Non-blocking both ways: a chunk always fits an empty pipe, and nothing can hang.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipeEnds.read = fds[0];
  pipeEnds.write = fds[1];
  pipeKey.Attach(&pipeEnds);
  return true;
}

void DrainPipe() {
  uint8_t scratch[4096];
  while (read(pipeEnds.read, scratch, sizeof scratch) > 0) {
  }
}

bool PipeCopy(void* dst, const void* src, size_t n) {
  if (!OpenPipe()) return false;
  constexpr size_t kChunk = 4096;  // never more than an empty pipe holds
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  while (n > 0) {
    const size_t chunk = n < kChunk ? n : kChunk;
    ssize_t in;
    do in = write(pipeEnds.write, s, chunk);
    while (in < 0 && errno == EINTR);
    if (in <= 0) {
      DrainPipe();
      return false;
    }
    ssize_t out;
    do out = read(pipeEnds.read, d, static_cast<size_t>(in));
    while (out < 0 && errno == EINTR);
    if (out != in) {
      DrainPipe();
      return false;
    }
    d += in;
    s += in;
    n -= static_cast<size_t>(in);
  }
  return true;
}

bool SafeCopy(bool intoCaller, void* dst, const void* src, size_t n) {
  if (n == 0) return true;
  if (dst == nullptr || src == nullptr) return false;
  const void* caller = intoCaller ? dst : src;
  if (reinterpret_cast<uintptr_t>(caller) + n < reinterpret_cast<uintptr_t>(caller)) return false;
  if (InOwnStack(caller, n)) {
    std::memcpy(dst, src, n);
    return true;
  }
  if (!forcePipe.load(std::memory_order_relaxed) &&
      !vmCallsMissing.load(std::memory_order_relaxed)) {
    const Copy result = VmCopy(intoCaller, dst, src, n);
    if (result != Copy::Unavailable) return result == Copy::Done;
    vmCallsMissing.store(true, std::memory_order_relaxed);
  }
  return PipeCopy(dst, src, n);
}

// --- probing a range without copying it -----------------------------------------------------
// Access rights belong to pages, so one byte of each page proves a whole range: a length of
// gigabytes is judged without a copy of its size. Writing back the byte just read proves a
// page writable and leaves it as it was.
constexpr size_t kProbeBatch = 256;  // pages per system call

bool ProbeBatch(bool forWrite, uint8_t* bytes, const iovec* remote, size_t count) {
  if (!forcePipe.load(std::memory_order_relaxed) &&
      !vmCallsMissing.load(std::memory_order_relaxed)) {
    const iovec local{bytes, count};
    const auto transfer = [&](bool write) {
      ssize_t done;
      do done = write ? process_vm_writev(OwnPid(), &local, 1, remote, count, 0)
                      : process_vm_readv(OwnPid(), &local, 1, remote, count, 0);
      while (done < 0 && errno == EINTR);
      return done;
    };
    const ssize_t got = transfer(false);
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) {
      // A fault ends the transfer at the iovec it reached.
      if (got != static_cast<ssize_t>(count)) return false;
      return !forWrite || transfer(true) == static_cast<ssize_t>(count);
    }
    vmCallsMissing.store(true, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < count; ++i) {
    if (!PipeCopy(&bytes[i], remote[i].iov_base, 1)) return false;
    if (forWrite && !PipeCopy(remote[i].iov_base, &bytes[i], 1)) return false;
  }
  return true;
}

bool ProbeRange(bool forWrite, const void* p, size_t n) {
  if (n == 0) return true;
  if (p == nullptr) return false;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  if (begin + n < begin) return false;
  if (InOwnStack(p, n)) return true;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lastPage = (begin + n - 1) & ~(page - 1);
  uint8_t bytes[kProbeBatch];
  iovec remote[kProbeBatch];
  uintptr_t at = begin;
  bool more = true;
  while (more) {
    size_t count = 0;
    while (more && count < kProbeBatch) {
      remote[count++] = {reinterpret_cast<void*>(at), 1};
      const uintptr_t atPage = at & ~(page - 1);
      more = atPage != lastPage;
      at = atPage + page;
    }
    if (!ProbeBatch(forWrite, bytes, remote, count)) return false;
  }
  return true;
}

}  // namespace

namespace plat::detail {

bool ProbeCallerMemory(const void* p, size_t n, bool writable) {
  return ProbeRange(writable, p, n);
}

}  // namespace plat::detail

using namespace plat::detail;

extern "C" {

bool PlatSafeRead(void* dst, const void* src, size_t n) { return SafeCopy(false, dst, src, n); }
bool PlatSafeWrite(void* dst, const void* src, size_t n) { return SafeCopy(true, dst, src, n); }

void PlatForcePipeCopies(int force) { forcePipe.store(force != 0, std::memory_order_relaxed); }

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // Only fixed blocks: movable memory is not part of this subset.
  if ((uFlags & ~UINT{LPTR}) != 0) return Fail(ERROR_INVALID_PARAMETER, HLOCAL{});
  // A zero-byte block is still a distinct block that LocalFree accepts.
  const size_t size = uBytes == 0 ? 1 : uBytes;
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY, HLOCAL{});
  return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

}  // extern "C"
