#include "keys/key_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bidclean {
namespace {

// Short runs are read in overlapping loads: each length reads its own bytes,
// first byte lowest, from an allocation of exactly that size.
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
// the same hash; under a fixed seed, a drawn one and the one next_seed makes
// from the first (as a walk re-seeds, whose new numbers for the words undo
// the collisions), 4000 such keys have 4000 hashes, spread evenly over the
// eight parts their top bits choose. Keys that differ only by trailing zero
// bytes hash apart.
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
  const std::array<hash_seed, 4> seeds{flat, fixed_seed(3), drawn, next_seed(flat)};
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

} // namespace
} // namespace bidclean
