// The simulated Kestrin driver: the installed machine, request dispatch, faults and trace.
// One lock guards all of it; completion sinks are called only after it has been released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card.h"
#include "kestrin-sim/control.h"
#include "platform/device_backend.h"
#include "registry.h"
#include "trace.h"

namespace ksim::detail {

class Effects;
class SimFile;

class Driver {
 public:
  // The one driver of the process. Never destroyed, so that handles closed during process
  // exit still find it.
  static Driver& Instance();

  // --- what the platform asks -------------------------------------------------------------
  std::vector<plat::DeviceInterface> Interfaces();
  uint32_t Open(const std::u16string& path, uint32_t access, uint32_t share,
                std::shared_ptr<plat::DeviceFile>& file);
  bool RegistryKeyExists(const std::u16string& key);
  bool RegistryGetValue(const std::u16string& key, const std::u16string& name,
                        plat::RegistryValue& value);
  uint32_t AnsiCodePage();

  plat::IoResult Control(SimFile& file, uint32_t code, const uint8_t* in, uint32_t inLen,
                         uint8_t* out, uint32_t outLen,
                         std::shared_ptr<plat::IoCompletionSink> sink);
  // Ends the handle's pending requests; `close` also forgets the handle.
  void CancelFile(SimFile& file, bool close);
  // Ends the handle's one pending request with this sink; false when there is none.
  bool CancelRequest(SimFile& file, const plat::IoCompletionSink& sink);

  // --- control API --------------------------------------------------------------------------
  void Install(const MachineDescription& machine);
  void UseEnvironment();
  size_t CardCount();
  std::u16string CardPath(size_t card);
  void SetRegistryValue(const RegistryEntry& entry);
  void SetAnsiCodePage(uint32_t codePage);

  uint32_t PeekRegister(size_t card, uint32_t offset, uint32_t size);
  void PokeRegister(size_t card, uint32_t offset, uint32_t size, uint32_t value);

  std::vector<TraceEntry> Trace();
  void ClearTrace();
  void SetTraceCapacity(size_t entries);
  size_t TraceCapacity();

  void FailOpen(size_t card, uint32_t error);
  void FailDetailQuery(size_t card);
  void ZeroDetailSize(size_t card);
  void ShortQuery(size_t card, uint32_t bytes);
  void FailRequest(size_t card, const FaultRule& rule);
  void StickFlashBits(size_t card, uint32_t address, uint8_t mask);
  void ClearFaults();
  void HoldRequest(size_t card, const HoldRule& rule);
  bool WaitForHeldRequest(size_t card, uint32_t timeoutMs);
  void ReleaseHeldRequest(size_t card);

  std::vector<uint8_t> FlashContents(size_t card);
  void WriteFlashContents(size_t card, uint32_t offset, const std::vector<uint8_t>& bytes);

  size_t FeedRows(size_t card, uint32_t sequencer, const std::vector<uint32_t>& rows);
  std::vector<uint32_t> FifoRows(size_t card, uint32_t sequencer);
  uint64_t FifoOverflowCount(size_t card, uint32_t sequencer);

  void SetSignalSource(size_t card, uint32_t sequencer, uint32_t channel,
                       const SignalSource& source);
  SignalSource GetSignalSource(size_t card, uint32_t sequencer, uint32_t channel);
  double InputVolts(size_t card, uint32_t sequencer, uint32_t channel);
  uint64_t LostCommandCount(size_t card);
  uint64_t ConvertedRows(size_t card, uint32_t sequencer);
  bool Scanning(size_t card, uint32_t sequencer);
  void SetConversionTime(size_t card, uint32_t ns);
  void UseManualClock(bool manual);
  void AdvanceClock(uint64_t ns);
  uint64_t MachineTimeNs();

  bool RaiseInterrupt(size_t card, uint32_t sources);
  uint32_t LatchedInterrupts(size_t card);
  bool DmaRunning(size_t card);
  size_t PendingRequests(size_t card, uint32_t code);
  bool WaitForPendingRequests(size_t card, uint32_t code, size_t count, uint32_t timeoutMs);

  // Runs `inspect` with card `card` (null when there is none) under the driver's lock.
  template <class F>
  auto InspectCard(size_t card, F&& inspect) {
    std::lock_guard lock(mutex_);
    return inspect(static_cast<const Card*>(CardAt(card)));
  }

 private:
  friend class Effects;

  struct CardFaults {
    std::optional<uint32_t> openError;
    bool detailQueryFails = false;
    bool detailSizeZero = false;
    std::optional<uint32_t> queryBytes;
    std::vector<FaultRule> rules;
  };

  // One request while it is being served.
  struct Request {
    SimFile& file;
    Card& card;
    uint32_t code;
    const uint8_t* in;
    uint32_t inLen;
    uint8_t* out;
    uint32_t outLen;
    std::shared_ptr<plat::IoCompletionSink>& sink;
    uint64_t traceId;
    bool hang;
    bool hangPastStop;
    bool hangPastCancel;
  };
  using Handler = plat::IoResult (Driver::*)(Request&, Effects&);
  struct RequestKind {
    uint32_t code;
    Handler serve;
    bool canPend;  // may stay pending (takes a completion sink)
  };
  static const RequestKind kRequests[];

  Driver() = default;
  void EnsureLoaded();  // lock held
  void Replace(const MachineDescription& machine, bool loaded, Effects& effects);  // lock held
  Card* CardAt(size_t card);  // lock held; null when out of range
  // Lock held: the card, settled up to the machine time now; null when out of range.
  Card* SettledCard(size_t card, Effects& effects);
  void JoinRetiredPacers();  // lock not held

  // --- machine time and pacing (lock held unless said otherwise) ----------------------------
  uint64_t Now() const;
  void SettleAll(Effects& effects);
  // Wakes (or starts) the pacing thread when a card's next event comes before its wake-up.
  void SchedulePacer();
  void PacerLoop(uint64_t generation);  // the pacing thread; lock not held
  plat::IoResult Serve(Request& request, Effects& effects);
  // Waits while a hold rule takes this request; neither lock held.
  void WaitIfHeld(size_t card, uint32_t code, const uint8_t* in, uint32_t inLen);
  // First rule that applies to `code` (a register request at register `offset`, else
  // kAnyOffset) at start or at completion; counts one use of it, and one passing request of
  // every rule before it that still lets requests pass.
  const FaultRule* TakeRule(size_t card, uint32_t code, uint32_t offset, bool atCompletion,
                            bool canPend);
  // A request that ended by itself: a completion fault may turn it into a failure.
  void ApplyCompletionFault(size_t card, uint32_t code, uint32_t offset, bool& ok,
                            uint32_t& error, uint32_t& bytes);

  plat::IoResult QueryInfo(Request&, Effects&);
  plat::IoResult QueryBarBase(Request&, Effects&);
  plat::IoResult IrqWaitBegin(Request&, Effects&);
  plat::IoResult IrqWaitAbort(Request&, Effects&);
  plat::IoResult IrqPoll(Request&, Effects&);
  plat::IoResult PortIn(Request&, Effects&);
  plat::IoResult PortOut(Request&, Effects&);
  plat::IoResult PioInStr(Request&, Effects&);
  plat::IoResult PioOutStr(Request&, Effects&);
  plat::IoResult DmaControl(Request&, Effects&);
  plat::IoResult DmaRead(Request&, Effects&);

  std::mutex mutex_;
  std::condition_variable pendingChanged_;
  bool loaded_ = false;
  std::vector<std::shared_ptr<Card>> cards_;
  RegistryStore registry_;
  uint32_t codePage_ = 1252;
  std::map<size_t, CardFaults> faults_;
  TraceLog trace_;
  uint64_t nextFileId_ = 1;

  bool manualClock_ = false;
  uint64_t manualNs_ = 0;     // machine time while the clock is manual
  int64_t epochNs_ = 0;       // steady clock at machine time 0
  std::thread pacer_;         // started at the first scan event of a machine
  std::vector<std::thread> retiredPacers_;  // of replaced machines; joined without the lock
  uint64_t pacerGeneration_ = 0;  // a pacer of an older generation ends
  uint64_t pacerWakeNs_ = UINT64_MAX;  // when the pacer wakes; 0 while it is awake
  std::condition_variable pacerCv_;
  // Hold rules, apart from the driver's lock: a held request waits without it.
  struct Hold {
    HoldRule rule;
    bool held = false;
  };
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  std::map<size_t, Hold> holds_;
  std::atomic<bool> holding_{false};  // holds_ is not empty
  void ReleaseAllHolds();  // holdMutex_ not held
};

// One open handle.
class SimFile final : public plat::DeviceFile {
 public:
  SimFile(Driver& driver, std::shared_ptr<Card> card, uint64_t id, uint32_t access)
      : driver_(driver), card_(std::move(card)), id_(id), access_(access) {}
  ~SimFile() override { driver_.CancelFile(*this, true); }

  plat::IoResult Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t outLen, std::shared_ptr<plat::IoCompletionSink> sink) override {
    return driver_.Control(*this, code, in, inLen, out, outLen, std::move(sink));
  }
  void CancelAll() override { driver_.CancelFile(*this, false); }
  bool Cancel(const plat::IoCompletionSink& request) override {
    return driver_.CancelRequest(*this, request);
  }
  void Close() override { driver_.CancelFile(*this, true); }

  Card& TheCard() const { return *card_; }
  uint64_t Id() const { return id_; }
  uint32_t Access() const { return access_; }
  bool closed = false;  // guarded by the driver's lock

 private:
  Driver& driver_;
  std::shared_ptr<Card> card_;
  uint64_t id_;
  uint32_t access_;
};

}  // namespace ksim::detail
