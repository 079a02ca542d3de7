#include "keys/key_table.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "keys/key_hash.h"
#include "platform/prefetch.h"
#include "platform/share_out.h"

namespace bidclean {

namespace {

// The stored keys' bytes, for the index: key i of a part is key first + i of
// the table.
struct stored_keys {
  const key_table *t;
  std::uint32_t first = 0;
  std::string_view operator()(std::uint32_t i) const { return key_at(*t, first + i); }
};

std::size_t part_of(const key_index &index, std::uint64_t hash) {
  return bidclean::part_of(hash, index.bits);
}

// A table is filled through its one set; a joined table takes no more keys.
key_set &filling_set(key_table &t) {
  if (t.index.parts.size() != 1)
    throw std::logic_error("keys added to a joined table");
  return t.index.parts[0];
}

// Keys are short: one of 8 to 16 bytes is copied as two words that may
// overlap, rather than through the general range insert.
void append_key(fresh_vector<char> &bytes, std::string_view key) {
  std::size_t at = bytes.size();
  std::size_t n = key.size();
  bytes.resize(at + n);
  char *to = bytes.data() + at;
  if (n >= 8 && n <= 16) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n > 0) {
    std::memcpy(to, key.data(), n);
  }
}

} // namespace

std::uint32_t file_key(key_table &t, std::string_view key, std::uint64_t hash) {
  key_set &set = filling_set(t);
  key_probe probe = probe_key(set, key, hash, stored_keys{&t});
  if (probe.found)
    return probe.index;
  if (t.bytes.size() + key.size() > UINT32_MAX || distinct_count(t) >= most_keys<std::uint32_t>)
    throw past_size_limit{size_limit::too_many_keys};
  auto i = static_cast<std::uint32_t>(distinct_count(t));
  append_key(t.bytes, key);
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  insert_key(set, probe, hash, i);
  return i;
}

void reserve_distinct(key_table &t, std::size_t keys, std::size_t bytes) {
  t.bytes.reserve(bytes);
  t.starts.reserve(keys + 1);
  reserve_key_set(filling_set(t), keys, stored_keys{&t}, t.seed);
}

void make_part(key_table &part, const hash_seed &seed, std::span<std::uint32_t> slots) {
  part = key_table{};
  part.seed = seed;
  lend_slots(filling_set(part), slots);
}

void join_parts(key_table &t, std::vector<key_table> &parts, unsigned part_bits,
                fresh_vector<std::uint32_t> &&order, fresh_vector<std::uint32_t> &&lent_slots,
                std::size_t threads, sys::crew *helpers) {
  std::size_t n = parts.size();
  std::vector<std::uint32_t> first(n + 1, 0); // each part's first joined index
  std::vector<std::size_t> at(n + 1, 0);      // and where its bytes go
  for (std::size_t p = 0; p < n; ++p) {
    first[p + 1] = first[p] + static_cast<std::uint32_t>(distinct_count(parts[p]));
    at[p + 1] = at[p] + parts[p].bytes.size();
  }
  if (at[n] > UINT32_MAX)
    throw past_size_limit{size_limit::too_many_keys};
  // The parts' sets become the joined index, and each part is freed once
  // copied, so that the parts and the joined table are not held whole at once.
  hash_seed seed = t.seed;
  t = key_table{};
  t.seed = seed;
  t.index.parts.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    assert(parts[p].seed == seed);
    t.index.parts[p] = std::move(filling_set(parts[p]));
  }
  t.index.first.assign(first.begin(), first.end() - 1);
  t.index.bits = part_bits;
  t.index.lent_slots = std::move(lent_slots);
  t.bytes = fresh_table<char>(at[n]);
  t.starts = fresh_table<std::uint32_t>(std::size_t{first[n]} + 1);
  t.starts[first[n]] = static_cast<std::uint32_t>(at[n]);
  t.order = std::move(order);
  std::uint32_t part_mask = (std::uint32_t{1} << part_bits) - 1; // of a part_code
  // Pieces: each part, then the order in slices of this many records.
  constexpr std::size_t order_slice = 65536;
  std::size_t order_slices = (t.order.size() + order_slice - 1) / order_slice;
  sys::share_out(
      helpers, threads, n + order_slices, [&](std::size_t /*worker*/, std::size_t piece) {
        if (piece < n) {
          key_table &part = parts[piece];
          std::copy(part.bytes.begin(), part.bytes.end(),
                    t.bytes.begin() + static_cast<std::ptrdiff_t>(at[piece]));
          for (std::size_t i = 0; i < distinct_count(part); ++i)
            t.starts[first[piece] + i] = static_cast<std::uint32_t>(at[piece] + part.starts[i]);
          part = key_table{};
          return;
        }
        std::size_t from = (piece - n) * order_slice;
        for (std::size_t r = from; r < std::min(t.order.size(), from + order_slice); ++r) {
          std::uint32_t v = t.order[r];
          t.order[r] = first[v & part_mask] + (v >> part_bits);
        }
      });
  parts.clear();
}

void reserve_keys(key_table &t, std::size_t records) {
  t.order.reserve(t.order.size() + records);
  // Two slots a record keep the set at most half full however many keys are
  // distinct, so that it need not grow; a small store still gets a set that
  // does not grow at its first keys. Beyond a few million records, let the
  // table grow with the distinct keys rather than with the store.
  constexpr std::size_t slots_per_record = 2;
  constexpr std::size_t fewest = 1024;
  constexpr std::size_t most = std::size_t{1} << 23;
  std::size_t size = std::clamp<std::size_t>(slots_per_record * records, fewest, most);
  key_set &set = filling_set(t);
  if (size > set.slots.size())
    resize_key_set(set, size, stored_keys{&t}, t.seed);
}

void add_keys(key_table &t, std::span<const std::string_view> keys) {
  // Hashing a batch and asking for all its slots before using any lets the
  // cache misses of the batch overlap.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  key_set &set = filling_set(t);
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = std::min(batch, keys.size() - from);
    // Room for the whole batch before its slots are asked for.
    reserve_key_set(set, distinct_count(t) + n, stored_keys{&t}, t.seed);
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash_key(t.seed, keys[from + k]);
      sys::prefetch(&set.slots[home_slot(set, hashes[k])]);
    }
    for (std::size_t k = 0; k < n; ++k)
      t.order.push_back(file_key(t, keys[from + k], hashes[k]));
  }
}

std::int64_t find_stored_key(const key_table &t, std::string_view key, std::uint64_t hash) {
  std::size_t p = part_of(t.index, hash);
  std::uint32_t first = t.index.first[p];
  key_probe probe = probe_key(t.index.parts[p], key, hash, stored_keys{&t, first});
  return probe.found ? std::int64_t{first} + probe.index : -1;
}

const std::uint32_t *first_slot(const key_table &t, std::uint64_t hash) {
  const key_set &set = t.index.parts[part_of(t.index, hash)];
  return set.slots.empty() ? nullptr : &set.slots[home_slot(set, hash)];
}

std::uint32_t first_tagged(const key_table &t, std::uint64_t hash) {
  std::size_t p = part_of(t.index, hash);
  const key_set &set = t.index.parts[p];
  std::size_t size = set.slots.size();
  if (size == 0)
    return none_tagged;
  constexpr auto tag_bits = ~static_cast<std::uint32_t>(index_mask<std::uint32_t>);
  std::uint32_t tag = slot_tag<std::uint32_t>(hash);
  for (std::size_t s = home_slot(set, hash); set.slots[s] != 0; s = next_slot(s, size))
    if ((set.slots[s] & tag_bits) == tag)
      return t.index.first[p] + stored_index(set.slots[s]);
  return none_tagged;
}

bool tagged_again(const key_table &t, std::uint64_t hash) {
  const key_set &set = t.index.parts[part_of(t.index, hash)];
  std::size_t size = set.slots.size();
  if (size == 0)
    return false;
  constexpr auto tag_bits = ~static_cast<std::uint32_t>(index_mask<std::uint32_t>);
  std::uint32_t tag = slot_tag<std::uint32_t>(hash);
  int tagged = 0;
  for (std::size_t s = home_slot(set, hash); set.slots[s] != 0; s = next_slot(s, size))
    if ((set.slots[s] & tag_bits) == tag && ++tagged == 2)
      return true;
  return false;
}

void find_stored_keys(const key_table &t, std::span<const std::string_view> keys,
                      std::span<std::int64_t> found) {
  // Batched like add_keys, so that the batch's cache misses overlap.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = std::min(batch, keys.size() - from);
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash_key(t.seed, keys[from + k]);
      if (const std::uint32_t *slot = first_slot(t, hashes[k]))
        sys::prefetch(slot);
    }
    for (std::size_t k = 0; k < n; ++k)
      found[from + k] = find_stored_key(t, keys[from + k], hashes[k]);
  }
}

} // namespace bidclean
