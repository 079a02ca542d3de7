#include "keys/key_table.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sample_keys.h"

namespace bidclean {
namespace {

using testing::sample_keys;

TEST(KeyTable, GrowsWithoutAReserveAndStoresEachKeyOnce) {
  const std::vector<std::string> keys = sample_keys(20000);
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  key_table t;
  // Batches on both sides of the table's own batch of 64.
  const std::size_t batches[] = {1, 63, 64, 65, 1000, 2, 18805};
  std::size_t from = 0;
  for (std::size_t n : batches) {
    add_keys(t, std::span(views).subspan(from, n));
    from += n;
  }
  ASSERT_EQ(from, keys.size());
  ASSERT_EQ(t.order.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(key_at(t, t.order[i]), keys[i]) << i;
  std::vector<std::string_view> first_copies; // in the order they came
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % 3 != 2)
      first_copies.push_back(keys[i]);
  }
  EXPECT_EQ(distinct_count(t), first_copies.size());
  // Each key is found at its first copy's index; a key never added, or one
  // that differs in a byte, is not.
  std::vector<std::string_view> asked(views.begin(), views.end());
  asked.emplace_back("K");
  asked.emplace_back("KKK2");
  std::vector<std::int64_t> found(asked.size());
  find_stored_keys(t, asked, found);
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(found[i], std::int64_t{t.order[i]}) << i;
  EXPECT_EQ(found[keys.size()], -1);
  EXPECT_EQ(found[keys.size() + 1], -1);
  std::vector<std::string_view> stored;
  for (std::uint32_t i = 0; i < distinct_count(t); ++i)
    stored.push_back(key_at(t, i));
  EXPECT_EQ(stored, first_copies);
}

} // namespace
} // namespace bidclean
