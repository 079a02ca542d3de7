// The lookup of a run's keys in the BID list text, all keys at once.
//
// A key is found when it occurs as a case-sensitive run of bytes inside one
// line of the text. A line ends after its line feed, which belongs to it, or
// at the end of the text; a NUL byte hides the rest of its line. An empty key
// is found in every non-empty text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bidclean {

// One flag per key, 1 when the key occurs in the text. Costs one pass over the
// text plus the total size of the keys, however many keys there are.
std::vector<std::uint8_t> find_keys(std::string_view text,
                                    std::span<const std::string_view> keys);

// Calls f(begin, end) for the searchable bytes of every line: from the line's
// start to its first NUL, or through its line feed, or to the end of the text.
template <typename F> void for_each_segment(std::string_view text, F &&f) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t nul = text.substr(at, line_end - at).find('\0');
    f(at, nul == std::string_view::npos ? line_end : at + nul);
    at = line_end;
  }
}

} // namespace bidclean
