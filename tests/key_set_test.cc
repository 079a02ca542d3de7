/*
 * Fills a growing key_set with indices into a vector of strings, then looks each key up again. The
 * set is handed hashes and indices, and reads key text back through the key_of callback, so the
 * vector has to outlive it unchanged.
 */
#include "keys/key_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "keys/key_hash.h"
#include "support/sample_keys.h"

namespace bidclean {
namespace {

using testing::sample_keys;

TEST(KeySet, FindsEachKeyByItsFirstIndexAsItGrows) {
  const std::vector<std::string> keys = sample_keys(5000);
  auto key_of = [&keys](std::uint32_t i) { return std::string_view(keys[i]); };
  const hash_seed seed = fixed_seed(7);
  key_set set;
  EXPECT_FALSE(probe_key(set, keys[0], hash_key(seed, keys[0]), key_of).found);
  std::vector<std::uint32_t> first(keys.size());
  std::size_t distinct = 0;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::uint64_t h = hash_key(seed, keys[i]);
    reserve_key_set(set, set.count + 1, key_of, seed);
    key_probe probe = probe_key(set, keys[i], h, key_of);
    if (i % 3 == 2) {
      ASSERT_TRUE(probe.found) << i;
      // The key at i repeats the one at i / 2, whose entry is already settled: for i = 5, first[5]
      // = first[2] = first[1] = 1.
      first[i] = first[i / 2];
      ASSERT_EQ(probe.index, first[i]) << i;
    } else {
      ASSERT_FALSE(probe.found) << i;
      insert_key(set, probe, h, i);
      first[i] = i;
      ++distinct;
    }
  }
  EXPECT_EQ(set.count, distinct);
  // At most two thirds full: 3334 distinct keys need at least 5001 slots.
  EXPECT_LE(3 * set.count, 2 * set.slots.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    key_probe probe = probe_key(set, keys[i], hash_key(seed, keys[i]), key_of);
    ASSERT_TRUE(probe.found) << i;
    EXPECT_EQ(probe.index, first[i]) << i;
  }
  for (std::string_view absent : {"", "K", "KK0", "K1 ", "ZZZZ"})
    EXPECT_FALSE(probe_key(set, absent, hash_key(seed, absent), key_of).found) << absent;
}

} // namespace
} // namespace bidclean
