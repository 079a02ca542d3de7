#include "keys/fresh_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace bidclean {
namespace {

// Large tables are left to the system to clear: even where memory just
// freed was dirty, a zeroed table of either kind holds zeros only.
TEST(FreshVector, ZeroedTablesAreZeroSmallOrLarge) {
  for (std::size_t n : {std::size_t{1000}, std::size_t{3} << 20}) {
    {
      fresh_vector<std::uint32_t> dirty = fresh_table<std::uint32_t>(n);
      std::fill(dirty.begin(), dirty.end(), 0xdeadbeef);
    }
    fresh_vector<std::uint32_t> table = zeroed_table<std::uint32_t>(n);
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](std::uint32_t v) { return v == 0; }))
        << n << " elements";
  }
}

} // namespace
} // namespace bidclean
