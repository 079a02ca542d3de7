// The thread fan-out: every index runs once, and a failure on a helper
// thread reaches the caller instead of ending the program.
#include "platform/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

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

} // namespace
} // namespace bidclean
