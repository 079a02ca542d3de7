#include "platform/fan_out.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>

namespace bidclean::sys {

void fan_out(std::size_t n, const std::function<void(std::size_t)> &f) {
  // An exception must not leave a helper's function: it would end the whole
  // program without a word. Each is caught and handed to the caller instead.
  std::vector<std::exception_ptr> failed(n);
  auto guarded = [&](std::size_t i) {
    try {
      f(i);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(n); // so that nothing but starting a thread can throw below
  for (std::size_t i = 1; i < n; ++i) {
    try {
      helpers.emplace_back(guarded, i);
    } catch (const std::system_error &) {
      guarded(i); // no thread to be had: do it here
    }
  }
  if (n > 0)
    guarded(0);
  for (std::thread &h : helpers)
    h.join();
  for (const std::exception_ptr &e : failed)
    if (e)
      std::rethrow_exception(e);
}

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

void share_one_heap() {
  // Threads allocate seldom here (their tables are sized before they start),
  // so one heap's lock is rarely waited on.
  (void)::mallopt(M_ARENA_MAX, 1);
}

} // namespace bidclean::sys
