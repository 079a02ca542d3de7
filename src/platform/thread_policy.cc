#include "platform/thread_policy.h"

#include <algorithm>
#include <cassert>

#include <sched.h>

namespace bidclean::sys {

std::size_t usable_cpus() {
  // The machine's core count would overstate it under taskset or a cgroup's
  // CPU set, and threads would then queue for the same cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t threads_for(std::size_t work, std::size_t per_thread) {
  assert(per_thread > 0);
  return std::min({usable_cpus(), most_threads, 1 + work / per_thread});
}

} // namespace bidclean::sys
