/*
 * Simulates the card driver as one process-wide Driver. It holds the machine (its cards, registry,
 * ANSI code page and fault rules) under mutex_ and serves DeviceIoControl-style requests coming
 * from SimFile handles. Each request passes handle, access and fault checks, then brings its card
 * up to machine time before the kRequests entry runs. Completion sinks are gathered in an Effects
 * object and called only after mutex_ is released. Machine time comes from a steady clock or a
 * manual clock, and a pacer thread settles cards at their next event. Hold rules, under the
 * separate holdMutex_, can stop a request before it takes mutex_.
 */
#include "driver.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin-sim/requests.h"
#if defined(__linux__)
#include "pacer_priority.h"
#endif
#include "text.h"

namespace ksim::detail {
namespace {

// IoResult is built as {pending, ok, error, bytes}, the order SyncSink::Complete also fills it.
plat::IoResult Success(uint32_t bytes) { return {false, true, 0, bytes}; }
plat::IoResult Failure(uint32_t error) { return {false, false, error, 0}; }
plat::IoResult Pending() { return {true, false, 0, 0}; }

// Little-endian read of four bytes, as the request records lay out their 32-bit fields.
uint32_t Load32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Writes the low size bytes of value little-endian; with size 2, 0x12345678 is stored as 78 56.
void StoreLE(uint8_t* p, uint32_t value, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t LoadLE(const uint8_t* p, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
  return value;
}

// GENERIC_ALL, FILE_READ_DATA and FILE_WRITE_DATA access bits. A handle opened with any of the
// read bits, or any of the write bits, counts as holding that access.
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kFileReadData = 0x1u, kFileWriteData = 0x2u;
bool GrantsRead(uint32_t access) {
  return (access & (GENERIC_READ | kGenericAll | kFileReadData)) != 0;
}
bool GrantsWrite(uint32_t access) {
  return (access & (GENERIC_WRITE | kGenericAll | kFileWriteData)) != 0;
}

// Splits an unknown code into one of this driver's own functions, which fails with
// ERROR_NOT_SUPPORTED, or a foreign one, which fails with ERROR_INVALID_FUNCTION.
bool IsDriverFunction(uint32_t code) {
  const uint32_t function = RequestFunction(code);
  return RequestDeviceType(code) == kDeviceType && function >= kFirstFunction &&
         function <= kLastFunction;
}

// One register access as decoded from the caller's record: a 16-bit window offset, the flags byte,
// the access size in bytes, and the 32-bit data.
struct PortOp {
  uint32_t addr;
  uint8_t flags;
  uint8_t size;
  uint32_t data;
};

// TPortOp in the input buffer; 0 or the error of a malformed record.
uint32_t ParsePortOp(const uint8_t* in, uint32_t inLen, PortOp& op) {
  // Record layout: offset in bytes 0-1 little-endian, flags in byte 2, size in byte 3, and data
  // from byte 4 little-endian. Only window-relative flags are accepted, and only sizes 1, 2 and 4.
  if (inLen < kPortOpSize) return ERROR_INVALID_PARAMETER;
  op.addr = in[0] | static_cast<uint32_t>(in[1]) << 8;
  op.flags = in[2];
  op.size = in[3];
  op.data = Load32(in + 4);
  if (op.flags != pofRelative) return ERROR_INVALID_PARAMETER;  // only window-relative access
  if (op.size != 1 && op.size != 2 && op.size != 4) return ERROR_INVALID_PARAMETER;
  return 0;
}

// The register of a single register access, for the fault rules that name one; kAnyOffset
// for other requests and for a record too short to hold one.
uint32_t RegisterOffsetOf(uint32_t code, const uint8_t* in, uint32_t inLen) {
  // Reads the offset from the same bytes as ParsePortOp, but without checking the record, so a
  // fault rule can match a request even when the request itself will be refused.
  const bool single = code == IOCTL_PORT_IN || code == IOCTL_PORT_OUT;
  if (!single || in == nullptr || inLen < kPortOpSize) return kAnyOffset;
  return in[0] | static_cast<uint32_t>(in[1]) << 8;
}

// Nanoseconds on the steady clock; machine time is measured from epochNs_ on this scale.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Size 4 gets all ones because shifting 1u by 32 is undefined. Otherwise size 1 gives 0xFF and
// size 2 gives 0xFFFF.
uint32_t SizeMask(uint32_t size) { return size == 4 ? ~0u : (1u << (8 * size)) - 1; }

// Waits for the end of a request sent without a sink (a handle opened without
// FILE_FLAG_OVERLAPPED): the caller's thread blocks, as in a synchronous DeviceIoControl.
class SyncSink final : public plat::IoCompletionSink {
 public:
  // May be called from any thread that ends the request, such as the pacer, a canceller or another
  // request's Effects, after mutex_ is released.
  void Complete(bool ok, uint32_t error, uint32_t bytes) override {
    std::lock_guard lock(mutex_);
    result_ = {false, ok, error, bytes};
    done_ = true;
    cv_.notify_all();
  }
  // Blocks the requesting thread until Complete has run once; the stored result is never pending.
  plat::IoResult Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  plat::IoResult result_;
};

}  // namespace

// Collects the sink calls of requests that end while the lock is held; they are made once it
// has been released (at the latest when the Effects object goes out of scope, which its
// declaration before the lock guard arranges), in the order the requests ended.
class Effects final : public RequestEnder {
 public:
  // Holds a reference to the driver, whose trace and fault rules End updates while mutex_ is still
  // held.
  explicit Effects(Driver& driver) : driver_(driver) {}
  ~Effects() override { Deliver(); }
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;

  // natural marks a request that ended on its own rather than by cancel or abort; only then can a
  // completion fault rule turn its result into a failure. A successful result is traced and
  // reported with error 0. The sink is moved out of the request and queued here.
  void End(PendingRequest& request, bool natural, bool ok, uint32_t error,
           uint32_t bytes) override {
    if (natural)
      driver_.ApplyCompletionFault(request.card, request.code, kAnyOffset, ok, error, bytes);
    if (ok) error = 0;
    driver_.trace_.End(request.traceId, ok, error, bytes, request.out, bytes);
    completions_.push_back({std::move(request.sink), ok, error, bytes});
  }

  bool Empty() const { return completions_.empty(); }

  // The list is moved out before any sink is called, so each sink runs only once, even though
  // Control calls Deliver and the destructor calls it again. A sink that issues a new request
  // fills that request's own Effects, not this one.
  void Deliver() {
    auto completions = std::move(completions_);
    completions_.clear();
    for (auto& c : completions) c.sink->Complete(c.ok, c.error, c.bytes);
  }

 private:
  struct Completion {
    std::shared_ptr<plat::IoCompletionSink> sink;
    bool ok;
    uint32_t error;
    uint32_t bytes;
  };
  Driver& driver_;
  std::vector<Completion> completions_;
};

// The driver's request table. Codes of the driver's function range that are not listed
// are known but not supported.
const Driver::RequestKind Driver::kRequests[] = {
    {IOCTL_QUERY_INFO, &Driver::QueryInfo, false},
    {IOCTL_QUERY_BAR_BASE, &Driver::QueryBarBase, false},
    {IOCTL_IRQ_WAIT_BEGIN, &Driver::IrqWaitBegin, true},
    {IOCTL_IRQ_WAIT_ABORT, &Driver::IrqWaitAbort, false},
    {IOCTL_IRQ_POLL, &Driver::IrqPoll, false},
    {IOCTL_PORT_IN, &Driver::PortIn, false},
    {IOCTL_PORT_OUT, &Driver::PortOut, false},
    {IOCTL_PIO_INSTR, &Driver::PioInStr, false},
    {IOCTL_PIO_OUTSTR, &Driver::PioOutStr, false},
    {IOCTL_DMA_PIONG_CONTROL, &Driver::DmaControl, false},
    {IOCTL_DMA_PIONG_READ, &Driver::DmaRead, true},
};

// Created with new and never deleted, so the driver stays usable during static destruction and its
// pacer thread never sees it destroyed.
Driver& Driver::Instance() {
  static Driver* driver = new Driver;
  return *driver;
}

// --- machine --------------------------------------------------------------------------------

void Driver::EnsureLoaded() {
  // Runs with mutex_ held, at most once per machine. The machine folder comes from the environment
  // variable kMachineEnv. If it is unset or empty the machine has no cards; a folder that fails to
  // load is reported on stderr and also leaves no cards.
  if (loaded_) return;
  MachineDescription machine;
  const char* folder = std::getenv(kMachineEnv);
  if (folder != nullptr && *folder != '\0') {
    std::string error;
    if (!LoadMachineFolder(folder, machine, &error)) {
      std::fprintf(stderr, "kestrin-sim: %s; the machine has no cards\n", error.c_str());
      machine = MachineDescription{};
    }
  }
  Effects none(*this);  // nothing is pending before the first machine
  Replace(machine, true, none);
}

// Caller holds mutex_. Bumping the generation makes the old pacer return at its next check. The
// thread object is parked in retiredPacers_ and joined outside the lock by JoinRetiredPacers,
// since the pacer needs mutex_ to finish. Resetting pacerWakeNs_ to UINT64_MAX lets the next
// SchedulePacer start a fresh pacer for any event.
void Driver::Replace(const MachineDescription& machine, bool loaded, Effects& effects) {
  // The old machine's pacing thread ends; whoever replaced the machine joins it.
  ++pacerGeneration_;
  if (pacer_.joinable()) retiredPacers_.push_back(std::move(pacer_));
  pacerWakeNs_ = UINT64_MAX;
  pacerCv_.notify_all();
  manualClock_ = false;
  manualNs_ = 0;
  // Machine time restarts at zero for the new machine.
  epochNs_ = SteadyNs();
  for (auto& card : cards_) {
    card->removed = true;  // handles still open on it fail from now on
    card->Cancel(0, effects);
  }
  cards_.clear();
  for (size_t i = 0; i < machine.cards.size(); ++i)
    cards_.push_back(std::make_shared<Card>(machine.cards[i], i));
  registry_.Clear();
  for (const auto& key : machine.registryKeys) registry_.AddKey(key);
  for (const auto& entry : machine.registry) registry_.SetValue(entry);
  codePage_ = machine.ansiCodePage;
  faults_.clear();
  trace_.Clear();
  // false makes the next EnsureLoaded read the environment again (UseEnvironment); true keeps the
  // installed machine.
  loaded_ = loaded;
}

// Caller holds mutex_. Returns null for an index past the last card.
Card* Driver::CardAt(size_t card) {
  EnsureLoaded();
  return card < cards_.size() ? cards_[card].get() : nullptr;
}

// Brings the card up to the current machine time first, so a read through it sees every row and
// event already owed.
Card* Driver::SettledCard(size_t card, Effects& effects) {
  Card* c = CardAt(card);
  if (c != nullptr) c->Settle(Now(), effects);
  return c;
}

void Driver::Install(const MachineDescription& machine) {
  // Held requests are let go before the machine is replaced. They then take mutex_ like any other
  // request.
  ReleaseAllHolds();
  {
    Effects effects(*this);
    std::lock_guard lock(mutex_);
    Replace(machine, true, effects);
  }
  // Done after the lock is released, because the retired pacer must take mutex_ to see its
  // generation change and return.
  JoinRetiredPacers();
}

void Driver::UseEnvironment() {
  {
    Effects effects(*this);
    std::lock_guard lock(mutex_);
    Replace(MachineDescription{}, false, effects);
  }
  JoinRetiredPacers();
}

void Driver::JoinRetiredPacers() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retiredPacers_);
  }
  for (auto& thread : retired) {
    // A sink run on a retired pacer's thread can reach this point, and a thread cannot join
    // itself, so that thread is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

// --- machine time and pacing ----------------------------------------------------------------

uint64_t Driver::Now() const {
  // A manual clock moves only through AdvanceClock. Wall time before epochNs_ counts as zero.
  if (manualClock_) return manualNs_;
  const int64_t now = SteadyNs() - epochNs_;
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

void Driver::SettleAll(Effects& effects) {
  const uint64_t now = Now();
  for (auto& card : cards_) card->Settle(now, effects);
}

// Caller holds mutex_. It acts only when some card's next event comes before the pacer's planned
// wake: it starts the thread if none runs, else wakes it to replan. While the pacer is settling,
// pacerWakeNs_ is 0, so no call here notifies it; it recomputes its own wake afterwards.
void Driver::SchedulePacer() {
  if (manualClock_) return;
  uint64_t next = UINT64_MAX;
  for (const auto& card : cards_) next = std::min(next, card->NextEvent());
  if (next >= pacerWakeNs_) return;
  pacerWakeNs_ = next;
  if (!pacer_.joinable()) pacer_ = std::thread(&Driver::PacerLoop, this, pacerGeneration_);
  else pacerCv_.notify_one();
}

// Makes the scans deliver in wall time when no request comes: sleeps until the earliest
// event of any card (a DMA read that fills, an almost-full level reached), settles every
// card, and calls the completion sinks after releasing the lock.
void Driver::PacerLoop(uint64_t generation) {
  // Wake when asked, not up to 50 us later (the default slack): at 10 M rows/s a read of 512
  // rows fills every 51 us.
#if defined(__linux__)
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  ksim::RaisePacer(gettid());
#endif
  // The Effects object is declared before the lock, so a sink still pending after an exception or
  // return is called after mutex_ is released.
  while (true) {
    try {
      Effects effects(*this);
      std::unique_lock lock(mutex_);
      if (generation != pacerGeneration_) return;
      if (!manualClock_) SettleAll(effects);
      // Anything delivered can change what the cards wait for, so after delivering the pacer
      // settles again before it plans a sleep.
      if (!effects.Empty()) {
        lock.unlock();
        effects.Deliver();
        continue;
      }
      // With a manual clock, next stays UINT64_MAX, so the pacer waits until notified, such as by
      // UseManualClock going back to wall time or by a new machine.
      uint64_t next = UINT64_MAX;
      if (!manualClock_) {
        for (const auto& card : cards_) next = std::min(next, card->NextEvent());
      }
      pacerWakeNs_ = next;
      if (next == UINT64_MAX) {
        pacerCv_.wait(lock);
      } else {
        // Never sooner than 1 us from now, never later than a second (a fresh look is cheap).
        const uint64_t now = Now();
        // Example: now 5000 ns and next 5200 ns gives a wake at 6000 ns. An event 5 s away is
        // looked at again after 1 s.
        next = std::clamp(next, now + 1000, now + 1000000000);
        pacerCv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                                      epochNs_ + static_cast<int64_t>(next))));
      }
      // A replaced machine's pacer leaves the wake time to the new machine's: were it to clear
      // it, no pacer would ever be started again.
      if (generation != pacerGeneration_) return;
      // Marks the pacer as busy so SchedulePacer leaves it alone until it has planned its next
      // wake.
      pacerWakeNs_ = 0;
    } catch (const std::bad_alloc&) {
      // Short of memory beyond the rows, which the card drops and counts: look again a
      // little later, never in a loop that holds the core.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

size_t Driver::CardCount() {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  return cards_.size();
}

std::u16string Driver::CardPath(size_t card) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr ? c->Path() : std::u16string{};
}

// --- what the platform asks -----------------------------------------------------------------

std::vector<plat::DeviceInterface> Driver::Interfaces() {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  std::vector<plat::DeviceInterface> list;
  for (const auto& card : cards_) {
    plat::DeviceInterface entry;
    entry.classGuid = KestrinClassGuid;
    entry.path = card->Path();
    // A card with detail fault flags set makes the platform's interface detail query fail or
    // report a zero size for that card's entry.
    if (const auto it = faults_.find(card->Index()); it != faults_.end()) {
      entry.detailQueryFails = it->second.detailQueryFails;
      entry.detailSizeZero = it->second.detailSizeZero;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

uint32_t Driver::Open(const std::u16string& path, uint32_t access, uint32_t share,
                      std::shared_ptr<plat::DeviceFile>& file) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  // Paths are compared after FoldCase, so a path differing only in case still opens the card.
  const std::u16string wanted = FoldCase(path);
  const auto it = std::find_if(cards_.begin(), cards_.end(),
                               [&](const auto& card) { return FoldCase(card->Path()) == wanted; });
  if (it == cards_.end()) return ERROR_FILE_NOT_FOUND;
  Card& card = **it;
  // A configured open error of 0 is reported as ERROR_GEN_FAILURE, so the open still fails.
  if (const auto f = faults_.find(card.Index()); f != faults_.end() && f->second.openError)
    return *f->second.openError != 0 ? *f->second.openError : ERROR_GEN_FAILURE;
  // The share rule of the object manager: each side must allow what the other wants.
  for (const auto& [id, other] : card.openHandles) {
    // Example: an open handle shared only for reading blocks a new GENERIC_WRITE open. A new open
    // that shares nothing is blocked by any open handle that reads or writes.
    const bool conflict = (GrantsRead(access) && !(other.share & FILE_SHARE_READ)) ||
                          (GrantsWrite(access) && !(other.share & FILE_SHARE_WRITE)) ||
                          (GrantsRead(other.access) && !(share & FILE_SHARE_READ)) ||
                          (GrantsWrite(other.access) && !(share & FILE_SHARE_WRITE));
    if (conflict) return ERROR_SHARING_VIOLATION;
  }
  const uint64_t id = nextFileId_++;
  // The handle's access and share stay recorded until CancelFile closes it, so later opens are
  // checked against them.
  card.openHandles[id] = {access, share};
  file = std::make_shared<SimFile>(*this, *it, id, access);
  return ERROR_SUCCESS;
}

bool Driver::RegistryKeyExists(const std::u16string& key) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  return registry_.KeyExists(key);
}

bool Driver::RegistryGetValue(const std::u16string& key, const std::u16string& name,
                              plat::RegistryValue& value) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  return registry_.GetValue(key, name, value);
}

uint32_t Driver::AnsiCodePage() {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  return codePage_;
}

// --- requests -------------------------------------------------------------------------------

plat::IoResult Driver::Control(SimFile& file, uint32_t code, const uint8_t* in, uint32_t inLen,
                               uint8_t* out, uint32_t outLen,
                               std::shared_ptr<plat::IoCompletionSink> sink) {
  // Runs before mutex_ is taken, so a held request blocks only its own thread and not the rest of
  // the driver.
  WaitIfHeld(file.TheCard().Index(), code, in, inLen);
  std::shared_ptr<SyncSink> sync;
  // Without a sink the request completes through a SyncSink, so a pending result makes the caller
  // wait as a synchronous call would.
  if (!sink) sink = sync = std::make_shared<SyncSink>();
  Effects effects(*this);
  plat::IoResult result;
  {
    std::lock_guard lock(mutex_);
    Card& card = file.TheCard();
    const uint64_t id = trace_.Begin(card.Index(), code, in, inLen, outLen);
    Request request{file, card, code, in, inLen, out, outLen, sink, id, false, false, false};
    result = Serve(request, effects);
    if (result.pending) {
      trace_.MarkPending(id);
      // Wakes WaitForPendingRequests, which counts the requests waiting on a card.
      pendingChanged_.notify_all();
    } else {
      // A string write shows the values it took from the caller's buffer.
      const uint32_t shown = code == IOCTL_PIO_OUTSTR && result.ok ? outLen : result.bytes;
      trace_.End(id, result.ok, result.ok ? 0 : result.error, result.bytes, out, shown);
    }
  }
  // Sinks run after the lock scope has closed; a request that ends at once has no queued sink of
  // its own.
  effects.Deliver();
  if (result.pending && sync) return sync->Wait();
  return result;
}

plat::IoResult Driver::Serve(Request& rq, Effects& effects) {
  // Checks run in this order: closed handle, removed card, access rights, known code, then fault
  // rules. A request refused at any of these leaves the card untouched.
  if (rq.file.closed) return Failure(ERROR_INVALID_HANDLE);
  if (rq.card.removed) return Failure(kDeviceGone);
  // The I/O manager's check of the access that the code asks for.
  const uint32_t needs = RequestAccess(rq.code);
  if (((needs & kReadAccess) && !GrantsRead(rq.file.Access())) ||
      ((needs & kWriteAccess) && !GrantsWrite(rq.file.Access())))
    return Failure(ERROR_ACCESS_DENIED);
  const auto* kind = std::find_if(std::begin(kRequests), std::end(kRequests),
                                  [&](const RequestKind& k) { return k.code == rq.code; });
  if (kind == std::end(kRequests))
    return Failure(IsDriverFunction(rq.code) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_FUNCTION);
  const uint32_t offset = RegisterOffsetOf(rq.code, rq.in, rq.inLen);
  // The fault rule is taken before the card settles or the handler runs, so a failure it injects
  // has no side effect on the card. A hang rule instead lets the handler run with the request
  // marked to stay pending.
  if (const FaultRule* rule = TakeRule(rq.card.Index(), rq.code, offset, false, kind->canPend)) {
    if (!rule->hang) return Failure(rule->error);
    rq.hang = true;
    rq.hangPastStop = rule->hangPastStop;
    rq.hangPastCancel = rule->hangPastCancel;
  }
  rq.card.Settle(Now(), effects);
  plat::IoResult result = (this->*kind->serve)(rq, effects);
  // Only a request that succeeds at once meets completion rules here; pending ones meet them in
  // Effects::End when they end naturally.
  if (!result.pending && result.ok)
    ApplyCompletionFault(rq.card.Index(), rq.code, offset, result.ok, result.error,
                         result.bytes);
  SchedulePacer();
  return result;
}

void Driver::WaitIfHeld(size_t card, uint32_t code, const uint8_t* in, uint32_t inLen) {
  // With no hold rule set, the flag avoids holdMutex_ on every request.
  if (!holding_.load(std::memory_order_acquire)) return;  // no rule: no lock per request
  std::unique_lock lock(holdMutex_);
  const auto it = holds_.find(card);
  if (it == holds_.end() || it->second.held) return;
  const HoldRule& rule = it->second.rule;
  if (rule.code != code) return;
  if (rule.offset != kAnyOffset && rule.offset != RegisterOffsetOf(code, in, inLen)) return;
  if (rule.firstByte != kAnyFirstByte && (inLen == 0 || in == nullptr || in[0] != rule.firstByte))
    return;
  // after lets that many matching requests pass first; with after 2 the third match is held. Once
  // held is set, later matches pass, so a rule holds one request.
  if (it->second.rule.after > 0) {
    --it->second.rule.after;
    return;
  }
  it->second.held = true;
  holdChanged_.notify_all();
  // Released when the rule is gone (ReleaseHeldRequest, a new machine, ClearFaults).
  holdChanged_.wait(lock, [&] { return holds_.find(card) == holds_.end(); });
}

// Replaces any rule for the card. A request already held under the old rule stays held, because it
// waits for the card's entry to be erased.
void Driver::HoldRequest(size_t card, const HoldRule& rule) {
  std::lock_guard lock(holdMutex_);
  holds_[card] = Hold{rule, false};
  holding_.store(true, std::memory_order_release);
}

// True once a request is held for the card within the timeout.
bool Driver::WaitForHeldRequest(size_t card, uint32_t timeoutMs) {
  std::unique_lock lock(holdMutex_);
  return holdChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto it = holds_.find(card);
    return it != holds_.end() && it->second.held;
  });
}

void Driver::ReleaseHeldRequest(size_t card) {
  std::lock_guard lock(holdMutex_);
  holds_.erase(card);
  // The fast-path flag stays set while another card still has a rule.
  holding_.store(!holds_.empty(), std::memory_order_release);
  holdChanged_.notify_all();
}

void Driver::ReleaseAllHolds() {
  std::lock_guard lock(holdMutex_);
  holds_.clear();
  holding_.store(false, std::memory_order_release);
  holdChanged_.notify_all();
}

const FaultRule* Driver::TakeRule(size_t card, uint32_t code, uint32_t offset, bool atCompletion,
                                  bool canPend) {
  const auto it = faults_.find(card);
  if (it == faults_.end()) return nullptr;
  // A rule matches by code, by offset when it names one, and by phase. Hang rules match only
  // before serving and only for codes that can pend; other rules match only their own phase.
  // Example: after 2 and times 1 let two matching requests pass, fail the third, then stop
  // matching. times UINT32_MAX never runs out.
  for (FaultRule& rule : it->second.rules) {
    if (rule.code != code || rule.times == 0) continue;
    if (rule.offset != kAnyOffset && rule.offset != offset) continue;
    if (rule.hang ? (atCompletion || !canPend) : rule.atCompletion != atCompletion) continue;
    if (rule.after > 0) {  // lets this request pass; a later rule may still take it
      --rule.after;
      continue;
    }
    if (rule.times != UINT32_MAX) --rule.times;
    // The pointer lives inside the card's rule vector and is used at once, before anything can add
    // rules.
    return &rule;
  }
  return nullptr;
}

void Driver::ApplyCompletionFault(size_t card, uint32_t code, uint32_t offset, bool& ok,
                                  uint32_t& error, uint32_t& bytes) {
  if (const FaultRule* rule = TakeRule(card, code, offset, true, true)) {
    ok = false;
    error = rule->error;
    bytes = 0;
  }
}

plat::IoResult Driver::QueryInfo(Request& rq, Effects&) {
  if (rq.outLen < kCardInfoSize) return Failure(ERROR_INSUFFICIENT_BUFFER);
  const CardDescription& d = rq.card.Description();
  // Reply layout: deviceId in bytes 0-3 and baseAddress in bytes 4-5, both little-endian, with the
  // rest zero. A short-query fault copies fewer bytes, so with 3 only part of the id arrives, and
  // the result reports that count.
  uint8_t info[kCardInfoSize] = {};
  StoreLE(info, d.deviceId, 4);
  StoreLE(info + 4, d.baseAddress, 2);
  uint32_t bytes = kCardInfoSize;
  if (const auto it = faults_.find(rq.card.Index()); it != faults_.end() && it->second.queryBytes)
    bytes = std::min(*it->second.queryBytes, kCardInfoSize);
  std::memcpy(rq.out, info, bytes);
  return Success(bytes);
}

plat::IoResult Driver::QueryBarBase(Request& rq, Effects&) {
  if (rq.inLen < 4 || rq.outLen < 4) return Failure(ERROR_INVALID_PARAMETER);
  // The input is the BAR index as a 32-bit little-endian number; indexes past barBase fail.
  const uint32_t bar = Load32(rq.in);
  if (bar >= rq.card.Description().barBase.size()) return Failure(ERROR_INVALID_PARAMETER);
  StoreLE(rq.out, rq.card.Description().barBase[bar], 4);
  return Success(4);
}

plat::IoResult Driver::IrqWaitBegin(Request& rq, Effects&) {
  // The wait keeps the caller's output buffer and sink so it can be ended later, by an interrupt,
  // an abort or a cancel.
  PendingRequest wait{rq.card.Index(), rq.file.Id(), rq.code, rq.sink, rq.out, rq.outLen,
                      0, rq.traceId, rq.hang};
  // An interrupt that is already latched ends the wait at once, with plain success.
  if (rq.card.BeginIrqWait(std::move(wait))) return Success(0);
  return Pending();
}

plat::IoResult Driver::IrqWaitAbort(Request& rq, Effects& effects) {
  rq.card.AbortIrqWaits(effects);
  return Success(0);
}

plat::IoResult Driver::IrqPoll(Request& rq, Effects&) {
  // Consumes the latched interrupt, so a second poll with no new interrupt fails with
  // kPollNothingLatched.
  return rq.card.TakeLatched() ? Success(0) : Failure(kPollNothingLatched);
}

plat::IoResult Driver::PortIn(Request& rq, Effects& effects) {
  PortOp op{};
  if (const uint32_t error = ParsePortOp(rq.in, rq.inLen, op)) return Failure(error);
  if (rq.outLen < kPortOpSize) return Failure(ERROR_INVALID_PARAMETER);
  uint32_t value = 0;
  if (!rq.card.Read(op.addr, op.size, value, effects)) return Failure(ERROR_INVALID_PARAMETER);
  // Echoes the caller's record with the data field replaced by the value read. memmove is used
  // because the input and output buffers may overlap.
  std::memmove(rq.out, rq.in, kPortOpSize);
  StoreLE(rq.out + 4, value, 4);
  return Success(kPortOpSize);
}

plat::IoResult Driver::PortOut(Request& rq, Effects& effects) {
  PortOp op{};
  if (const uint32_t error = ParsePortOp(rq.in, rq.inLen, op)) return Failure(error);
  if (rq.outLen < kPortOpSize) return Failure(ERROR_INVALID_PARAMETER);
  // Data bits above the access size are dropped: a 1-byte write of 0x1234 writes 0x34.
  if (!rq.card.Write(op.addr, op.size, op.data & SizeMask(op.size), effects))
    return Failure(ERROR_INVALID_PARAMETER);
  std::memmove(rq.out, rq.in, kPortOpSize);
  return Success(kPortOpSize);
}

// Repeated access: the count is the output length / Size, every access of the same register
// with its side effects, in order.
plat::IoResult Driver::PioInStr(Request& rq, Effects& effects) {
  // Example: outLen 8 with size 2 reads the same register four times. The record's data field is
  // unused, and an output length of zero reads nothing.
  PortOp op{};
  if (const uint32_t error = ParsePortOp(rq.in, rq.inLen, op)) return Failure(error);
  if (rq.outLen % op.size != 0) return Failure(ERROR_INVALID_PARAMETER);
  // The whole access range is checked once up front, so the per-access Read results are not
  // checked in the loop.
  if (rq.outLen > 0 && op.addr + op.size > kRegisterWindowSize)
    return Failure(ERROR_INVALID_PARAMETER);
  for (uint32_t at = 0; at < rq.outLen; at += op.size) {
    uint32_t value = 0;
    rq.card.Read(op.addr, op.size, value, effects);
    StoreLE(rq.out + at, value, op.size);
  }
  return Success(rq.outLen);
}

plat::IoResult Driver::PioOutStr(Request& rq, Effects& effects) {
  PortOp op{};
  if (const uint32_t error = ParsePortOp(rq.in, rq.inLen, op)) return Failure(error);
  if (rq.outLen % op.size != 0) return Failure(ERROR_INVALID_PARAMETER);
  if (rq.outLen > 0 && op.addr + op.size > kRegisterWindowSize)
    return Failure(ERROR_INVALID_PARAMETER);
  // The values to write come from the output buffer, one of op.size bytes per access, in order.
  for (uint32_t at = 0; at < rq.outLen; at += op.size)
    rq.card.Write(op.addr, op.size, LoadLE(rq.out + at, op.size), effects);
  return Success(0);  // the buffer was only read; nothing goes back to the caller
}

plat::IoResult Driver::DmaControl(Request& rq, Effects& effects) {
  // Every byte is validated before any is applied, so a bad byte leaves DMA untouched. Valid bytes
  // then run in order, so {start, stop} starts DMA and stops it again.
  if (rq.inLen == 0) return Failure(ERROR_INVALID_PARAMETER);
  for (uint32_t i = 0; i < rq.inLen; ++i) {
    if (rq.in[i] != kDmaStart && rq.in[i] != kDmaStop) return Failure(ERROR_INVALID_PARAMETER);
  }
  for (uint32_t i = 0; i < rq.inLen; ++i) {
    if (rq.in[i] == kDmaStart) rq.card.StartDma(effects);
    else rq.card.StopDma(effects);
  }
  return Success(0);
}

plat::IoResult Driver::DmaRead(Request& rq, Effects& effects) {
  // An optional 32-bit channel number, which must be 0. The output length must be a whole number
  // of 4-byte rows.
  if (rq.inLen != 0 && rq.inLen != 4) return Failure(ERROR_INVALID_PARAMETER);
  if (rq.inLen == 4 && Load32(rq.in) != 0) return Failure(ERROR_INVALID_PARAMETER);  // one channel
  if (rq.outLen % 4 != 0) return Failure(ERROR_INVALID_PARAMETER);                  // whole rows
  // The hang flags nest: past-stop needs a hang rule, and past-cancel also needs past-stop.
  PendingRequest read{rq.card.Index(), rq.file.Id(), rq.code, rq.sink, rq.out, rq.outLen,
                      0, rq.traceId, rq.hang, rq.hang && rq.hangPastStop,
                      rq.hang && rq.hangPastStop && rq.hangPastCancel};
  // A read the card can fill at once completes with the full output length; otherwise it waits for
  // rows.
  if (rq.card.BeginDmaRead(std::move(read), effects)) return Success(rq.outLen);
  return Pending();
}

void Driver::CancelFile(SimFile& file, bool close) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  // A closed handle is never cancelled again. Closing removes its share entry, so later opens no
  // longer conflict with it, then its pending requests are cancelled.
  if (file.closed) return;
  if (close) {
    file.closed = true;
    file.TheCard().openHandles.erase(file.Id());
  }
  file.TheCard().Cancel(file.Id(), effects);
}

bool Driver::CancelRequest(SimFile& file, const plat::IoCompletionSink& sink) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  if (file.closed) return false;
  // Fails on a closed handle. Otherwise the card cancels only the request with this sink on this
  // handle, and the result says whether one was found.
  return file.TheCard().CancelOne(file.Id(), &sink, effects);
}

// --- control API ----------------------------------------------------------------------------

void Driver::SetRegistryValue(const RegistryEntry& entry) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  registry_.SetValue(entry);
}

void Driver::SetAnsiCodePage(uint32_t codePage) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  codePage_ = codePage;
}

uint32_t Driver::PeekRegister(size_t card, uint32_t offset, uint32_t size) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  const Card* c = SettledCard(card, effects);
  // A size above 4 or a missing card reads as 0.
  return c != nullptr && size <= 4 ? c->Peek(offset, size) : 0;
}

void Driver::PokeRegister(size_t card, uint32_t offset, uint32_t size, uint32_t value) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  if (Card* c = SettledCard(card, effects); c != nullptr && size <= 4) c->Poke(offset, size, value);
}

std::vector<TraceEntry> Driver::Trace() {
  std::lock_guard lock(mutex_);
  return trace_.Entries();
}

void Driver::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.Clear();
}

void Driver::SetTraceCapacity(size_t entries) {
  std::lock_guard lock(mutex_);
  trace_.SetCapacity(entries);
}

size_t Driver::TraceCapacity() {
  std::lock_guard lock(mutex_);
  return trace_.Capacity();
}

void Driver::FailOpen(size_t card, uint32_t error) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  // Fault settings are kept per card index, even for an index with no card, until ClearFaults or a
  // new machine.
  faults_[card].openError = error;
}

void Driver::FailDetailQuery(size_t card) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  faults_[card].detailQueryFails = true;
}

void Driver::ZeroDetailSize(size_t card) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  faults_[card].detailSizeZero = true;
}

void Driver::ShortQuery(size_t card, uint32_t bytes) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  faults_[card].queryBytes = bytes;
}

void Driver::FailRequest(size_t card, const FaultRule& rule) {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  faults_[card].rules.push_back(rule);
}

void Driver::StickFlashBits(size_t card, uint32_t address, uint8_t mask) {
  std::lock_guard lock(mutex_);
  if (Card* c = CardAt(card)) c->StickFlashBits(address, mask);
}

void Driver::ClearFaults() {
  // Holds are released under holdMutex_ before mutex_ is taken, so the two locks are never nested
  // here.
  ReleaseAllHolds();
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (auto& card : cards_) card->ClearFlashFaults();
}

std::vector<uint8_t> Driver::FlashContents(size_t card) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  if (c == nullptr) return {};
  // Returns a copy, so the caller never sees later flash changes.
  return {c->FlashBytes().begin(), c->FlashBytes().end()};
}

void Driver::WriteFlashContents(size_t card, uint32_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  if (Card* c = CardAt(card)) c->OverwriteFlash(offset, bytes);
}

size_t Driver::FeedRows(size_t card, uint32_t sequencer, const std::vector<uint32_t>& rows) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  Card* c = SettledCard(card, effects);
  // Returns how many rows the card took; 0 when the card or sequencer does not exist.
  return c != nullptr && sequencer < kSequencers ? c->Feed(sequencer, rows, effects) : 0;
}

std::vector<uint32_t> Driver::FifoRows(size_t card, uint32_t sequencer) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  const Card* c = SettledCard(card, effects);
  if (c == nullptr || sequencer >= kSequencers) return {};
  return c->FifoRows(sequencer);
}

uint64_t Driver::FifoOverflowCount(size_t card, uint32_t sequencer) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  const Card* c = SettledCard(card, effects);
  return c != nullptr && sequencer < kSequencers ? c->FifoOverflow(sequencer) : 0;
}

void Driver::SetSignalSource(size_t card, uint32_t sequencer, uint32_t channel,
                             const SignalSource& source) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  Card* c = SettledCard(card, effects);
  if (c != nullptr && sequencer < kSequencers && channel < kChannelCount)
    c->SetSource(sequencer, channel, source);
}

SignalSource Driver::GetSignalSource(size_t card, uint32_t sequencer, uint32_t channel) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  if (c == nullptr || sequencer >= kSequencers || channel >= kChannelCount) return {};
  return c->Source(sequencer, channel);
}

// The card is settled first, so the voltage is the one at the current machine time.
double Driver::InputVolts(size_t card, uint32_t sequencer, uint32_t channel) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  const Card* c = SettledCard(card, effects);
  if (c == nullptr || sequencer >= kSequencers || channel >= kChannelCount) return 0;
  return c->InputVolts(sequencer, channel);
}

uint64_t Driver::LostCommandCount(size_t card) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr ? c->LostCommands() : 0;
}

uint64_t Driver::ConvertedRows(size_t card, uint32_t sequencer) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  const Card* c = SettledCard(card, effects);
  return c != nullptr && sequencer < kSequencers ? c->Converted(sequencer) : 0;
}

bool Driver::Scanning(size_t card, uint32_t sequencer) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr && sequencer < kSequencers && c->Scanning(sequencer);
}

void Driver::SetConversionTime(size_t card, uint32_t ns) {
  std::lock_guard lock(mutex_);
  if (Card* c = CardAt(card)) c->SetConversionTime(ns);
}

void Driver::UseManualClock(bool manual) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  if (manual == manualClock_) return;
  // Going manual settles everything wall time owes, then freezes the clock at that moment; the
  // pacer is woken so it can see the manual clock and wait without a deadline.
  if (manual) {
    SettleAll(effects);  // what wall time owes so far still arrives
    manualNs_ = Now();
    manualClock_ = true;
    pacerCv_.notify_all();
  } else {
    // Example: frozen at 3000 ns, Now() resumes at 3000 ns and keeps counting from there, so
    // machine time never jumps back.
    epochNs_ = SteadyNs() - static_cast<int64_t>(manualNs_);  // time goes on from here
    manualClock_ = false;
    SchedulePacer();
  }
}

void Driver::AdvanceClock(uint64_t ns) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  // Has no effect on a wall clock. In manual mode every card settles to the new time, so events up
  // to it fire during this call.
  if (!manualClock_) return;
  manualNs_ += ns;
  SettleAll(effects);
}

uint64_t Driver::MachineTimeNs() {
  std::lock_guard lock(mutex_);
  EnsureLoaded();
  return Now();
}

bool Driver::RaiseInterrupt(size_t card, uint32_t sources) {
  Effects effects(*this);
  std::lock_guard lock(mutex_);
  Card* c = CardAt(card);
  return c != nullptr && c->Raise(sources, effects);
}

uint32_t Driver::LatchedInterrupts(size_t card) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr ? c->Latched() : 0;
}

bool Driver::DmaRunning(size_t card) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr && c->DmaRunning();
}

size_t Driver::PendingRequests(size_t card, uint32_t code) {
  std::lock_guard lock(mutex_);
  const Card* c = CardAt(card);
  return c != nullptr ? c->PendingCount(code) : 0;
}

bool Driver::WaitForPendingRequests(size_t card, uint32_t code, size_t count, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  // Woken each time Control leaves a request pending. The count is checked again under mutex_ on
  // every wake, and false comes back on timeout.
  return pendingChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const Card* c = CardAt(card);
    return c != nullptr && c->PendingCount(code) >= count;
  });
}

}  // namespace ksim::detail
