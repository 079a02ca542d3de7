#include "msgstore/search_key.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>

#include "keys/key_hash.h"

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

// Whether the upper-cased bid marks an unproto message.
bool holds_unproto(const search_key &k) {
  constexpr std::string_view mark = "UNPROTO_MSG";
  for (std::size_t at = 0; at + mark.size() <= k.size; ++at)
    if (std::memcmp(k.text.data() + at, mark.data(), mark.size()) == 0)
      return true;
  return false;
}

// The fields an unproto key is formed from.
struct unproto_fields {
  std::span<const char> from;
  unsigned hour, min, sec, hund;
};

search_key unproto_key(const unproto_fields &r) {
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

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// How many bytes of the word come before its first NUL: 8 when none does.
std::size_t bytes_before_nul(std::uint64_t w) {
  // Exact at the first NUL; bytes after it may be marked wrongly.
  std::uint64_t nuls = (w - ones) & ~w & highs;
  return nuls == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(nuls)) / 8;
}

// Each byte a-z of the word made A-Z, eight at a time.
std::uint64_t upper_cased(std::uint64_t w) {
  std::uint64_t low7 = w & ~highs;
  std::uint64_t from_a = low7 + ones * (0x80 - 'a'); // high bit set from 'a' on
  std::uint64_t past_z = low7 + ones * (0x80 - 'z' - 1);
  std::uint64_t lower = from_a & ~past_z & ~w & highs;
  return w ^ (lower >> 2); // 0x80 >> 2 is the case bit
}

} // namespace

search_key derive_key(const msgrecord &r) {
  search_key k;
  append(k, field_text(r.bid));
  for (std::size_t i = 0; i < k.size; ++i)
    if (k.text[i] >= 'a' && k.text[i] <= 'z')
      k.text[i] = static_cast<char>(k.text[i] - 'a' + 'A');
  if (!holds_unproto(k))
    return k;
  return unproto_key({r.from, r.ti_hour, r.ti_min, r.ti_sec, r.ti_hund});
}

search_key derive_key(std::span<const char, record_size> record) {
  // The bid read as two words, upper-cased whole and cut at its NUL.
  static_assert(std::tuple_size_v<decltype(msgrecord::bid)> == 13);
  const char *bid = record.data() + off::bid;
  std::uint64_t head = upper_cased(load_word(bid, 8));
  std::uint64_t tail = upper_cased(load_word(bid + 8, 5));
  search_key k;
  k.size = bytes_before_nul(head);
  if (k.size == 8)
    k.size += bytes_before_nul(tail); // at most 5: the word's top bytes are 0
  for (std::size_t i = 0; i < 8; ++i)
    k.text[i] = static_cast<char>(head >> (8 * i) & 0xff);
  for (std::size_t i = 0; i < 5; ++i)
    k.text[8 + i] = static_cast<char>(tail >> (8 * i) & 0xff);
  if (!holds_unproto(k))
    return k;
  return unproto_key({record.subspan(off::from, std::tuple_size_v<decltype(msgrecord::from)>),
                      byte_at(record, off::ti_hour), byte_at(record, off::ti_min),
                      byte_at(record, off::ti_sec), byte_at(record, off::ti_hund)});
}

} // namespace bidclean
