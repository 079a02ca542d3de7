// Sharing work among threads: every piece runs once, a failure on a helper
// thread reaches the caller instead of ending the program, and a helper that
// comes late touches nothing of a caller that has returned.
#include "platform/share_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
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

TEST(ShareOut, RunsEveryPieceOnceAndItsWritesAreSeen) {
  for (std::size_t workers : {1, 4, 16}) {
    std::vector<int> runs(1000, 0); // plain ints: what a piece wrote must be seen on return
    std::vector<std::atomic<int>> by_worker(workers);
    sys::share_out(nullptr, workers, runs.size(), [&](std::size_t w, std::size_t piece) {
      ++runs[piece];
      ++by_worker[w];
    });
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; }))
        << workers << " workers";
    int total = 0;
    for (const std::atomic<int> &n : by_worker)
      total += n;
    EXPECT_EQ(total, 1000) << "every worker number is below the count asked for";
  }
  sys::share_out(nullptr, 4, 0,
                 [](std::size_t, std::size_t) { ADD_FAILURE() << "no pieces, no calls"; });
}

TEST(ShareOut, AnExceptionInAPieceReachesTheCaller) {
  for (std::size_t bad : {0, 7, 63}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(sys::share_out(nullptr, 4, 64,
                                [&, bad](std::size_t, std::size_t piece) {
                                  ++ran;
                                  if (piece == bad)
                                    throw std::bad_alloc();
                                }),
                 std::bad_alloc)
        << "piece " << bad;
    EXPECT_GE(ran, 1);
  }
}

// Two quick pieces and many workers: the caller mostly takes both and
// returns before its helper runs, so that it finds nothing left, with the
// caller's function and frame long gone. Under AddressSanitizer, a helper
// that touched either would be caught.
TEST(ShareOut, HelpersThatComeLateTouchNothingOfTheCaller) {
  std::atomic<int> total{0};
  for (int round = 0; round < 500; ++round) {
    std::vector<int> here(2, 0);
    sys::share_out(nullptr, 8, here.size(), [&here, &total](std::size_t, std::size_t piece) {
      here[piece] = 1;
      ++total;
    });
    ASSERT_EQ(here, (std::vector<int>{1, 1}));
  }
  EXPECT_EQ(total, 1000);
}

// A crew's helpers serve call after call: every piece still runs once, and
// no more threads take part, over all the calls, than the most any call
// asked for. A call whose pieces are all taken before a helper wakes, with
// the caller's frame then gone, is left alone by it (AddressSanitizer would
// catch a touch), and an exception reaches the caller, the crew then
// serving the next call (an assert would catch it left in use).
TEST(ShareOut, ACrewKeepsItsHelpersFromCallToCall) {
  sys::crew helpers;
  std::mutex lock;
  std::set<pid_t> seen; // kernel thread ids, not soon given again
  for (int call = 0; call < 300; ++call) {
    std::size_t workers = 1 + static_cast<std::size_t>(call) % 8;
    std::size_t pieces = 1 + static_cast<std::size_t>(call * 7) % 40;
    std::vector<int> runs(pieces, 0);
    sys::share_out(&helpers, workers, pieces, [&](std::size_t w, std::size_t piece) {
      EXPECT_LT(w, workers);
      ++runs[piece];
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(::gettid());
    });
    ASSERT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; }))
        << "call " << call;
  }
  EXPECT_LE(seen.size(), 8u);
  EXPECT_THROW(sys::share_out(&helpers, 4, 64,
                              [](std::size_t, std::size_t piece) {
                                if (piece == 9)
                                  throw std::bad_alloc();
                              }),
               std::bad_alloc);
  // and the crew then serves the next call whole.
  std::vector<int> after(64, 0);
  sys::share_out(&helpers, 4, after.size(),
                 [&](std::size_t, std::size_t piece) { ++after[piece]; });
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int n) { return n == 1; }));
}

// A crew serves one call at a time; a call from within one of its pieces is
// caught by the assert, which every build the suite runs in keeps.
TEST(ShareOut, ACallFromWithinAPieceIsCaught) {
#ifdef NDEBUG
  FAIL() << "built without asserts: the invariants the code states go unchecked";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sys::crew helpers;
        sys::share_out(&helpers, 2, 2, [&](std::size_t, std::size_t) {
          sys::share_out(&helpers, 2, 2, [](std::size_t, std::size_t) {});
        });
      },
      "a crew serves one call at a time");
#endif
}

// Where no thread can be had (here: no address space left for a helper's
// stack), every piece still runs once, on the caller. The limit is set in a
// fresh process, this test run again alone, so that no stack left by an
// earlier test's threads can be reused.
TEST(ShareOut, WithoutThreadsEveryPieceRunsHere) {
  if (testing::address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  if (std::getenv("FAN_OUT_UNDER_LIMIT") != nullptr) {
    std::vector<pthread_t> ran_on(6);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // Room for the heap to grow once (by its 128 KiB step and what is
    // asked), none for a 512 KiB stack.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{256} << 10);
    if (!statm || ::setrlimit(RLIMIT_AS, &limit) != 0)
      ::_exit(2);
    // Each piece takes a while, so that a helper, had one started, would
    // take some of them.
    sys::share_out(nullptr, ran_on.size(), ran_on.size(), [&](std::size_t, std::size_t i) {
      ran_on[i] = ::pthread_self();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    bool here = std::all_of(ran_on.begin(), ran_on.end(),
                            [](pthread_t t) { return ::pthread_equal(t, ::pthread_self()) != 0; });
    // And with a crew, which cannot start its helpers either.
    sys::crew helpers;
    std::fill(ran_on.begin(), ran_on.end(), pthread_t{});
    sys::share_out(&helpers, ran_on.size(), ran_on.size(), [&](std::size_t, std::size_t i) {
      ran_on[i] = ::pthread_self();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    here = here && std::all_of(ran_on.begin(), ran_on.end(), [](pthread_t t) {
             return ::pthread_equal(t, ::pthread_self()) != 0;
           });
    ::_exit(here ? 0 : 1);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("FAN_OUT_UNDER_LIMIT", "1", 1);
    ::execl("/proc/self/exe", "bidclean_tests",
            "--gtest_filter=ShareOut.WithoutThreadsEveryPieceRunsHere",
            static_cast<char *>(nullptr));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a piece ran elsewhere or not at all; 2: no limit set; 3: no exec";
}

TEST(ShareOut, UsableCpusFollowTheAffinity) {
  std::size_t all = sys::usable_cpus();
  EXPECT_GE(all, 1U);
  EXPECT_LE(all, std::max(1U, std::thread::hardware_concurrency()));
  // Narrowed to one CPU, a thread of its own sees one; the affinity is the
  // thread's, so the rest of the suite is unaffected.
  std::size_t narrowed = 0;
  std::size_t narrowed_threads = 0;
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
    narrowed_threads = sys::threads_for(std::size_t{1} << 40, 1);
  });
  t.join();
  EXPECT_EQ(narrowed, 1U);
  EXPECT_EQ(narrowed_threads, 1U) << "more threads than the CPUs the process may use";
}

// A thread for every per_thread units beyond the first, as far as the CPUs
// and the cap allow.
TEST(ShareOut, ThreadsGrowWithTheWorkUpToTheCpusAndTheCap) {
  const std::size_t all = sys::usable_cpus();
  constexpr std::size_t per_thread = 1000;
  const struct {
    std::size_t work;
    std::size_t threads;
  } cases[] = {
      {0, 1},
      {per_thread - 1, 1},
      {per_thread, std::min<std::size_t>(all, 2)},
      {3 * per_thread + 1, std::min<std::size_t>(all, 4)},
      {per_thread << 20, std::min(all, sys::most_threads)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sys::threads_for(c.work, per_thread), c.threads) << c.work << " units";
}

} // namespace
} // namespace bidclean
