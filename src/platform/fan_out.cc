#include "platform/fan_out.h"

#include <exception>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

namespace bidclean::sys {

namespace {

struct helper_job {
  const std::function<void(std::size_t)> *run;
  std::size_t index;
};

void *run_helper(void *arg) {
  const auto *job = static_cast<const helper_job *>(arg);
  (*job->run)(job->index);
  return nullptr;
}

// Helpers need little stack: their work keeps its tables on the heap. A
// small stack costs less to set up and to give back than the default 8 MiB,
// which matters to a run that starts a few dozen sets of them.
constexpr std::size_t helper_stack = std::size_t{512} << 10;

} // namespace

void fan_out(std::size_t n, const std::function<void(std::size_t)> &f) {
  // An exception must not leave a helper's function: it would end the whole
  // program without a word. Each is caught and handed to the caller instead.
  std::vector<std::exception_ptr> failed(n);
  const std::function<void(std::size_t)> guarded = [&](std::size_t i) {
    try {
      f(i);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  // Sized first, so that nothing but starting a thread can fail below.
  std::vector<helper_job> jobs(n);
  std::vector<pthread_t> helpers(n);
  std::vector<std::size_t> started;
  started.reserve(n);
  pthread_attr_t attr;
  bool small_stack = ::pthread_attr_init(&attr) == 0;
  if (small_stack && ::pthread_attr_setstacksize(&attr, helper_stack) != 0) {
    (void)::pthread_attr_destroy(&attr);
    small_stack = false;
  }
  for (std::size_t i = 1; i < n; ++i) {
    jobs[i] = {&guarded, i};
    if (::pthread_create(&helpers[i], small_stack ? &attr : nullptr, run_helper, &jobs[i]) == 0)
      started.push_back(i);
    else
      guarded(i); // no thread to be had: do it here
  }
  if (small_stack)
    (void)::pthread_attr_destroy(&attr);
  if (n > 0)
    guarded(0);
  for (std::size_t i : started)
    (void)::pthread_join(helpers[i], nullptr);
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
