// The search key of a message: the text that the BID list is expected to hold
// for it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "msgstore/msgrecord.h"

namespace bidclean {

// "U_" + four numbers of up to three digits + a 7-byte sender is the longest.
inline constexpr std::size_t max_key_size = 2 + 4 * 3 + 7;

struct search_key {
  std::array<char, max_key_size> text{};
  std::size_t size = 0;
  bool unproto = false; // formed from the time and the sender
  std::string_view view() const { return {text.data(), size}; }
};

// The bid in upper case (ASCII a-z only); for an unproto message, whose bid
// holds "UNPROTO_MSG" in any case, "U_" + hour, minute, second, hundredths
// in decimal + the sender as stored, cut at a line feed.
search_key derive_key(const msgrecord &r);

// The same, read straight from a record's bytes: the walk's way, which
// decodes no field the key does not need.
search_key derive_key(std::span<const char, record_size> record);

} // namespace bidclean
