/*
 * Converts between 128 stored bytes and a msgrecord, field by field at the offsets in
 * msgrecord_offset. Integers are built and split by shifts, low byte first, while character fields
 * are copied whole, including whatever follows a NUL. decode_record and encode_record must name
 * the same fields with the same offsets, or a record no longer survives the round trip.
 */
#include "msgstore/msgrecord.h"

#include <algorithm>
#include <type_traits>

namespace bidclean {

namespace {

namespace off = msgrecord_offset;

// Each byte passes through unsigned char, since a negative char would otherwise set all the higher
// bits of v. The last cast restores the sign: for an int16, bytes fe ff make 0xfffe, which becomes
// -2.
template <typename T> T load_le(std::span<const char, record_size> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return static_cast<T>(v);
}

// The inverse of load_le: an int16 of -2 becomes 0xfffe and is written as fe ff.
template <typename T> void store_le(std::array<char, record_size> &b, std::size_t at, T value) {
  auto v = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// N comes from the array's type, so the width declared in msgrecord sets how much is copied. No
// terminator is added: a field filled to its end has no NUL.
template <std::size_t N>
void load_chars(std::span<const char, record_size> b, std::size_t at, std::array<char, N> &f) {
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, f.begin());
}

template <std::size_t N>
void store_chars(std::array<char, record_size> &b, std::size_t at, const std::array<char, N> &f) {
  std::copy_n(f.begin(), N, b.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace

// The span's fixed extent carries the length, so the caller must already have a whole record.
msgrecord decode_record(std::span<const char, record_size> b) {
  msgrecord r;
  r.type = load_le<std::int8_t>(b, off::type);
  r.status = load_le<std::int8_t>(b, off::status);
  r.number = load_le<std::int32_t>(b, off::number);
  r.da_year = load_le<std::int16_t>(b, off::da_year);
  r.da_day = load_le<std::int8_t>(b, off::da_day);
  r.da_mon = load_le<std::int8_t>(b, off::da_mon);
  r.ti_min = load_le<std::uint8_t>(b, off::ti_min);
  r.ti_hour = load_le<std::uint8_t>(b, off::ti_hour);
  r.ti_hund = load_le<std::uint8_t>(b, off::ti_hund);
  r.ti_sec = load_le<std::uint8_t>(b, off::ti_sec);
  load_chars(b, off::to, r.to);
  load_chars(b, off::route, r.route);
  load_chars(b, off::from, r.from);
  load_chars(b, off::title, r.title);
  r.frombbs = load_le<std::int8_t>(b, off::frombbs);
  load_chars(b, off::startbbs, r.startbbs);
  load_chars(b, off::bid, r.bid);
  load_chars(b, off::rcvbbs, r.rcvbbs);
  load_chars(b, off::free, r.free);
  return r;
}

std::array<char, record_size> encode_record(const msgrecord &r) {
  // The field widths add up to 128, so each of these zeros is overwritten below.
  std::array<char, record_size> b{};
  store_le(b, off::type, r.type);
  store_le(b, off::status, r.status);
  store_le(b, off::number, r.number);
  store_le(b, off::da_year, r.da_year);
  store_le(b, off::da_day, r.da_day);
  store_le(b, off::da_mon, r.da_mon);
  store_le(b, off::ti_min, r.ti_min);
  store_le(b, off::ti_hour, r.ti_hour);
  store_le(b, off::ti_hund, r.ti_hund);
  store_le(b, off::ti_sec, r.ti_sec);
  store_chars(b, off::to, r.to);
  store_chars(b, off::route, r.route);
  store_chars(b, off::from, r.from);
  store_chars(b, off::title, r.title);
  store_le(b, off::frombbs, r.frombbs);
  store_chars(b, off::startbbs, r.startbbs);
  store_chars(b, off::bid, r.bid);
  store_chars(b, off::rcvbbs, r.rcvbbs);
  store_chars(b, off::free, r.free);
  return b;
}

} // namespace bidclean
