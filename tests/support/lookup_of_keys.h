// The lookup of keys held apart, which may repeat, for the tests and the
// fuzzer: filed in a key table first, in parts when threads share the work, as
// a large run's walk files them, then looked up as a run looks its keys up.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bidlist/lookup.h"
#include "keys/key_hash.h"
#include "keys/key_table.h"

namespace bidclean {

namespace lookup_of_keys_detail {

inline std::vector<std::uint8_t> by_given_key(const key_table &t,
                                              const std::vector<std::uint8_t> &found) {
  std::vector<std::uint8_t> each(t.order.size());
  for (std::size_t i = 0; i < each.size(); ++i)
    each[i] = found[t.order[i]];
  return each;
}

inline key_table table_of(std::span<const std::string_view> keys, std::size_t threads) {
  key_table t;
  if (threads <= 1) {
    add_keys(t, keys);
    return t;
  }
  // In parts by hash, as a walk by several threads leaves its table, so that
  // a lookup shared by threads meets the index a large run has.
  auto bits = static_cast<unsigned>(std::bit_width(threads - 1));
  std::vector<key_table> parts(std::size_t{1} << bits);
  fresh_vector<std::uint32_t> order(keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    std::uint64_t hash = hash_key(t.seed, keys[r]);
    std::size_t p = part_of(hash, bits);
    order[r] = part_code(file_in_part(parts[p], keys[r], hash), p, bits);
  }
  join_parts(t, parts, bits, std::move(order), {}, threads);
  return t;
}

} // namespace lookup_of_keys_detail

inline std::vector<std::uint8_t> find_keys(std::string_view text,
                                           std::span<const std::string_view> keys) {
  key_table t = lookup_of_keys_detail::table_of(keys, 1);
  return lookup_of_keys_detail::by_given_key(t, find_keys(text, t));
}

inline std::vector<std::uint8_t>
find_keys(std::string_view text, std::span<const std::string_view> keys, std::size_t threads) {
  key_table t = lookup_of_keys_detail::table_of(keys, threads);
  return lookup_of_keys_detail::by_given_key(t, find_keys(text, t, threads));
}

} // namespace bidclean
