#include "keys/key_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#include "keys/key_hash.h"
#include "platform/fan_out.h"
#include "platform/prefetch.h"

namespace bidclean {

namespace {

// The stored keys' bytes, for the index.
struct stored_keys {
  const key_table *t;
  std::string_view operator()(std::uint32_t i) const { return key_at(*t, i); }
};

} // namespace

std::uint32_t file_key(key_table &t, std::string_view key, std::uint64_t hash) {
  key_probe probe = probe_key(t.index, key, hash, stored_keys{&t});
  if (probe.found)
    return probe.index;
  if (t.bytes.size() + key.size() > UINT32_MAX || distinct_count(t) >= UINT32_MAX - 1)
    throw std::length_error("too many keys");
  auto i = static_cast<std::uint32_t>(distinct_count(t));
  t.bytes.insert(t.bytes.end(), key.begin(), key.end());
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  insert_key(t.index, probe, hash, i);
  return i;
}

void reserve_distinct(key_table &t, std::size_t keys, std::size_t bytes) {
  t.bytes.reserve(bytes);
  t.starts.reserve(keys + 1);
  reserve_key_set(t.index, keys, stored_keys{&t});
}

void join_parts(key_table &t, std::vector<key_table> &parts, unsigned part_bits,
                fresh_vector<std::uint32_t> &&order, std::size_t threads) {
  std::size_t n = parts.size();
  std::vector<std::uint32_t> first(n + 1, 0); // each part's first joined index
  std::vector<std::size_t> at(n + 1, 0);      // and where its bytes go
  for (std::size_t p = 0; p < n; ++p) {
    first[p + 1] = first[p] + static_cast<std::uint32_t>(distinct_count(parts[p]));
    at[p + 1] = at[p] + parts[p].bytes.size();
  }
  if (at[n] > UINT32_MAX)
    throw std::length_error("too many keys");
  // The parts' indexes are not needed any more, and each part is freed once
  // copied, so that the parts and the joined table are not held whole at once.
  for (key_table &part : parts)
    part.index = key_set{};
  t = key_table{};
  t.bytes.resize(at[n]);
  t.starts.resize(std::size_t{first[n]} + 1);
  t.starts[first[n]] = static_cast<std::uint32_t>(at[n]);
  t.order = std::move(order);
  std::uint32_t mask = (std::uint32_t{1} << part_bits) - 1;
  std::size_t share = t.order.size() / threads + 1;
  sys::fan_out(threads, [&](std::size_t w) {
    for (std::size_t p = w; p < n; p += threads) {
      key_table &part = parts[p];
      std::copy(part.bytes.begin(), part.bytes.end(),
                t.bytes.begin() + static_cast<std::ptrdiff_t>(at[p]));
      for (std::size_t i = 0; i < distinct_count(part); ++i)
        t.starts[first[p] + i] = static_cast<std::uint32_t>(at[p] + part.starts[i]);
      part = key_table{};
    }
    std::size_t from = std::min(t.order.size(), w * share);
    std::size_t to = std::min(t.order.size(), from + share);
    for (std::size_t r = from; r < to; ++r) {
      std::uint32_t v = t.order[r];
      t.order[r] = first[v & mask] + (v >> part_bits);
    }
  });
  parts.clear();
}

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
      t.order.push_back(file_key(t, keys[from + k], hashes[k]));
  }
}

void index_keys(key_table &t) {
  t.index = key_set{};
  reserve_key_set(t.index, distinct_count(t), stored_keys{&t});
  for (std::uint32_t i = 0; i < distinct_count(t); ++i) {
    std::string_view key = key_at(t, i);
    std::uint64_t h = hash_key(key);
    insert_key(t.index, probe_key(t.index, key, h, stored_keys{&t}), h, i);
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
