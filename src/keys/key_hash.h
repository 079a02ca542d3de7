// Reading key bytes as words, and hashing a key: shared by the run's key table
// and the lookup's tables, so that both agree on how a key is read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bidclean {

inline constexpr std::uint64_t hash_mul = 0x9e3779b97f4a7c15ULL;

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
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// One round of hash_key: the next word of the key taken in.
inline std::uint64_t hash_round(std::uint64_t h, std::uint64_t word) {
  return std::rotl((h ^ word) * hash_mul, 29);
}

// Keys are short: a few multiply-rotate rounds over 8-byte words.
inline std::uint64_t hash_key(std::string_view key) {
  const char *p = key.data();
  std::size_t n = key.size();
  std::uint64_t h = n * hash_mul;
  for (; n >= 8; p += 8, n -= 8)
    h = hash_round(h, load_word(p, 8));
  if (n > 0)
    h = hash_round(h, load_word(p, n));
  return mix_hash(h);
}

} // namespace bidclean
