// The thread fan-out: every index runs once, and a failure on a helper
// thread reaches the caller instead of ending the program.
#include "platform/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

namespace bidclean {
namespace {

TEST(FanOut, RunsEveryIndexOnce) {
  std::vector<std::atomic<int>> runs(9);
  sys::fan_out(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (const std::atomic<int> &n : runs)
    EXPECT_EQ(n, 1);
}

TEST(FanOut, ExceptionOnAHelperThreadReachesTheCaller) {
  std::atomic<int> finished{0};
  auto throw_on = [&](std::size_t bad) {
    sys::fan_out(4, [&, bad](std::size_t i) {
      if (i == bad)
        throw std::bad_alloc();
      ++finished;
    });
  };
  EXPECT_THROW(throw_on(2), std::bad_alloc); // a helper
  EXPECT_THROW(throw_on(0), std::bad_alloc); // the caller's own share
  EXPECT_EQ(finished, 6) << "the other shares still ran to their end";
}

TEST(FanOut, UsableCpusFollowTheAffinity) {
  std::size_t all = sys::usable_cpus();
  EXPECT_GE(all, 1U);
  EXPECT_LE(all, std::max(1U, std::thread::hardware_concurrency()));
  // Narrowed to one CPU, a thread of its own sees one; the affinity is the
  // thread's, so the rest of the suite is unaffected.
  std::size_t narrowed = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set))
      ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    narrowed = sys::usable_cpus();
  });
  t.join();
  EXPECT_EQ(narrowed, 1U);
}

} // namespace
} // namespace bidclean
