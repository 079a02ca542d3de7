// Reading key bytes as words, and hashing a key: shared by the run's key table
// and the lookup's tables, so that both agree on how a key is read.
//
// Whoever sends a message chooses its BID, and so the keys of a run: a fixed
// hash would let a sender pick keys that all share one slot of the table, and
// make every run quadratic. So each run draws its hash at random (a
// hash_seed, draw_seed) from a family in which no two keys are more alike
// for one seed than for another. A key of n bytes, n at most seeded_size, is
// taken as its words w_0, w_1, ... (8 bytes each, the last padded with
// zeros), and
//
//   sum  = L_n + K_0 w_0 + K_1 w_1 + ...   modulo 2^128
//   hash = mix_hash(top 64 bits of sum)
//
// with L_n and K_i random 128-bit numbers of the seed. The top half of such a
// sum is strongly universal (multilinear hashing, as Lemire and Kaser give
// it): for any two different keys, over the seeds, the pair of their sums'
// tops is evenly spread over all pairs, so that two keys share a hash, or its
// slot, tag or part bits, no more often than two random numbers do, whichever
// keys a sender picks. mix_hash, a bijection, then spreads sums that lie close
// together, as the keys of one sender do. The same family, a random L_n per
// length, keeps keys that differ only by trailing zero bytes apart.
//
// Every key a store yields has at most 21 bytes. Longer keys, which only the
// general search meets, take their numbers for the words and lengths past the
// seed's from the seed's `beyond` by a fixed mixing: right, but not claimed
// to resist chosen keys.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bidclean {

// The filters of the lookup multiply by this (the golden ratio's bits), which
// spreads the bits of a word towards the top of the product.
inline constexpr std::uint64_t hash_mul = 0x9e3779b97f4a7c15ULL;

inline constexpr std::size_t hash_word_size = 8;
// The words a seed holds numbers for: enough for every key a store yields.
inline constexpr std::size_t seeded_words = 3;
inline constexpr std::size_t seeded_size = seeded_words * hash_word_size;

__extension__ using hash_sum = unsigned __int128;

// The random numbers that choose one hash of the family, each 128-bit one as
// two halves, the low first.
struct hash_seed {
  std::array<std::uint64_t, 2 * seeded_words> per_word{};        // K_i
  std::array<std::uint64_t, 2 * (seeded_size + 1)> per_length{}; // L_n
  std::uint64_t beyond = 0;                                      // for keys longer than seeded_size
  bool operator==(const hash_seed &) const = default;
};

// The multipliers of splitmix64's finalising step, chosen by search for how
// well they spread bits; odd, so that multiplying by them is a bijection.
inline constexpr std::uint64_t spread_mul_1 = 0xbf58476d1ce4e5b9ULL;
inline constexpr std::uint64_t spread_mul_2 = 0x94d049bb133111ebULL;

// The finalising step of the splitmix64 generator: a bijection of 64-bit
// numbers whose every output bit depends on every input bit.
constexpr std::uint64_t spread_bits(std::uint64_t z) {
  z = (z ^ (z >> 30)) * spread_mul_1;
  z = (z ^ (z >> 27)) * spread_mul_2;
  return z ^ (z >> 31);
}

// A seed made from a number, the same each time: for tests and tools, which
// need to know the hash, and as the seed of a table until its owner gives it
// one (a run draws its own).
constexpr hash_seed fixed_seed(std::uint64_t number) {
  hash_seed s;
  std::uint64_t state = number;
  auto next = [&state] { return spread_bits(state += hash_mul); };
  for (std::uint64_t &v : s.per_word)
    v = next();
  for (std::uint64_t &v : s.per_length)
    v = next();
  s.beyond = next();
  return s;
}

// Another seed, made from this one: as unknown as it outside the run, and
// unrelated to it as a hash.
constexpr hash_seed next_seed(const hash_seed &seed) {
  hash_seed s = seed;
  for (std::uint64_t &v : s.per_word)
    v = spread_bits(v + hash_mul);
  for (std::uint64_t &v : s.per_length)
    v = spread_bits(v + hash_mul);
  s.beyond = spread_bits(s.beyond + hash_mul);
  return s;
}

// A fresh seed from the system's random source; false with errno set when it
// cannot be read.
bool draw_seed(hash_seed &seed);

// The first n (at most 8) bytes at p as a number, the first byte lowest.
// Reads no byte past them. A short run is read as two loads that may
// overlap, or as single bytes, rather than through a call to memcpy.
inline std::uint64_t load_word(const char *p, std::size_t n) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (n == 8) {
      std::memcpy(&w, p, 8);
    } else if (n >= 4) {
      std::uint32_t lo = 0;
      std::uint32_t hi = 0;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
    } else if (n > 0) {
      auto byte = [p](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
      };
      w = byte(0) | byte(n / 2) | byte(n - 1);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return w;
}

// Spreads a hash's bits so that any of them can choose a slot.
inline std::uint64_t mix_hash(std::uint64_t h) {
  h ^= h >> 32;
  h *= spread_mul_1;
  return h ^ (h >> 29);
}

namespace hash_detail {

constexpr hash_sum number_at(const std::uint64_t *halves) {
  return hash_sum{halves[1]} << 64 | halves[0];
}

// A number past the seed's, for a key longer than seeded_size: `which` tells
// the words' (even) from the lengths' (odd).
inline hash_sum derived_number(const hash_seed &seed, std::uint64_t which) {
  std::uint64_t lo = spread_bits(seed.beyond + (2 * which + 1) * hash_mul);
  std::uint64_t hi = spread_bits(seed.beyond + (2 * which + 2) * hash_mul);
  return hash_sum{hi} << 64 | lo;
}

} // namespace hash_detail

// K_i, by which word i of a key is multiplied.
inline hash_sum word_factor(const hash_seed &seed, std::size_t i) {
  return i < seeded_words ? hash_detail::number_at(&seed.per_word[2 * i])
                          : hash_detail::derived_number(seed, 2 * std::uint64_t{i});
}

// L_n, the sum's start for a key of n bytes.
inline hash_sum length_term(const hash_seed &seed, std::size_t n) {
  return n <= seeded_size ? hash_detail::number_at(&seed.per_length[2 * n])
                          : hash_detail::derived_number(seed, 2 * std::uint64_t{n} + 1);
}

inline std::uint64_t finish_hash(hash_sum sum) {
  return mix_hash(static_cast<std::uint64_t>(sum >> 64));
}

// The hash of a key of n bytes, 8 to 16, given as its two words, the second
// zero past the key's end (0 for a key of 8 bytes): the lookup reads a span of
// the text so.
inline std::uint64_t hash_two_words(const hash_seed &seed, std::size_t n, std::uint64_t first,
                                    std::uint64_t second) {
  // Every such key's numbers are the seed's own.
  static_assert(2 * hash_word_size <= seeded_size && seeded_words >= 2);
  return finish_hash(hash_detail::number_at(&seed.per_length[2 * n]) +
                     hash_sum{first} * hash_detail::number_at(&seed.per_word[0]) +
                     hash_sum{second} * hash_detail::number_at(&seed.per_word[2]));
}

inline std::uint64_t hash_key(const hash_seed &seed, std::string_view key) {
  const char *p = key.data();
  std::size_t n = key.size();
  if (n >= hash_word_size && n <= 2 * hash_word_size) {
    // Most keys: the second word is the last eight bytes shifted down past
    // the bytes they share with the first, rather than a load by length.
    std::uint64_t tail = load_word(p + n - hash_word_size, hash_word_size);
    std::uint64_t second = n == hash_word_size ? 0 : tail >> (8 * (2 * hash_word_size - n));
    return hash_two_words(seed, n, load_word(p, hash_word_size), second);
  }
  hash_sum sum = length_term(seed, n);
  for (std::size_t i = 0; i * hash_word_size < n; ++i) {
    std::size_t at = i * hash_word_size;
    sum += hash_sum{load_word(p + at, std::min(hash_word_size, n - at))} * word_factor(seed, i);
  }
  return finish_hash(sum);
}

} // namespace bidclean
