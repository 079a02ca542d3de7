// The search key as the rules define it, taken straight from a record's
// stored bytes by offset: the tests' own copy of the rule, written apart from
// the product's.
#pragma once

#include <string>
#include <string_view>

namespace bidclean::testing {

// A character field's text: up to its NUL, or the whole field.
inline std::string_view field_text(std::string_view rec, std::size_t at, std::size_t width) {
  std::string_view f = rec.substr(at, width);
  return f.substr(0, f.find('\0'));
}

// `rec` is one whole 128-byte record.
inline std::string defined_key(std::string_view rec) {
  std::string bid(field_text(rec, 104, 13));
  for (char &c : bid)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  if (bid.find("UNPROTO_MSG") == std::string::npos)
    return bid;
  auto byte = [&](std::size_t at) { return std::to_string(static_cast<unsigned char>(rec[at])); };
  std::string_view from = field_text(rec, 28, 7);
  // Hour (11), minute (10), second (13), hundredths (12), then the sender up
  // to a line feed.
  return "U_" + byte(11) + byte(10) + byte(13) + byte(12) +
         std::string(from.substr(0, from.find('\n')));
}

} // namespace bidclean::testing
