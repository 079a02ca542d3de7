// The lookup of a run's keys in the BID list text, all keys at once.
//
// A key is found when it occurs as a case-sensitive run of bytes inside one
// line of the text. A line ends after its line feed, which belongs to it, or
// at the end of the text; a NUL byte hides the rest of its line. An empty key
// is found in every non-empty text.
//
// Keys may be of any length: the run's are at most 21 bytes, but this is the
// program's general substring search, and the fuzzer and the reference tests
// draw longer ones.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keys/key_table.h"
#include "platform/share_out.h"

namespace bidclean {

// One flag per distinct key of the table, 1 when the key occurs in the text.
// Hits are confirmed through the table's own index, so that the lookup adds
// only small filters to what the walk built. Costs one pass over the text,
// plus one over the keys; long texts are scanned by several threads, the
// helpers taken from `helpers` when it is not null.
std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    sys::crew *helpers = nullptr);

// The same, with the work shared by this many threads.
std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    std::size_t threads, sys::crew *helpers = nullptr);

// The same for keys held apart, which may repeat: filed in a table first,
// in parts when threads share the work, as a large run's walk files them.
std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys);
std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys,
                                    std::size_t threads);

} // namespace bidclean
