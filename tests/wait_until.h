// Waiting for a condition that another thread brings about, with a bound against hangs only:
// shared by every suite and by the programs that the suites run.
#pragma once

#include <chrono>
#include <thread>

namespace tarnok_test {

// How long a test waits for what it expects before it counts as hung.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Waits until f() holds; false when the guard ran out first.
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds guard = kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnok_test
