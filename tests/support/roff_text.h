// A text as a manual page's roff source writes it: a line feed shows as \en,
// a backslash as \e, a hyphen as \- (so that it renders as the ASCII one).
#pragma once

#include <string>
#include <string_view>

namespace bidclean::testing {

inline std::string as_in_page(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\en";
    else if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

} // namespace bidclean::testing
