#include "keys/key_hash.h"
#include "keys/key_set.h"
#include "keys/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bidclean {
namespace {

// Keys of 1 to 30 bytes; every third index repeats an earlier key.
std::vector<std::string> sample_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = i % 3 == 2 ? keys[i / 2] : std::string(1 + i % 30, 'K') + std::to_string(i);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Short runs are read in overlapping loads: each length reads its own bytes,
// first byte lowest, from a block of exactly that size.
TEST(KeyHash, LoadWordReadsExactlyItsBytes) {
  EXPECT_EQ(load_word("", 0), 0U);
  for (std::size_t n = 1; n <= 8; ++n) {
    const std::string pattern = "\xf1\xe0\xcf\xbe\xad\x9c\x8b\x7a";
    auto bytes = std::make_unique<char[]>(n); // a read past n shows under the sanitizer
    std::copy_n(pattern.begin(), n, bytes.get());
    std::uint64_t want = 0;
    for (std::size_t i = 0; i < n; ++i)
      want |= static_cast<std::uint64_t>(static_cast<unsigned char>(pattern[i])) << (8 * i);
    EXPECT_EQ(load_word(bytes.get(), n), want) << n << " bytes";
  }
}

// The hash is the sum its header draws: each word of the key, zero-padded,
// times the seed's number for its place, plus the number for its length,
// modulo 2^128; its top half mixed. Computed here byte by byte, for every
// length, through the seed's own numbers and past them.
TEST(KeyHash, IsTheSeededSumOfTheKeysWords) {
  const hash_seed seed = fixed_seed(11);
  std::string key;
  for (std::size_t n = 0; n <= 40; ++n) {
    hash_sum sum = length_term(seed, n);
    for (std::size_t i = 0; i * 8 < n; ++i) {
      std::uint64_t w = 0;
      for (std::size_t b = 0; b < 8 && i * 8 + b < n; ++b)
        w |= std::uint64_t{static_cast<unsigned char>(key[i * 8 + b])} << (8 * b);
      sum += hash_sum{w} * word_factor(seed, i);
    }
    EXPECT_EQ(hash_key(seed, key), mix_hash(static_cast<std::uint64_t>(sum >> 64))) << n;
    key += static_cast<char>(0x80 + 37 * n % 101);
  }
}

// Keys that share one hash under one seed are apart under another: under a
// seed whose numbers for the words are all zero, every key of 16 bytes has
// the same hash; under a fixed seed and a drawn one, 4000 such keys have 4000
// hashes, spread evenly over the eight parts their top bits choose. Keys
// that differ only by trailing zero bytes hash apart.
TEST(KeyHash, CollisionsOfOneSeedDoNotCarryOver) {
  hash_seed flat = fixed_seed(3);
  flat.per_word.fill(0);
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) {
    std::string k = "U_" + std::to_string(1000000 + i * 7);
    k.resize(16, 'A' + static_cast<char>(i % 26));
    keys.push_back(k);
  }
  hash_seed drawn;
  ASSERT_TRUE(draw_seed(drawn));
  hash_seed again;
  ASSERT_TRUE(draw_seed(again));
  EXPECT_NE(drawn, again);
  const std::array<hash_seed, 3> seeds{flat, fixed_seed(3), drawn};
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<std::uint64_t> hashes;
    std::array<int, 8> per_part{};
    for (const std::string &k : keys) {
      hashes.push_back(hash_key(seeds[s], k));
      ++per_part[hashes.back() >> 61];
    }
    std::sort(hashes.begin(), hashes.end());
    auto distinct =
        static_cast<std::size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
    if (s == 0) {
      EXPECT_EQ(distinct, 1u);
      continue;
    }
    EXPECT_EQ(distinct, keys.size());
    for (int n : per_part)
      EXPECT_TRUE(n > 400 && n < 600) << n << " keys in a part";
  }
  std::vector<std::uint64_t> padded;
  for (std::size_t n = 2; n <= 30; ++n)
    padded.push_back(hash_key(drawn, std::string("ab") + std::string(n - 2, '\0')));
  std::sort(padded.begin(), padded.end());
  EXPECT_EQ(std::unique(padded.begin(), padded.end()), padded.end());
}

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
  EXPECT_LE(3 * set.count, 2 * set.slots.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    key_probe probe = probe_key(set, keys[i], hash_key(seed, keys[i]), key_of);
    ASSERT_TRUE(probe.found) << i;
    EXPECT_EQ(probe.index, first[i]) << i;
  }
  for (std::string_view absent : {"", "K", "KK0", "K1 ", "ZZZZ"})
    EXPECT_FALSE(probe_key(set, absent, hash_key(seed, absent), key_of).found) << absent;
}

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
