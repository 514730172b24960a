// Linux scheduling of one thread, as far as the system lets this process go: what the
// platform's thread priorities apply, and what the simulated card's pacing thread takes.
// Header only, so that the simulator, which the platform loads, uses it without linking the
// platform. Every call leaves SCHED_RESET_ON_FORK set, so that a thread created by a raised
// thread starts at the normal class and a nice value of at least 0, as a new thread starts at
// the normal priority on Windows.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace plat::scheduling {

inline constexpr int kNiceMin = -20, kNiceMax = 19;

// The lowest nice value that RLIMIT_NICE grants without CAP_SYS_NICE.
inline int NiceFloorOfLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return kNiceMax;
  const rlim_t granted = std::min<rlim_t>(limit.rlim_cur, 40);
  return std::clamp(20 - static_cast<int>(granted), kNiceMin, kNiceMax);
}

// Thread `tid` at the normal class with nice value `nice`, or, when that is refused, as near
// to it as the process may go (only ever nearer than where the thread stands). False: left as
// it was.
inline bool SetNormalClass(pid_t tid, int nice) {
  nice = std::clamp(nice, kNiceMin, kNiceMax);
  const sched_param none{};
  if (sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &none) != 0) return false;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return true;
  const int floor = NiceFloorOfLimit();
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0 || floor >= now || floor <= nice) return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor) == 0;
}

// Thread `tid` at real-time class SCHED_RR or SCHED_FIFO with priority `priority`, or the
// highest that RLIMIT_RTPRIO grants below it. False: refused, left as it was.
inline bool SetRealtimeClass(pid_t tid, int policy, int priority) {
  priority = std::clamp(priority, sched_get_priority_min(policy), sched_get_priority_max(policy));
  sched_param param{};
  param.sched_priority = priority;
  if (sched_setscheduler(tid, policy | SCHED_RESET_ON_FORK, &param) == 0) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
  const int granted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
  if (granted >= priority) return false;
  param.sched_priority = granted;
  return sched_setscheduler(tid, policy | SCHED_RESET_ON_FORK, &param) == 0;
}

// The highest priority this process may give thread `tid`: SCHED_FIFO at the top priority
// (or what RLIMIT_RTPRIO grants), else the lowest nice value it may use.
inline bool RaiseToTop(pid_t tid) {
  return SetRealtimeClass(tid, SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)) ||
         SetNormalClass(tid, kNiceMin);
}

}  // namespace plat::scheduling
