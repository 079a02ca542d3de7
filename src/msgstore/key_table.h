// The keys of a run: each distinct key stored once, and the run's order as
// indices into them, so memory grows with the distinct keys only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bidclean {

struct key_table {
  std::string bytes;                  // distinct keys back to back
  std::vector<std::uint32_t> starts{0}; // key i is bytes[starts[i], starts[i+1])
  std::vector<std::uint32_t> slots;   // open addressing: key index + 1, 0 = empty
  std::vector<std::uint32_t> order;   // one key index per record, in store order
};

std::size_t distinct_count(const key_table &t);
std::string_view key_at(const key_table &t, std::uint32_t i);

// Appends a record's key to the order, storing it first if it is new.
void add_key(key_table &t, std::string_view key);

// The distinct keys, for the batch lookup.
std::vector<std::string_view> distinct_keys(const key_table &t);

} // namespace bidclean
