// The keys of a run: each distinct key stored once, and the run's order as
// indices into them, so memory grows with the distinct keys only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_set.h"

namespace bidclean {

struct key_table {
  std::string bytes;                    // distinct keys back to back
  std::vector<std::uint32_t> starts{0}; // key i is bytes[starts[i], starts[i+1])
  key_set index;                        // finds a key already stored
  std::vector<std::uint32_t> order;     // one key index per record, in store order
};

std::size_t distinct_count(const key_table &t);
std::string_view key_at(const key_table &t, std::uint32_t i);

// Sizes the table for a store of this many records, so that it need not grow
// while the store is walked.
void reserve_keys(key_table &t, std::size_t records);

// Appends the records' keys to the order, storing each first if it is new.
void add_keys(key_table &t, std::span<const std::string_view> keys);

// For each of `keys`, the index of the equal stored key, or -1 when none is
// stored; `found` is as long as `keys`. Needs the index.
void find_stored_keys(const key_table &t, std::span<const std::string_view> keys,
                      std::span<std::int64_t> found);

// Frees the index used to find repeated keys, once no key is to be added.
void drop_index(key_table &t);

// The distinct keys, for the batch lookup.
std::vector<std::string_view> distinct_keys(const key_table &t);

} // namespace bidclean
