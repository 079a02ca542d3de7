// A set of distinct keys held elsewhere, filed by index: the key table finds
// the keys it already stores with it, the report its upper-cased keys.
//
// Open addressing with linear probing, kept at most two thirds full so that
// probes stay short (two slots for a key found, five for one missing, on
// average). The home slot is taken from the hash's low half by a multiply and
// shift, so that any number of slots will do and a set sized for what it
// holds wastes no memory on rounding up. A slot holds the key's index + 1 in
// its low bits and, above them, bits of the key's hash that chose neither its
// home slot nor its part of a parted table, so that most mismatches are told
// without reading the key; 0 is an empty slot. The run's sets have 4-byte
// slots (an index of 24 bits, 8 of hash: sixteen slots to a cache line, and
// half the memory); sets that may hold more keys than that have 8-byte ones.
//
// The set does not hold the keys' bytes: each call that reads a stored key is
// given `key_at`, callable as std::string_view(std::uint32_t index). Every
// hash given is hash_key(seed, key), with the seed given to every call that
// grows the set, since growing files the keys anew by it.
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
template <typename Slot> struct basic_key_set {
  std::span<Slot> slots; // none, or at least 3/2 of the count
  fresh_vector<Slot> own;
  std::size_t count = 0;

  basic_key_set() = default;
  basic_key_set(const basic_key_set &) = delete;
  basic_key_set &operator=(const basic_key_set &) = delete;
  basic_key_set(basic_key_set &&other) noexcept
      : slots(std::exchange(other.slots, {})), own(std::move(other.own)),
        count(std::exchange(other.count, 0)) {}
  basic_key_set &operator=(basic_key_set &&other) noexcept {
    slots = std::exchange(other.slots, {});
    own = std::move(other.own);
    count = std::exchange(other.count, 0);
    return *this;
  }
  ~basic_key_set() = default;
};

using key_set = basic_key_set<std::uint32_t>;
using slot8_key_set = basic_key_set<std::uint64_t>;

// The bits of a slot that hold the index + 1.
template <typename Slot> inline constexpr unsigned index_bits = sizeof(Slot) == 8 ? 32 : 24;
template <typename Slot>
inline constexpr std::uint64_t index_mask = ~(~std::uint64_t{0} << index_bits<Slot>);

// The most keys a set holds: the largest index + 1 that fits.
template <typename Slot> inline constexpr std::size_t most_keys = index_mask<Slot> - 1;

// The bits of the hash a slot keeps: its second half's lowest ones, below
// those that choose a part (its top ones) and apart from the home slot's.
template <typename Slot> Slot slot_tag(std::uint64_t hash) {
  constexpr unsigned tag_bits = 8 * sizeof(Slot) - index_bits<Slot>;
  return static_cast<Slot>((hash >> 32 & ((std::uint64_t{1} << tag_bits) - 1)) << index_bits<Slot>);
}

// How many slots hold `count` keys at most two thirds full.
inline std::size_t slots_for(std::size_t count) {
  constexpr std::size_t fewest_slots = 64;
  return std::max(fewest_slots, count + count / 2 + 1);
}

// Makes an empty set use `slots`, all zero, which must outlive it.
template <typename Slot> void lend_slots(basic_key_set<Slot> &set, std::span<Slot> slots) {
  set = basic_key_set<Slot>{};
  set.slots = slots;
}

// Where a probe ended: at the key's slot, or at the empty slot where the key
// would go.
struct key_probe {
  std::size_t slot = 0;
  bool found = false;
  std::uint32_t index = 0; // of the stored key, when found
};

// The slot where a key of this hash is looked for first among `slots`.
inline std::size_t slot_in(std::uint64_t hash, std::size_t slots) {
  return static_cast<std::size_t>(((hash & 0xffffffffU) * slots) >> 32);
}

// The set must have slots.
template <typename Slot> std::size_t home_slot(const basic_key_set<Slot> &set, std::uint64_t hash) {
  return slot_in(hash, set.slots.size());
}

inline std::size_t next_slot(std::size_t s, std::size_t slots) {
  return s + 1 == slots ? 0 : s + 1;
}

template <typename Slot> std::uint32_t stored_index(Slot slot) {
  return static_cast<std::uint32_t>(slot & index_mask<Slot>) - 1U;
}

template <typename Slot, typename KeyAt>
key_probe probe_key(const basic_key_set<Slot> &set, std::string_view key, std::uint64_t hash,
                    const KeyAt &key_at) {
  if (set.slots.empty())
    return {};
  std::size_t size = set.slots.size();
  std::size_t s = home_slot(set, hash);
  Slot tag = slot_tag<Slot>(hash);
  for (; set.slots[s] != 0; s = next_slot(s, size)) {
    Slot v = set.slots[s];
    if ((v & ~static_cast<Slot>(index_mask<Slot>)) != tag)
      continue;
    std::uint32_t index = stored_index(v);
    if (key_at(index) == key)
      return {s, true, index};
  }
  return {s, false, 0};
}

// Files `index` for a key its probe did not find. The probe must have been
// made since the set last changed, with room for one more key reserved before
// it (reserve_key_set); index must be below most_keys<Slot>.
template <typename Slot>
void insert_key(basic_key_set<Slot> &set, const key_probe &probe, std::uint64_t hash,
                std::uint32_t index) {
  set.slots[probe.slot] = slot_tag<Slot>(hash) | static_cast<Slot>(index + 1);
  ++set.count;
}

// Files every stored key anew in `size` slots, more than the count and fewer
// than 2^32.
template <typename Slot, typename KeyAt>
void resize_key_set(basic_key_set<Slot> &set, std::size_t size, const KeyAt &key_at,
                    const hash_seed &seed) {
  fresh_vector<Slot> slots = fresh_table<Slot>(size);
  std::fill(slots.begin(), slots.end(), 0);
  for (Slot v : set.slots) {
    if (v == 0)
      continue;
    std::size_t s = slot_in(hash_key(seed, key_at(stored_index(v))), size);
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
template <typename Slot, typename KeyAt>
void reserve_key_set(basic_key_set<Slot> &set, std::size_t count, const KeyAt &key_at,
                     const hash_seed &seed) {
  std::size_t needed = slots_for(count);
  if (needed <= set.slots.size())
    return;
  resize_key_set(set, std::max(needed, 2 * set.slots.size()), key_at, seed);
}

} // namespace bidclean
