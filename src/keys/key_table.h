// The keys of a run: each distinct key stored once, and the run's order as
// indices into them, so memory grows with the distinct keys only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_set.h"

namespace bidclean {

struct key_table {
  fresh_vector<char> bytes;              // distinct keys back to back
  fresh_vector<std::uint32_t> starts{0}; // key i is bytes[starts[i], starts[i+1])
  key_set index;                         // finds a key already stored
  fresh_vector<std::uint32_t> order;     // one key index per record, in store order
};

std::size_t distinct_count(const key_table &t);
std::string_view key_at(const key_table &t, std::uint32_t i);

// Sizes the table for a store of this many records, so that it need not grow
// while the store is walked.
void reserve_keys(key_table &t, std::size_t records);

// Appends the records' keys to the order, storing each first if it is new.
void add_keys(key_table &t, std::span<const std::string_view> keys);

// Files every stored key in the index anew: a walk by several threads joins
// its parts without one.
void index_keys(key_table &t);

// For each of `keys`, the index of the equal stored key, or -1 when none is
// stored; `found` is as long as `keys`. Needs the index (index_keys).
void find_stored_keys(const key_table &t, std::span<const std::string_view> keys,
                      std::span<std::int64_t> found);

// Stores key (whose hash_key is `hash`) unless the table holds it, and
// returns its index; the order is left alone. The index must have room for
// one more key (reserve_distinct).
std::uint32_t file_key(key_table &t, std::string_view key, std::uint64_t hash);

// Room for `keys` distinct keys of `bytes` bytes in all, so that filing
// that many grows nothing: the index sized at most half full, the rest
// reserved but not touched until used.
void reserve_distinct(key_table &t, std::size_t keys, std::size_t bytes);

// A table filed in parts: part p holds the keys whose hash has p in its top
// `part_bits` bits, so that threads can fill different parts side by side.
// order[r] is (index in its part << part_bits) | part. Joins the parts into
// `t`, whose order becomes `order` with the indices of the joined table;
// the parts are emptied.
void join_parts(key_table &t, std::vector<key_table> &parts, unsigned part_bits,
                fresh_vector<std::uint32_t> &&order, std::size_t threads);

// Frees the index used to find repeated keys, once no key is to be added.
void drop_index(key_table &t);

// The distinct keys, for the batch lookup.
std::vector<std::string_view> distinct_keys(const key_table &t);

} // namespace bidclean
