#include "msgstore/search_key.h"

#include <algorithm>
#include <span>
#include <tuple>

namespace bidclean {

namespace {

namespace off = msgrecord_offset;

// A field's text runs to its NUL, or fills the field when it holds none.
std::string_view field_text(std::span<const char> f) {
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

// The fields a key is formed from.
struct key_fields {
  std::span<const char> bid;
  std::span<const char> from;
  unsigned hour, min, sec, hund;
};

search_key key_from(const key_fields &r) {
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
  append_number(u, r.hour);
  append_number(u, r.min);
  append_number(u, r.sec);
  append_number(u, r.hund);
  std::string_view from = field_text(r.from);
  append(u, from.substr(0, from.find('\n')));
  return u;
}

unsigned byte_at(std::span<const char, record_size> record, std::size_t at) {
  return static_cast<unsigned char>(record[at]);
}

} // namespace

search_key derive_key(const msgrecord &r) {
  return key_from({r.bid, r.from, r.ti_hour, r.ti_min, r.ti_sec, r.ti_hund});
}

search_key derive_key(std::span<const char, record_size> record) {
  return key_from({record.subspan(off::bid, std::tuple_size_v<decltype(msgrecord::bid)>),
                   record.subspan(off::from, std::tuple_size_v<decltype(msgrecord::from)>),
                   byte_at(record, off::ti_hour), byte_at(record, off::ti_min),
                   byte_at(record, off::ti_sec), byte_at(record, off::ti_hund)});
}

} // namespace bidclean
