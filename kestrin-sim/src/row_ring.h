// A FIFO of data rows in one ring of storage: no allocation per row, and whole stretches of
// rows go in and out with one copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace ksim::detail {

class RowRing {
 public:
  explicit RowRing(size_t capacity = 0) : capacity_(capacity) {}

  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  size_t Free() const { return capacity_ - size_; }
  bool Empty() const { return size_ == 0; }
  uint32_t Front() const { return storage_[head_]; }

  void PopFront() {
    head_ = Next(head_, 1);
    --size_;
  }
  // False when the ring is full, or has no storage.
  bool Push(uint32_t row) {
    if (size_ == capacity_ || !HasStorage()) return false;
    storage_[Next(head_, size_)] = row;
    ++size_;
    return true;
  }
  // The free stretch that follows the newest row without wrapping (the storage is allocated
  // at the first use, so that rings of idle sequencers cost nothing; empty while the memory
  // for it cannot be had); Commit(n) adds its first n rows to the ring.
  std::span<uint32_t> TailSpan() {
    if (size_ == capacity_ || !HasStorage()) return {};
    const size_t tail = Next(head_, size_);
    const size_t end = tail < head_ ? head_ : capacity_;
    return {storage_.data() + tail, end - tail};
  }
  void Commit(size_t n) { size_ += n; }
  // Moves the oldest n rows (n <= Size) into `out` as little-endian bytes.
  void PopInto(uint8_t* out, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, capacity_ - head_);
      std::memcpy(out, storage_.data() + head_, k * 4);
      out += k * 4;
      head_ = Next(head_, k);
      size_ -= k;
      n -= k;
    }
  }
  void Clear() { head_ = size_ = 0; }
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> rows;
    rows.reserve(size_);
    for (size_t i = 0; i < size_; ++i) rows.push_back(storage_[Next(head_, i)]);
    return rows;
  }

 private:
  size_t Next(size_t at, size_t n) const {
    at += n;
    return at >= capacity_ ? at - capacity_ : at;
  }
  // Allocates the storage at the first use; false while the memory cannot be had, so that
  // a card short of memory drops its rows rather than ending the process.
  bool HasStorage() {
    if (storage_.size() == capacity_) return true;
    try {
      storage_.resize(capacity_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::vector<uint32_t> storage_;
  size_t capacity_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace ksim::detail
