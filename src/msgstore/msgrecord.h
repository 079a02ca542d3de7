// One record of the message store "nebrika.dms": 128 bytes, no padding,
// integers little-endian. The store is these records back to back, record n
// at byte 128 * n, with no header or trailer.
//
//   off  width  field     type
//     0      1  type      signed char
//     1      1  status    signed char
//     2      4  number    int32
//     6      2  da_year   int16
//     8      1  da_day    signed char
//     9      1  da_mon    signed char
//    10      1  ti_min    uint8   (minute stands before hour)
//    11      1  ti_hour   uint8
//    12      1  ti_hund   uint8   (hundredths stand before second)
//    13      1  ti_sec    uint8
//    14      7  to        chars
//    21      7  route     chars
//    28      7  from      chars, NUL-terminated unless it fills the field
//    35     61  title     chars
//    96      1  frombbs   signed char
//    97      7  startbbs  chars
//   104     13  bid       chars, NUL-terminated unless it fills the field
//   117      7  rcvbbs    chars
//   124      4  free      chars
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bidclean {

inline constexpr std::size_t record_size = 128;

struct msgrecord {
  std::int8_t type = 0;
  std::int8_t status = 0;
  std::int32_t number = 0;
  std::int16_t da_year = 0;
  std::int8_t da_day = 0;
  std::int8_t da_mon = 0;
  std::uint8_t ti_min = 0;
  std::uint8_t ti_hour = 0;
  std::uint8_t ti_hund = 0;
  std::uint8_t ti_sec = 0;
  std::array<char, 7> to{};
  std::array<char, 7> route{};
  std::array<char, 7> from{};
  std::array<char, 61> title{};
  std::int8_t frombbs = 0;
  std::array<char, 7> startbbs{};
  std::array<char, 13> bid{};
  std::array<char, 7> rcvbbs{};
  std::array<char, 4> free{};
};

// Field offsets in the stored record; the last one plus its width must be the
// record size, which the build checks.
namespace msgrecord_offset {
inline constexpr std::size_t type = 0, status = 1, number = 2, da_year = 6, da_day = 8, da_mon = 9,
                             ti_min = 10, ti_hour = 11, ti_hund = 12, ti_sec = 13, to = 14,
                             route = 21, from = 28, title = 35, frombbs = 96, startbbs = 97,
                             bid = 104, rcvbbs = 117, free = 124;
} // namespace msgrecord_offset

static_assert(msgrecord_offset::free + std::tuple_size_v<decltype(msgrecord::free)> == record_size,
              "the fields must fill a 128-byte record exactly");
static_assert(msgrecord_offset::bid + std::tuple_size_v<decltype(msgrecord::bid)> ==
                  msgrecord_offset::rcvbbs,
              "bid is 13 bytes");
static_assert(msgrecord_offset::from + std::tuple_size_v<decltype(msgrecord::from)> ==
                  msgrecord_offset::title,
              "from is 7 bytes");

// Decodes a stored record by offset, independent of the host's layout and
// byte order.
msgrecord decode_record(std::span<const char, record_size> bytes);

// The inverse, for making stores: fixtures, examples and benchmarks.
std::array<char, record_size> encode_record(const msgrecord &r);

} // namespace bidclean
