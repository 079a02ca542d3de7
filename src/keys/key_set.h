// A set of distinct keys held elsewhere, filed by index: the key table finds
// the keys it already stores with it, the report its upper-cased keys.
//
// Open addressing with linear probing, kept at most two thirds full so that
// probes stay short (two slots for a key found, five for one missing, on
// average, and eight slots share a cache line). The home slot is taken from
// the hash's low half by a multiply and shift, so that any number of slots
// will do and a set sized for what it holds wastes no memory on rounding up.
// A slot holds the high half of the key's hash above the key's index + 1, so
// that most mismatches are told without reading the key; 0 is an empty slot.
//
// The set does not hold the keys' bytes: each call that reads a stored key is
// given `key_at`, callable as std::string_view(std::uint32_t index). Every
// hash given is hash_key(key), since growing files the keys anew by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "keys/fresh_vector.h"
#include "keys/key_hash.h"

namespace bidclean {

// The slots are the set's own, or lent by whoever made the set (lend_slots):
// the sets of a threaded walk share one table, which can then be put on huge
// pages. A moved-from set is empty.
struct key_set {
  std::span<std::uint64_t> slots; // none, or at least 3/2 of the count
  fresh_vector<std::uint64_t> own;
  std::size_t count = 0;

  key_set() = default;
  key_set(const key_set &) = delete;
  key_set &operator=(const key_set &) = delete;
  key_set(key_set &&other) noexcept
      : slots(std::exchange(other.slots, {})), own(std::move(other.own)),
        count(std::exchange(other.count, 0)) {}
  key_set &operator=(key_set &&other) noexcept {
    slots = std::exchange(other.slots, {});
    own = std::move(other.own);
    count = std::exchange(other.count, 0);
    return *this;
  }
  ~key_set() = default;
};

// How many slots hold `count` keys at most two thirds full.
inline std::size_t slots_for(std::size_t count) {
  constexpr std::size_t fewest_slots = 64;
  return std::max(fewest_slots, count + count / 2 + 1);
}

// Makes an empty set use `slots`, all zero, which must outlive it.
inline void lend_slots(key_set &set, std::span<std::uint64_t> slots) {
  set = key_set{};
  set.slots = slots;
}

// Where a probe ended: at the key's slot, or at the empty slot where the key
// would go.
struct key_probe {
  std::size_t slot = 0;
  bool found = false;
  std::uint32_t index = 0; // of the stored key, when found
};

inline constexpr std::uint64_t key_set_index_bits = 0xffffffffU;

// The slot where a key of this hash is looked for first; the set has slots.
inline std::size_t slot_in(std::uint64_t hash, std::size_t slots) {
  return static_cast<std::size_t>(((hash & key_set_index_bits) * slots) >> 32);
}

inline std::size_t home_slot(const key_set &set, std::uint64_t hash) {
  return slot_in(hash, set.slots.size());
}

inline std::size_t next_slot(std::size_t s, std::size_t slots) {
  return s + 1 == slots ? 0 : s + 1;
}

inline std::uint32_t stored_index(std::uint64_t slot) {
  return static_cast<std::uint32_t>((slot & key_set_index_bits) - 1);
}

template <typename KeyAt>
key_probe probe_key(const key_set &set, std::string_view key, std::uint64_t hash,
                    const KeyAt &key_at) {
  if (set.slots.empty())
    return {};
  std::size_t size = set.slots.size();
  std::size_t s = home_slot(set, hash);
  for (; set.slots[s] != 0; s = next_slot(s, size)) {
    std::uint64_t v = set.slots[s];
    if ((v ^ hash) >> 32 != 0)
      continue;
    std::uint32_t index = stored_index(v);
    if (key_at(index) == key)
      return {s, true, index};
  }
  return {s, false, 0};
}

// Files `index` for a key its probe did not find. The probe must have been
// made since the set last changed, with room for one more key reserved before
// it (reserve_key_set); index + 1 must fit in 32 bits.
inline void insert_key(key_set &set, const key_probe &probe, std::uint64_t hash,
                       std::uint32_t index) {
  set.slots[probe.slot] = (hash & ~key_set_index_bits) | (std::uint64_t{index} + 1);
  ++set.count;
}

// Files every stored key anew in `size` slots, more than the count and fewer
// than 2^32.
template <typename KeyAt> void resize_key_set(key_set &set, std::size_t size, const KeyAt &key_at) {
  fresh_vector<std::uint64_t> slots = fresh_table<std::uint64_t>(size);
  std::fill(slots.begin(), slots.end(), 0);
  for (std::uint64_t v : set.slots) {
    if (v == 0)
      continue;
    std::size_t s = slot_in(hash_key(key_at(stored_index(v))), size);
    while (slots[s] != 0)
      s = next_slot(s, size);
    slots[s] = v;
  }
  set.own = std::move(slots);
  set.slots = set.own;
}

// Makes room for `count` keys in all with the set at most two thirds full.
// Growing at least doubles the slots, so that keys added one at a time cost
// constant time each on average.
template <typename KeyAt>
void reserve_key_set(key_set &set, std::size_t count, const KeyAt &key_at) {
  std::size_t needed = slots_for(count);
  if (needed <= set.slots.size())
    return;
  resize_key_set(set, std::max(needed, 2 * set.slots.size()), key_at);
}

} // namespace bidclean
