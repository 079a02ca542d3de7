// The demo's account of a run: kept, dropped and not added, counted as the
// run wrote them, a few of each shown once.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

#ifndef BIDCLEAN_SHOW_RUN
#error "BIDCLEAN_SHOW_RUN must be defined"
#endif

namespace bidclean {
namespace {

using testing::make_store;
using testing::read_file;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

TEST(ShowRun, AccountsForEveryBidAndEveryMessage) {
  temp_dir d;
  // A1 twice, an unproto message and an empty BID are kept; B2, D4, E5 and
  // F6 are stored but not listed; GONE, G1, G2 and G3 are listed only, and
  // "b2" differs from B2's key by its case.
  write_file(d / "nebrika.dms", make_store({{"a1"},
                                            {"B2"},
                                            {"unproto_msg", "AB1CDE", 9, 5, 30, 7},
                                            {"A1"},
                                            {""},
                                            {"D4"},
                                            {"E5"},
                                            {"F6"}}));
  const std::string old = "A1 GONE U_95307AB1CDE b2\nG1 G2 G3\n";
  write_file(d / "old.BID", old);
  write_file(d / "ZELKO.BID", old);
  ASSERT_EQ(testing::run_bidclean(d.path).err, "");
  ASSERT_EQ(read_file(d / "ZELKO.BID"), "A1 U_95307AB1CDE A1  ");

  testing::run_options opt;
  opt.args = {"old.BID", "."};
  run_result r = testing::run_program(BIDCLEAN_SHOW_RUN, d.path, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ZELKO.BID held 7 BIDs in 34 bytes and now holds 4 in 21; the store holds 8 "
                   "messages.\n"
                   "  kept        4  in the old list and in the store: A1 U_95307AB1CDE (an empty "
                   "BID)\n"
                   "  dropped     5  in the old list, not in the store: GONE b2 G1 ...\n"
                   "  not added   4  in the store, not in the old list: B2 D4 E5 ...\n");
}

} // namespace
} // namespace bidclean
