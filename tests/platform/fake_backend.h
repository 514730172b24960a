// A device backend that does exactly what a test tells it, and a fixture that installs it and
// proves that a test leaves no handle open.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <functional>
#include <map>
#include <mutex>

#include "../wait_until.h"
#include "platform/device_backend.h"
#include "platform/win32.h"

namespace fake {

// One request as the backend saw it.
struct Call {
  uint32_t code = 0;
  std::vector<uint8_t> in;
  std::vector<uint8_t> outAtStart;  // the backend's output buffer when the request arrived
};

// What the backend does with a request: answer at once (copying `output` into the buffer) or
// keep it pending until the test completes it.
struct Answer {
  bool pend = false;
  bool ok = true;
  uint32_t error = 0;
  std::vector<uint8_t> output;

  static Answer Pend() {
    Answer a;
    a.pend = true;
    return a;
  }
  static Answer Failure(uint32_t error) {
    Answer a;
    a.ok = false;
    a.error = error;
    return a;
  }
  static Answer Reply(std::vector<uint8_t> output) {
    Answer a;
    a.output = std::move(output);
    return a;
  }
};

class File final : public plat::DeviceFile {
 public:
  plat::IoResult Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t outLen, std::shared_ptr<plat::IoCompletionSink> sink) override {
    std::unique_lock guard(lock_);
    calls_.push_back({code, std::vector<uint8_t>(in, in + inLen),
                      std::vector<uint8_t>(out, out + outLen)});
    Answer answer = answers_.empty() ? Answer{} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    if (answer.pend) {
      pending_.push_back({out, outLen, std::move(sink)});
      changed_.notify_all();
      return {true};
    }
    const uint32_t bytes = Place(answer.output, out, outLen);
    return {false, answer.ok, answer.error, bytes};
  }

  void CancelAll() override { EndAll(); }
  bool Cancel(const plat::IoCompletionSink& request) override {
    Pending cancelled;
    {
      std::lock_guard guard(lock_);
      const auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Pending& p) { return p.sink.get() == &request; });
      if (it == pending_.end()) return false;
      cancelled = std::move(*it);
      pending_.erase(it);
    }
    cancelled.sink->Complete(false, ERROR_OPERATION_ABORTED, 0);
    return true;
  }
  void Close() override {
    EndAll();
    std::lock_guard guard(lock_);
    closed_ = true;
  }

  // --- test side ---
  void Script(Answer answer) {
    std::lock_guard guard(lock_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Call> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  bool Closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }
  // Waits until `count` requests are pending (a guard against hangs, not a timing).
  bool WaitPending(size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return pending_.size() >= count; });
  }
  // Ends the oldest pending request, as the driver would from its own thread.
  void CompleteOldest(bool ok, uint32_t error, const std::vector<uint8_t>& output) {
    Pending request;
    {
      std::lock_guard guard(lock_);
      ASSERT_FALSE(pending_.empty());
      request = std::move(pending_.front());
      pending_.pop_front();
    }
    const uint32_t bytes = Place(output, request.out, request.outLen);
    request.sink->Complete(ok, error, bytes);
  }

 private:
  struct Pending {
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    std::shared_ptr<plat::IoCompletionSink> sink;
  };

  static uint32_t Place(const std::vector<uint8_t>& output, uint8_t* out, uint32_t outLen) {
    const auto bytes = static_cast<uint32_t>(std::min<size_t>(output.size(), outLen));
    std::copy_n(output.begin(), bytes, out);
    return bytes;
  }

  void EndAll() {
    std::deque<Pending> ended;
    {
      std::lock_guard guard(lock_);
      ended.swap(pending_);
    }
    // Outside the lock, as the contract asks.
    for (Pending& request : ended) request.sink->Complete(false, ERROR_OPERATION_ABORTED, 0);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
  std::deque<Pending> pending_;
  bool closed_ = false;
};

struct OpenCall {
  std::u16string path;
  uint32_t access = 0, share = 0, flags = 0;
};

inline std::u16string Lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

class Backend final : public plat::DeviceBackend {
 public:
  std::vector<plat::DeviceInterface> interfaces;
  std::map<std::u16string, std::shared_ptr<File>> devices;  // by path
  std::map<std::u16string, uint32_t> openErrors;            // by path
  // Registry: lower-cased key path -> value name -> value; keys compare without case.
  std::map<std::u16string, std::map<std::u16string, plat::RegistryValue>> registry;
  uint32_t codePage = 1252;
  std::vector<OpenCall> opens;
  std::vector<std::u16string> keyQueries;

  std::vector<plat::DeviceInterface> Interfaces() override { return interfaces; }
  uint32_t Open(const std::u16string& path, uint32_t access, uint32_t share, uint32_t flags,
                std::shared_ptr<plat::DeviceFile>& file) override {
    opens.push_back({path, access, share, flags});
    if (auto it = openErrors.find(path); it != openErrors.end()) return it->second;
    auto it = devices.find(path);
    if (it == devices.end()) return ERROR_FILE_NOT_FOUND;
    file = it->second;
    return ERROR_SUCCESS;
  }
  bool RegistryKeyExists(const std::u16string& keyPath) override {
    keyQueries.push_back(keyPath);
    return registry.contains(Lower(keyPath));
  }
  bool RegistryGetValue(const std::u16string& keyPath, const std::u16string& valueName,
                        plat::RegistryValue& value) override {
    auto key = registry.find(Lower(keyPath));
    if (key == registry.end()) return false;
    auto it = key->second.find(Lower(valueName));
    if (it == key->second.end()) return false;
    value = it->second;
    return true;
  }
  uint32_t AnsiCodePage() override { return codePage; }

  void SetValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                std::vector<uint8_t> data) {
    registry[Lower(key)][Lower(name)] = {type, std::move(data)};
  }
  void SetString(const std::u16string& key, const std::u16string& name, const std::u16string& text) {
    std::vector<uint8_t> data((text.size() + 1) * 2, 0);
    std::memcpy(data.data(), text.data(), text.size() * 2);
    SetValue(key, name, REG_SZ, std::move(data));
  }
};

// Installs a fresh fake backend for each test and checks that the test closed every handle
// and device-information list it opened.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = PlatOpenHandleCount();
    listsBefore_ = PlatOpenDeviceInfoListCount();
    PlatSetBackend(&backend);
  }
  void TearDown() override {
    PlatSetBackend(nullptr);
    EXPECT_EQ(PlatOpenHandleCount(), handlesBefore_) << "a handle was left open";
    EXPECT_EQ(PlatOpenDeviceInfoListCount(), listsBefore_) << "a device list was left open";
  }

  Backend backend;

 private:
  uint32_t handlesBefore_ = 0;
  uint32_t listsBefore_ = 0;
};

// A read-only page followed by an inaccessible one: caller memory that must be refused. The
// second page stays reserved (PROT_NONE) rather than unmapped, so that nothing else in the
// process (a sanitizer's allocator, another thread) can map it while a test runs.
class BadPages {
 public:
  BadPages() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_, 0x5A, page_);
    mprotect(base_, page_, PROT_READ);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~BadPages() { munmap(base_, 2 * page_); }
  BadPages(const BadPages&) = delete;
  BadPages& operator=(const BadPages&) = delete;

  uint8_t* readOnly() const { return base_; }
  uint8_t* unmapped() const { return base_ + page_; }
  size_t page() const { return page_; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

// `count` writable pages of which page `hole` is inaccessible (PROT_NONE, kept reserved as in
// BadPages): a range that starts in good memory and runs into the hole.
class PagesWithHole {
 public:
  PagesWithHole(size_t count, size_t hole) : count_(count) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, count * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_, 0x5A, count * page_);
    mprotect(base_ + hole * page_, page_, PROT_NONE);
    hole_ = base_ + hole * page_;
  }
  ~PagesWithHole() { munmap(base_, count_ * page_); }
  PagesWithHole(const PagesWithHole&) = delete;
  PagesWithHole& operator=(const PagesWithHole&) = delete;

  uint8_t* base() const { return base_; }
  uint8_t* hole() const { return hole_; }
  size_t page() const { return page_; }

 private:
  size_t count_;
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* hole_ = nullptr;
};

// Lowers the process's data limit to what it has mapped now plus `margin` bytes, for the
// life of the object: an allocation of gigabytes then fails at once instead of succeeding
// lazily, so a test sees whether code allocated for a length it was given. (qemu user mode
// ignores the limit; there such a test proves less, but still passes or fails alike.)
class DataLimit {
 public:
  explicit DataLimit(uint64_t margin) {
    getrlimit(RLIMIT_DATA, &saved_);
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t dataKb = 0;
    while (std::getline(status, line))
      if (line.rfind("VmData:", 0) == 0) dataKb = std::stoull(line.substr(7));
    rlimit lower = saved_;
    const uint64_t wanted = dataKb * 1024 + margin;
    if (lower.rlim_cur == RLIM_INFINITY || wanted < lower.rlim_cur) lower.rlim_cur = wanted;
    active_ = dataKb > 0 && setrlimit(RLIMIT_DATA, &lower) == 0;
  }
  ~DataLimit() {
    if (active_) setrlimit(RLIMIT_DATA, &saved_);
  }
  DataLimit(const DataLimit&) = delete;
  DataLimit& operator=(const DataLimit&) = delete;

 private:
  rlimit saved_{};
  bool active_ = false;
};

// Whether thread `tid` sleeps in a blocking call now (state S in /proc).
inline bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(") ");  // the state follows the parenthesised name
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Waits until thread `tid` sleeps in a blocking call: a test then knows that another thread
// has reached its wait. False when the guard ran out first.
inline bool WaitUntilBlocked(pid_t tid) {
  return tarnok_test::WaitUntil([tid] { return Sleeping(tid); });
}

}  // namespace fake
