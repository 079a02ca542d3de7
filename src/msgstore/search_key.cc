#include "msgstore/search_key.h"

#include <algorithm>

namespace bidclean {

namespace {

// A field's text runs to its NUL, or fills the field when it holds none.
template <std::size_t N> std::string_view field_text(const std::array<char, N> &f) {
  auto end = std::find(f.begin(), f.end(), '\0');
  return {f.data(), static_cast<std::size_t>(end - f.begin())};
}

void append(search_key &k, std::string_view s) {
  std::copy(s.begin(), s.end(), k.text.begin() + static_cast<std::ptrdiff_t>(k.size));
  k.size += s.size();
}

void append_number(search_key &k, unsigned v) {
  char digits[3];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0)
    k.text[k.size++] = digits[--n];
}

} // namespace

search_key derive_key(const msgrecord &r) {
  search_key k;
  append(k, field_text(r.bid));
  for (std::size_t i = 0; i < k.size; ++i)
    if (k.text[i] >= 'a' && k.text[i] <= 'z')
      k.text[i] = static_cast<char>(k.text[i] - 'a' + 'A');
  if (k.view().find("UNPROTO_MSG") == std::string_view::npos)
    return k;

  search_key u;
  u.unproto = true;
  append(u, "U_");
  append_number(u, r.ti_hour);
  append_number(u, r.ti_min);
  append_number(u, r.ti_sec);
  append_number(u, r.ti_hund);
  std::string_view from = field_text(r.from);
  append(u, from.substr(0, from.find('\n')));
  return u;
}

} // namespace bidclean
