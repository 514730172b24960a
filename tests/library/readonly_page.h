// A page of memory that the process can read but not write: where a caller hands the
// library an output it cannot write to.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace tarnok_test {

class ReadOnlyPage {
 public:
  ReadOnlyPage()
      : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        page_(mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~ReadOnlyPage() {
    if (page_ != MAP_FAILED) munmap(page_, size_);
  }
  ReadOnlyPage(const ReadOnlyPage&) = delete;
  ReadOnlyPage& operator=(const ReadOnlyPage&) = delete;

  bool Mapped() const { return page_ != MAP_FAILED; }
  // The page, as an output of type T (all zero bytes).
  template <class T>
  T* As() const {
    return static_cast<T*>(page_);
  }

 private:
  size_t size_;
  void* page_;
};

}  // namespace tarnok_test
