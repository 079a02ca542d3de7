/*
 * Checks decode_record and encode_record against bytes laid out by hand. One test stores a
 * different value at each offset and looks for it in the decoded fields; the other sets the high
 * bits, which tells signed fields from unsigned ones, then encodes the result back to the same
 * bytes.
 */
#include "msgstore/msgrecord.h"

#include <gtest/gtest.h>

#include <string>

namespace bidclean {
namespace {

// Each field gets a distinct byte pattern at its stored offset; decoding must
// find it there whatever the host's struct layout or byte order.
TEST(Msgrecord, DecodesEveryFieldFromItsOffset) {
  std::array<char, record_size> b{};
  for (std::size_t i = 0; i < record_size; ++i)
    b[i] = static_cast<char>(i);
  msgrecord r = decode_record(b);
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.status, 1);
  // The lowest byte is stored first: offsets 2 to 5 hold 02 03 04 05, which reads as 0x05040302.
  EXPECT_EQ(r.number, 0x05040302);
  EXPECT_EQ(r.da_year, 0x0706);
  EXPECT_EQ(r.da_day, 8);
  EXPECT_EQ(r.da_mon, 9);
  EXPECT_EQ(r.ti_min, 10);
  EXPECT_EQ(r.ti_hour, 11);
  EXPECT_EQ(r.ti_hund, 12);
  EXPECT_EQ(r.ti_sec, 13);
  EXPECT_EQ(r.to[0], 14);
  EXPECT_EQ(r.route[0], 21);
  EXPECT_EQ(r.from[0], 28);
  EXPECT_EQ(r.from[6], 34);
  EXPECT_EQ(r.title[0], 35);
  EXPECT_EQ(r.frombbs, 96);
  EXPECT_EQ(r.startbbs[0], 97);
  EXPECT_EQ(r.bid[0], 104);
  EXPECT_EQ(r.bid[12], 116);
  EXPECT_EQ(r.rcvbbs[0], 117);
  EXPECT_EQ(r.free[3], 127);
}

TEST(Msgrecord, SignedAndUnsignedFieldsAndRoundTrip) {
  std::array<char, record_size> b{};
  b.fill(static_cast<char>(0xff));
  msgrecord r = decode_record(b);
  EXPECT_EQ(r.number, -1);
  EXPECT_EQ(r.da_year, -1);
  EXPECT_EQ(r.ti_hour, 255);
  EXPECT_EQ(r.ti_sec, 255);
  EXPECT_EQ(encode_record(r), b);

  // The sum wraps at 256, so this pattern mixes bytes below and above 0x80 in one record.
  for (std::size_t i = 0; i < record_size; ++i)
    b[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(encode_record(decode_record(b)), b);
}

} // namespace
} // namespace bidclean
