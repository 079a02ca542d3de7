// The definition the indexed lookup must equal, kept apart from it: every key
// tried against every line, up to the line's first NUL, the line feed
// belonging to its line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bidclean::testing {

inline std::vector<std::uint8_t> reference_find(std::string_view text,
                                                const std::vector<std::string_view> &keys) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, end - at);
    lines.push_back(line.substr(0, line.find('\0')));
    at = end;
  }
  std::vector<std::uint8_t> found;
  found.reserve(keys.size());
  for (std::string_view k : keys) {
    bool hit = false;
    for (std::string_view line : lines)
      hit = hit || line.find(k) != std::string_view::npos;
    found.push_back(hit ? 1 : 0);
  }
  return found;
}

} // namespace bidclean::testing
