// Per-thread values that end with their thread, without a thread_local destructor.
#pragma once

#include <pthread.h>

namespace plat::detail {

// A thread_local object with a destructor registers that destructor at its first use on each
// thread, which takes the dynamic loader's lock. A thread whose first use comes while another
// thread unloads a library and waits for it, holding that lock, would deadlock. A value kept in
// a trivially destructible thread_local is ended instead through a pthread key, made when
// this library is loaded: `end(value)` runs when a thread that attached a non-null value ends
// (not for the main thread, whose values last until the process ends).
class ThreadEndKey {
 public:
  explicit ThreadEndKey(void (*end)(void*)) { valid_ = pthread_key_create(&key_, end) == 0; }
  // Unloading this library: threads that go on must not call into it at their end.
  ~ThreadEndKey() {
    if (valid_) pthread_key_delete(key_);
  }
  ThreadEndKey(const ThreadEndKey&) = delete;
  ThreadEndKey& operator=(const ThreadEndKey&) = delete;

  // The calling thread's value (null: nothing to end).
  void Attach(void* value) const {
    if (valid_) pthread_setspecific(key_, value);
  }

 private:
  pthread_key_t key_{};
  bool valid_ = false;
};

}  // namespace plat::detail
