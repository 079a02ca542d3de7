/*
 * Checks the search key derived from a message record: the bid with a-z raised to upper case or,
 * where the bid contains the unproto mark in any case, U_ followed by four numbers and the sender.
 * The key can come from the raw bytes or from the decoded record, and both paths must agree. A
 * table pins exact keys, full fields expose overruns, and random records compare the two paths
 * with no expected key written down.
 */
#include "msgstore/search_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/test_support.h"

namespace bidclean {
namespace {

using namespace std::string_literals;

// The key read straight from the bytes, checked against the key of the
// decoded record.
search_key key_of(const testing::record_fields &f) {
  std::string bytes = testing::make_record(f);
  // The span takes record_size bytes on trust, so make_record must return at least that many.
  std::span<const char, record_size> record(bytes.data(), record_size);
  search_key k = derive_key(record);
  search_key decoded = derive_key(decode_record(record));
  // EXPECT, because the bare return inside ASSERT does not compile in a function that returns a
  // value.
  EXPECT_EQ(k.view(), decoded.view());
  EXPECT_EQ(k.unproto, decoded.unproto);
  return k;
}

struct key_case {
  const char *name;
  testing::record_fields fields;
  std::string key;
  bool unproto = false;
};

TEST(SearchKey, Table) {
  // The numbers are joined without padding or separators: 9, 5, 30, 7 gives 95307. Different times
  // can therefore share a key, as 1, 23 and 12, 3 do below.
  const key_case cases[] = {
      {"ordinary bid upper-cased", {"12345a", "X"}, "12345A"},
      {"only a-z change", {"ab\xe4z{~09", ""}, "AB\xe4Z{~09"},
      {"unproto example", {"unproto_msg", "AB1CDE", 9, 5, 30, 7}, "U_95307AB1CDE", true},
      {"unproto in any case, inside a longer bid",
       {"xUnproto_Msgy", "K", 1, 2, 3, 4},
       "U_1234K",
       true},
      {"zeros are not padded", {"UNPROTO_MSG", "X"}, "U_0000X", true},
      {"three-digit numbers", {"UNPROTO_MSG", "Z", 255, 100, 200, 199}, "U_255100200199Z", true},
      {"sender keeps its case", {"UNPROTO_MSG", "ab1cde", 1, 2, 3, 4}, "U_1234ab1cde", true},
      {"hour 1 minute 23", {"UNPROTO_MSG", "S", 1, 23, 4, 5}, "U_12345S", true},
      {"hour 12 minute 3", {"UNPROTO_MSG", "S", 12, 3, 4, 5}, "U_12345S", true},
      {"empty bid", {"", "X"}, ""},
      {"line feed stays in an ordinary key", {"AB\ncd", ""}, "AB\nCD"},
      {"unproto key cut at a line feed in the sender",
       {"UNPROTO_MSG", "AB\nCD", 1, 2, 3, 4},
       "U_1234AB",
       true},
      {"an ordinary bid that looks like an unproto key", {"U_1234K", "K", 1, 2, 3, 4}, "U_1234K"},
      {"bid filling all 13 bytes", {"abcdefghijklm", ""}, "ABCDEFGHIJKLM"},
      {"sender filling all 7 bytes", {"UNPROTO_MSG", "abcdefg", 1, 2, 3, 4}, "U_1234abcdefg", true},
      {"UNPROTO_MS is not enough", {"UNPROTO_MS", ""}, "UNPROTO_MS"},
  };
  for (const key_case &c : cases) {
    search_key k = key_of(c.fields);
    EXPECT_EQ(k.view(), c.key) << c.name;
    EXPECT_EQ(k.unproto, c.unproto) << c.name;
  }
}

// Fields without a NUL must not reach into the fields behind them.
TEST(SearchKey, FullFieldsStopAtTheirWidth) {
  std::string bytes = testing::make_record({"ABCDEFGHIJKLM", "UVWXYZQ"});
  std::fill(bytes.begin() + 117, bytes.end(), 'R');       // rcvbbs and free
  std::fill(bytes.begin() + 35, bytes.begin() + 96, 'T'); // title
  std::span<const char, record_size> record(bytes.data(), record_size);
  msgrecord r = decode_record(record);
  EXPECT_EQ(derive_key(r).view(), "ABCDEFGHIJKLM");
  EXPECT_EQ(derive_key(record).view(), "ABCDEFGHIJKLM");
  // Eleven letters and a NUL, then a stray x in the last byte, which must not count as part of the
  // bid. The sender fills its 7 bytes, so only its width ends it.
  std::copy_n("UNPROTO_MSG\0", 12, r.bid.begin());
  r.bid[12] = 'x';
  EXPECT_EQ(derive_key(r).view(), "U_0000UVWXYZQ");
  std::copy_n("UNPROTO_MSG\0x", 13, bytes.begin() + msgrecord_offset::bid);
  EXPECT_EQ(derive_key(record).view(), "U_0000UVWXYZQ");
}

// The bid is read eight bytes at a time: bids of every length, with bytes on
// both sides of a-z and the unproto mark at every place it fits, read the
// same from the bytes as from the decoded record.
TEST(SearchKey, BytesAndDecodedRecordAgreeOnRandomBids) {
  std::mt19937 rng(20261220);
  // 0xe1 is 'a' with the top bit set, which a case change on several bytes at once could mistake
  // for a letter. The NUL lets bids end at varying lengths.
  const std::string bytes_drawn = "az`{@[AZ\xe1\x80\xff\n _UNPROTOMSGunprotomsg09"s + '\0';
  std::uniform_int_distribution<std::size_t> pick(0, bytes_drawn.size() - 1);
  for (int trial = 0; trial < 20000; ++trial) {
    std::string bid(13, ' ');
    for (char &c : bid)
      c = bytes_drawn[pick(rng)];
    // The 11-letter mark fits a 13-byte bid at offsets 0, 1 and 2, and replacing 11 bytes with 11
    // keeps the length.
    if (trial % 3 == 0)
      bid.replace(rng() % 3, 11, trial % 2 == 0 ? "UNPROTO_MSG" : "unProto_msG");
    std::string from(7, ' ');
    for (char &c : from)
      c = bytes_drawn[pick(rng)];
    auto time = [&] { return static_cast<unsigned>(rng() % 256); };
    std::string bytes = testing::make_record({bid, from, time(), time(), time(), time()});
    std::span<const char, record_size> record(bytes.data(), record_size);
    search_key read = derive_key(record);
    search_key decoded = derive_key(decode_record(record));
    ASSERT_EQ(read.view(), decoded.view()) << "trial " << trial;
    ASSERT_EQ(read.unproto, decoded.unproto) << "trial " << trial;
  }
}

} // namespace
} // namespace bidclean
