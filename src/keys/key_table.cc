#include "keys/key_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#include "keys/key_hash.h"
#include "platform/prefetch.h"

namespace bidclean {

namespace {

// The stored keys' bytes, for the index.
struct stored_keys {
  const key_table *t;
  std::string_view operator()(std::uint32_t i) const { return key_at(*t, i); }
};

void add_hashed(key_table &t, std::string_view key, std::uint64_t h) {
  key_probe probe = probe_key(t.index, key, h, stored_keys{&t});
  if (probe.found) {
    t.order.push_back(probe.index);
    return;
  }
  if (t.bytes.size() + key.size() > UINT32_MAX || distinct_count(t) >= UINT32_MAX - 1)
    throw std::length_error("too many keys");
  auto i = static_cast<std::uint32_t>(distinct_count(t));
  t.bytes.append(key);
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  insert_key(t.index, probe, h, i);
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
  if (size > t.index.slots.size())
    resize_key_set(t.index, size, stored_keys{&t});
}

void add_keys(key_table &t, std::span<const std::string_view> keys) {
  // Hashing a batch and asking for all its slots before using any lets the
  // cache misses of the batch overlap.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = std::min(batch, keys.size() - from);
    // Room for the whole batch before its slots are asked for.
    reserve_key_set(t.index, distinct_count(t) + n, stored_keys{&t});
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash_key(keys[from + k]);
      sys::prefetch(&t.index.slots[home_slot(t.index, hashes[k])]);
    }
    for (std::size_t k = 0; k < n; ++k)
      add_hashed(t, keys[from + k], hashes[k]);
  }
}

void find_stored_keys(const key_table &t, std::span<const std::string_view> keys,
                      std::span<std::int64_t> found) {
  // Batched like add_keys, so that the batch's cache misses overlap.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = std::min(batch, keys.size() - from);
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash_key(keys[from + k]);
      if (!t.index.slots.empty())
        sys::prefetch(&t.index.slots[home_slot(t.index, hashes[k])]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      key_probe p = probe_key(t.index, keys[from + k], hashes[k], stored_keys{&t});
      found[from + k] = p.found ? std::int64_t{p.index} : -1;
    }
  }
}

void drop_index(key_table &t) { t.index = key_set{}; }

std::vector<std::string_view> distinct_keys(const key_table &t) {
  std::vector<std::string_view> keys;
  keys.reserve(distinct_count(t));
  for (std::uint32_t i = 0; i < distinct_count(t); ++i)
    keys.push_back(key_at(t, i));
  return keys;
}

} // namespace bidclean
