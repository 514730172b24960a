// Linux scheduling facts that the platform's thread priorities and the simulated card's pacing
// thread share. Header only, so that the simulator, which the platform loads, uses it without
// linking the platform.
#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace plat::scheduling {

inline constexpr int kNiceMin = -20, kNiceMax = 19;

// The real-time priority (SCHED_RR) that the platform gives the time-critical level.
inline constexpr int kTimeCriticalRealtimePriority = 15;

// The lowest nice value that RLIMIT_NICE grants without CAP_SYS_NICE.
inline int NiceFloorOfLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return kNiceMax;
  const rlim_t granted = std::min<rlim_t>(limit.rlim_cur, 40);
  return std::clamp(20 - static_cast<int>(granted), kNiceMin, kNiceMax);
}

}  // namespace plat::scheduling
