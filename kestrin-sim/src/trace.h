// The record of every request the driver received, kept for tests.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kestrin-sim/control.h"

namespace ksim::detail {

// Bounded: the newest entries up to the capacity. Entries are found again by id to record
// how a pending request ended; an entry dropped meanwhile is simply not updated.
class TraceLog {
 public:
  // Stamps the entry with the steady clock (see TraceEntry::timeNs). Returns the entry's id
  // (0 when tracing is off).
  uint64_t Begin(size_t card, uint32_t code, const uint8_t* in, uint32_t inLen, uint32_t outLen);
  void MarkPending(uint64_t id);
  void End(uint64_t id, bool ok, uint32_t status, uint32_t bytes, const uint8_t* output,
           uint32_t outputLen);
  std::vector<TraceEntry> Entries() const { return {entries_.begin(), entries_.end()}; }
  void Clear();
  void SetCapacity(size_t entries);
  size_t Capacity() const { return capacity_; }

 private:
  TraceEntry* Find(uint64_t id);
  void Trim();

  std::deque<TraceEntry> entries_;
  uint64_t firstId_ = 1;  // id of entries_.front()
  uint64_t nextId_ = 1;
  size_t capacity_ = kDefaultTraceCapacity;
};

}  // namespace ksim::detail
