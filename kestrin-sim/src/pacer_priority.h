// The scheduling of the simulated card's pacing thread. It stands for hardware that no process
// can starve, so it runs just above the time-critical level of the platform's threads (the
// acquire thread) in a real-time class; no higher, since a simulator never needs to stand
// level with the kernel's own per-core threads.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "platform/scheduling.h"

namespace ksim {

inline constexpr int kPacerRealtimePriority = plat::scheduling::kTimeCriticalRealtimePriority + 1;

// Thread `tid` at SCHED_FIFO kPacerRealtimePriority, or the highest priority RLIMIT_RTPRIO
// grants below it, else at the lowest nice value the process may use; else left as it is.
// SCHED_RESET_ON_FORK: a thread it starts begins at the normal class.
inline void RaisePacer(pid_t tid) {
  using namespace plat::scheduling;
  sched_param param{};
  param.sched_priority = kPacerRealtimePriority;
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kPacerRealtimePriority));
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
  }
  const sched_param none{};
  if (sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &none) != 0) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNiceMin) == 0) return;
  const int floor = NiceFloorOfLimit();
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && floor < now) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor);
}

}  // namespace ksim
