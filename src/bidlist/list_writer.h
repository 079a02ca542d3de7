// The new BID list's bytes: each key followed by one space, and a line feed
// in front of the key that brings the running count to the break threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_table.h"

namespace bidclean {

inline constexpr int break_threshold = 215;

struct list_writer {
  std::string bytes;
  // Characters of the keys written since the last line feed, not counting
  // the spaces nor the key that opened the line.
  int char_count = 0;
};

void write_key(list_writer &w, std::string_view key);

// The new list: the keys of the run, in store order, whose flag in `found`
// (one per distinct key) is set.
std::string new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found);

} // namespace bidclean
