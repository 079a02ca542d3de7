// The keys of a run: each distinct key stored once, and the run's order as
// indices into them, so memory grows with the distinct keys only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_hash.h"
#include "keys/key_set.h"
#include "platform/share_out.h"

namespace bidclean {

// Thrown when a run meets a size past what its tables hold: more distinct
// keys or key bytes than 32-bit indices reach, or one key longer than a
// size the list's writer counts. The program's top names which, and leaves
// the list as it was.
enum class size_limit { too_many_keys, key_too_long };
struct past_size_limit {
  size_limit which;
};

// Finds a stored key by its bytes. A table filled one key at a time has one
// part; a table joined from the parts of a threaded walk keeps their sets:
// part p then holds the keys whose hash has p in its top `bits` bits, by
// their index within the part, and its first key is first[p] of the table.
struct key_index {
  std::vector<key_set> parts = std::vector<key_set>(1);
  std::vector<std::uint32_t> first{0};
  unsigned bits = 0;
  fresh_vector<std::uint32_t> lent_slots; // of parts that were made side by side
};

struct key_table {
  // The hash of every key filed, hash_key(seed, key): fixed until the table's
  // owner draws one (draw_seed), as a run does before it files any key.
  hash_seed seed = fixed_seed(0);
  fresh_vector<char> bytes;              // distinct keys back to back
  fresh_vector<std::uint32_t> starts{0}; // key i is bytes[starts[i], starts[i+1])
  key_index index;                       // finds a key already stored
  fresh_vector<std::uint32_t> order;     // one key index per record, in store order
};

// Inline: both are asked for every key by every pass over the keys.
inline std::size_t distinct_count(const key_table &t) { return t.starts.size() - 1; }
inline std::string_view key_at(const key_table &t, std::uint32_t i) {
  return {t.bytes.data() + t.starts[i], t.starts[i + 1] - t.starts[i]};
}

// Sizes the table for a store of this many records, so that it need not grow
// while the store is walked.
void reserve_keys(key_table &t, std::size_t records);

// Appends the records' keys to the order, storing each first if it is new.
void add_keys(key_table &t, std::span<const std::string_view> keys);

// The index of the stored key equal to `key` (whose hash_key by the table's seed is `hash`), or
// -1 when none is stored.
std::int64_t find_stored_key(const key_table &t, std::string_view key, std::uint64_t hash);

// The slot where find_stored_key looks first, to be asked for ahead of it.
const std::uint32_t *first_slot(const key_table &t, std::uint64_t hash);

// The index of the first key, from the first slot on, whose slot is tagged
// as a key of this hash would be: the only key find_stored_key compares, but
// for a tag shared by chance. none_tagged when there is none, and so no such
// key is stored.
inline constexpr std::uint32_t none_tagged = ~std::uint32_t{0};
std::uint32_t first_tagged(const key_table &t, std::uint64_t hash);

// Whether more than one key is tagged as a key of this hash would be: when
// not, a key of this hash is first_tagged's or none.
bool tagged_again(const key_table &t, std::uint64_t hash);

// For each of `keys`, the index of the equal stored key, or -1 when none is
// stored; `found` is as long as `keys`.
void find_stored_keys(const key_table &t, std::span<const std::string_view> keys,
                      std::span<std::int64_t> found);

// Stores key (whose hash_key by the table's seed is `hash`) unless the table holds it, and
// returns its index; the order is left alone. The index must have room for
// one more key (reserve_distinct).
std::uint32_t file_key(key_table &t, std::string_view key, std::uint64_t hash);

// Room for `keys` distinct keys of `bytes` bytes in all, so that filing
// that many grows nothing: the index sized at most two thirds full, the rest
// reserved but not touched until used.
void reserve_distinct(key_table &t, std::size_t keys, std::size_t bytes);

// A table filed in parts: part p holds the keys whose hash has p in its top
// `part_bits` bits (part_of), so that threads can fill different parts side
// by side, each part a table of one set, made with make_part and filled with
// file_in_part. While they are filled, a record's key is noted as
// part_code(its index in its part, the part).

// The part a key of this hash belongs to; every key in part 0 when there are
// no part bits.
inline std::size_t part_of(std::uint64_t hash, unsigned part_bits) {
  return part_bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - part_bits));
}

// The most keys one part holds: as many as its 4-byte slots index, and as
// part_code keeps beside the part's number in 32 bits.
inline std::size_t part_capacity(unsigned part_bits) {
  return std::min<std::size_t>(most_keys<std::uint32_t>, (std::size_t{1} << (32 - part_bits)) - 1);
}

inline std::uint32_t part_code(std::uint32_t index, std::size_t part, unsigned part_bits) {
  return index << part_bits | static_cast<std::uint32_t>(part);
}

// Makes `part` an empty part of a table hashed by `seed`, its set using
// `slots` (all zero, outliving it) until it outgrows them.
void make_part(key_table &part, const hash_seed &seed, std::span<std::uint32_t> slots);

// Stores key (whose hash is `hash`) in a part unless it holds it, growing the
// part's set as it must, and returns its index in the part; at most
// part_capacity keys. Inline, as the walk files every record so.
inline std::uint32_t file_in_part(key_table &part, std::string_view key, std::uint64_t hash) {
  key_set &set = part.index.parts[0];
  reserve_key_set(
      set, set.count + 1, [&part](std::uint32_t i) { return key_at(part, i); }, part.seed);
  return file_key(part, key, hash);
}

// The slot of a part where file_in_part looks first, to be asked for ahead
// of it.
inline const std::uint32_t *first_slot_in_part(const key_table &part, std::uint64_t hash) {
  const key_set &set = part.index.parts[0];
  return &set.slots[home_slot(set, hash)];
}

// Joins the parts into
// `t`, whose order, `order` of part_codes, becomes the indices of the joined table, and
// whose index is made of the parts' sets; the parts, all of t's seed, are
// emptied. The index
// keeps `lent_slots`, which the parts' sets may use (lend_slots).
void join_parts(key_table &t, std::vector<key_table> &parts, unsigned part_bits,
                fresh_vector<std::uint32_t> &&order, fresh_vector<std::uint32_t> &&lent_slots,
                std::size_t threads, sys::crew *helpers = nullptr);

} // namespace bidclean
