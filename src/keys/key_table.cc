#include "keys/key_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "keys/key_hash.h"
#include "platform/prefetch.h"

namespace bidclean {

namespace {

// A slot holds the key's index + 1 in its low half and the key's hash in its
// high half, so that most mismatches are told without reading the key.
constexpr std::uint64_t index_part = 0xffffffffU;

void rehash(key_table &t, std::size_t size) {
  std::vector<std::uint64_t> slots(size, 0);
  std::size_t mask = size - 1;
  for (std::uint64_t v : t.slots) {
    if (v == 0)
      continue;
    auto i = static_cast<std::uint32_t>((v & index_part) - 1);
    std::size_t s = hash_key(key_at(t, i)) & mask;
    while (slots[s] != 0)
      s = (s + 1) & mask;
    slots[s] = v;
  }
  t.slots.swap(slots);
}

void add_hashed(key_table &t, std::string_view key, std::uint64_t h) {
  std::size_t mask = t.slots.size() - 1;
  std::size_t s = h & mask;
  for (; t.slots[s] != 0; s = (s + 1) & mask) {
    std::uint64_t v = t.slots[s];
    if ((v ^ h) >> 32 != 0)
      continue;
    auto i = static_cast<std::uint32_t>((v & index_part) - 1);
    if (key_at(t, i) == key) {
      t.order.push_back(i);
      return;
    }
  }
  if (t.bytes.size() + key.size() > UINT32_MAX || distinct_count(t) >= UINT32_MAX - 1)
    throw std::length_error("too many keys");
  auto i = static_cast<std::uint32_t>(distinct_count(t));
  t.bytes.append(key);
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  t.slots[s] = (h & ~std::uint64_t{index_part}) | (std::uint64_t{i} + 1);
  t.order.push_back(i);
}

} // namespace

std::size_t distinct_count(const key_table &t) { return t.starts.size() - 1; }

std::string_view key_at(const key_table &t, std::uint32_t i) {
  return {t.bytes.data() + t.starts[i], t.starts[i + 1] - t.starts[i]};
}

void reserve_keys(key_table &t, std::size_t records) {
  t.order.reserve(t.order.size() + records);
  // Beyond a few million records, let the table grow with the distinct keys
  // rather than with the store.
  constexpr std::size_t most = std::size_t{1} << 23;
  std::size_t size = std::bit_ceil(std::clamp<std::size_t>(2 * records, 1024, most));
  if (size > t.slots.size())
    rehash(t, size);
}

void add_keys(key_table &t, std::span<const std::string_view> keys) {
  // Hashing a batch and asking for all its slots before using any lets the
  // cache misses of the batch overlap.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = std::min(batch, keys.size() - from);
    // At most half full, so that probes stay short.
    if (2 * (distinct_count(t) + n) > t.slots.size())
      rehash(t, std::bit_ceil(std::max<std::size_t>(1024, 4 * (distinct_count(t) + n))));
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash_key(keys[from + k]);
      sys::prefetch(&t.slots[hashes[k] & (t.slots.size() - 1)]);
    }
    for (std::size_t k = 0; k < n; ++k)
      add_hashed(t, keys[from + k], hashes[k]);
  }
}

void drop_index(key_table &t) { std::vector<std::uint64_t>().swap(t.slots); }

std::vector<std::string_view> distinct_keys(const key_table &t) {
  std::vector<std::string_view> keys;
  keys.reserve(distinct_count(t));
  for (std::uint32_t i = 0; i < distinct_count(t); ++i)
    keys.push_back(key_at(t, i));
  return keys;
}

} // namespace bidclean
