/*
 * Keeps a bounded deque of trace entries addressed by consecutive ids. firstId_ is the front
 * entry's id and nextId_ always equals firstId_ plus the entry count. Begin appends, MarkPending
 * and End find an entry again by id. Ids keep rising through Trim and Clear, so a stale id finds
 * nothing rather than another entry.
 */
#include "trace.h"

#include <algorithm>
#include <chrono>

namespace ksim::detail {

namespace {
uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

uint64_t TraceLog::Begin(size_t card, uint32_t code, const uint8_t* in, uint32_t inLen,
                         uint32_t outLen) {
  // Capacity 0 records nothing; ids start at 1, so the 0 returned never matches in Find.
  if (capacity_ == 0) return 0;
  TraceEntry entry;
  entry.card = card;
  entry.code = code;
  if (in != nullptr) entry.input.assign(in, in + inLen);
  entry.outputLength = outLen;
  entry.timeNs = SteadyNowNs();
  entries_.push_back(std::move(entry));
  // With capacity 2 holding ids 1 and 2, Begin adds id 3, drops id 1 and moves firstId_ to 2.
  Trim();
  return nextId_++;
}

TraceEntry* TraceLog::Find(uint64_t id) {
  if (id < firstId_ || id >= firstId_ + entries_.size()) return nullptr;
  return &entries_[id - firstId_];
}

void TraceLog::MarkPending(uint64_t id) {
  if (TraceEntry* entry = Find(id)) entry->pending = true, entry->completed = false;
}

void TraceLog::End(uint64_t id, bool ok, uint32_t status, uint32_t bytes, const uint8_t* output,
                   uint32_t outputLen) {
  TraceEntry* entry = Find(id);
  if (entry == nullptr) return;
  entry->completed = true;
  entry->endNs = SteadyNowNs();
  entry->ok = ok;
  // A successful end always records status 0, whatever status was passed.
  entry->status = ok ? 0 : status;
  entry->bytes = bytes;
  // Only the first kTraceOutputLimit bytes of the output are kept.
  const uint32_t keep = std::min(outputLen, kTraceOutputLimit);
  if (output != nullptr) entry->output.assign(output, output + keep);
}

void TraceLog::Clear() {
  // Advancing firstId_ past the dropped entries makes every id handed out so far miss in Find.
  firstId_ += entries_.size();
  entries_.clear();
}

void TraceLog::SetCapacity(size_t entries) {
  capacity_ = entries;
  Trim();
}

void TraceLog::Trim() {
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++firstId_;
  }
}

}  // namespace ksim::detail
