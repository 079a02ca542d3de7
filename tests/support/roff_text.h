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

// A text as a manual page's roff source shows it in an example (.EX), line
// by line: a backslash as \e, a hyphen as \-, the quote, circumflex, grave
// accent and tilde by name so that they print as the ASCII ones, and a dot
// that starts a line behind \& so that it is no request.
inline std::string as_in_example(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.')
      out += "\\&";
    line_start = c == '\n';
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else if (c == '\'')
      out += "\\(aq";
    else if (c == '^')
      out += "\\(ha";
    else if (c == '`')
      out += "\\(ga";
    else if (c == '~')
      out += "\\(ti";
    else
      out += c;
  }
  return out;
}

} // namespace bidclean::testing
