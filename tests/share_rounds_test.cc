// Rounds of shared pieces: no piece starts before the rounds ahead of it are
// done, and a piece that stops them or throws leaves the later pieces
// unstarted and no thread waiting.
#include "platform/share_rounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace bidclean {
namespace {

TEST(ShareRounds, EachRoundStartsAfterTheOnesBeforeAreDone) {
  // Empty rounds among them; the early pieces of each round dawdle, so that
  // a piece let in too soon would find them unfinished.
  const std::vector<std::size_t> pieces{3, 0, 40, 1, 0, 0, 17, 64};
  for (std::size_t workers : {1, 2, 8}) {
    std::vector<std::atomic<std::size_t>> done(pieces.size());
    std::vector<int> runs; // plain: what a piece wrote is seen by the later rounds
    std::vector<std::size_t> first{0};
    for (std::size_t n : pieces)
      first.push_back(first.back() + n);
    runs.assign(first.back(), 0);
    std::atomic<int> early{0};
    bool whole = sys::share_rounds(workers, pieces, [&](std::size_t, std::size_t r, std::size_t k) {
      for (std::size_t before = 0; before < r; ++before)
        if (done[before] != pieces[before])
          ++early;
      if (r > 0 && first[r] > 0 && runs[first[r] - 1] != 1)
        ++early;
      if (k < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++runs[first[r] + k];
      ++done[r];
      return true;
    });
    EXPECT_TRUE(whole);
    EXPECT_EQ(early, 0) << workers << " workers";
    for (std::size_t r = 0; r < pieces.size(); ++r)
      EXPECT_EQ(done[r], pieces[r]) << "round " << r << ", " << workers << " workers";
  }
}

TEST(ShareRounds, APieceThatStopsOrThrowsEndsTheRounds) {
  const std::vector<std::size_t> pieces{8, 8, 8, 8};
  for (std::size_t workers : {1, 4}) {
    std::vector<std::atomic<int>> ran(pieces.size());
    bool whole = sys::share_rounds(workers, pieces, [&](std::size_t, std::size_t r, std::size_t k) {
      ++ran[r];
      return !(r == 1 && k == 3);
    });
    EXPECT_FALSE(whole);
    EXPECT_EQ(ran[0], 8);
    EXPECT_EQ(ran[2] + ran[3], 0) << workers << " workers: rounds after the stop never start";

    std::atomic<int> later{0};
    EXPECT_THROW(sys::share_rounds(workers, pieces,
                                   [&](std::size_t, std::size_t r, std::size_t k) {
                                     if (r == 2 && k == 0)
                                       throw std::bad_alloc();
                                     later += r == 3 ? 1 : 0;
                                     return true;
                                   }),
                 std::bad_alloc);
    EXPECT_EQ(later, 0) << workers << " workers";
  }
}

} // namespace
} // namespace bidclean
