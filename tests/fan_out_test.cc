// The thread fan-out: every index runs once, and a failure on a helper
// thread reaches the caller instead of ending the program.
#include "platform/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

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

// Where no thread can be had (here: no address space left for a helper's
// stack), every index still runs once, on the caller. The limit is set in a
// fresh process, this test run again alone, so that no stack left by an
// earlier test's threads can be reused.
TEST(FanOut, WithoutThreadsEveryIndexRunsHere) {
  if (testing::address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  if (std::getenv("FAN_OUT_UNDER_LIMIT") != nullptr) {
    std::vector<pthread_t> ran_on(6);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // Room for a little more heap, none for a 512 KiB stack.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{128} << 10);
    if (!statm || ::setrlimit(RLIMIT_AS, &limit) != 0)
      ::_exit(2);
    sys::fan_out(ran_on.size(), [&](std::size_t i) { ran_on[i] = ::pthread_self(); });
    bool here = std::all_of(ran_on.begin(), ran_on.end(),
                            [](pthread_t t) { return ::pthread_equal(t, ::pthread_self()) != 0; });
    ::_exit(here ? 0 : 1);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("FAN_OUT_UNDER_LIMIT", "1", 1);
    ::execl("/proc/self/exe", "bidclean_tests",
            "--gtest_filter=FanOut.WithoutThreadsEveryIndexRunsHere", static_cast<char *>(nullptr));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: an index ran elsewhere or not at all; 2: no limit set; 3: no exec";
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
