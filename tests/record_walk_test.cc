#include "msgstore/record_walk.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "bidlist/lookup.h"
#include "keys/key_hash.h"
#include "keys/key_table.h"
#include "msgstore/msgrecord.h"

#include "support/reference_lookup.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

using testing::make_store;
using testing::temp_dir;
using testing::write_file;

std::vector<std::string> keys_in_order(const key_table &t) {
  std::vector<std::string> out;
  for (std::uint32_t i : t.order)
    out.emplace_back(key_at(t, i));
  return out;
}

// The walk counts the unproto records and leaves the index for a caller that
// looks keys up afterwards.
TEST(RecordWalk, CountsUnprotoRecordsAndKeepsTheIndex) {
  temp_dir d;
  write_file(d / "s", make_store({{"unproto_msg", "AB1CDE", 9, 5, 30, 7},
                                  {"U_95307AB1CDE", "X"},
                                  {"abc", "X"},
                                  {"xUNPROTO_MSG", "Q", 1, 2, 3, 4},
                                  {"unproto_ms", "X"}}));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  key_table t;
  walk_result w = walk_records(mf, t);
  ASSERT_EQ(w.status, walk_status::ok);
  EXPECT_EQ(w.unproto, 2);
  EXPECT_EQ(distinct_count(t), 4u); // the look-alike ordinary BID shares the first key
  const std::string_view asked[] = {"U_95307AB1CDE", "ABC", "abc", "U_1234Q", "UNPROTO_MS"};
  std::int64_t found[std::size(asked)]{};
  find_stored_keys(t, asked, found);
  EXPECT_EQ(found[0], 0);
  EXPECT_EQ(found[1], 1);
  EXPECT_EQ(found[2], -1);
  EXPECT_EQ(found[3], 2);
  EXPECT_EQ(found[4], 3);
}

TEST(RecordWalk, EveryWholeRecordOnceAndDistinctKeysStoredOnce) {
  temp_dir d;
  std::vector<testing::record_fields> recs;
  recs.reserve(10000);
  for (int i = 0; i < 10000; ++i)
    recs.push_back({"bid" + std::to_string(i % 3000), "X"});
  write_file(d / "s", make_store(recs) + std::string(77, 'z'));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  // One thread, and several filing the keys in parts side by side.
  for (std::size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(measure_message_file(mf, err));
    key_table t;
    walk_result w = walk_records(mf, t, threads);
    EXPECT_EQ(w.status, walk_status::ok);
    EXPECT_EQ(w.ignored_tail, 77);
    ASSERT_EQ(t.order.size(), 10000u);
    EXPECT_EQ(distinct_count(t), 3000u);
    std::vector<std::string> got = keys_in_order(t);
    for (int i = 0; i < 10000; ++i)
      ASSERT_EQ(got[static_cast<std::size_t>(i)], "BID" + std::to_string(i % 3000));

    // The index the walk leaves, joined from the threads' parts, finds each
    // key at its place in the table and none that the store does not hold;
    // the lookup confirms its hits through it.
    std::vector<std::string_view> asked;
    std::string text;
    for (std::uint32_t i = 0; i < distinct_count(t); ++i) {
      asked.push_back(key_at(t, i));
      if (i % 7 == 0)
        text.append(key_at(t, i)).append(i % 3 == 0 ? " " : "\n");
    }
    std::vector<std::uint8_t> want = testing::reference_find(text, asked);
    asked.insert(asked.end(), {"BID3000", "bid1", ""});
    std::vector<std::int64_t> found(asked.size());
    find_stored_keys(t, asked, found);
    for (std::size_t i = 0; i < 3000; ++i)
      ASSERT_EQ(found[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(std::vector<std::int64_t>(found.begin() + 3000, found.end()),
              (std::vector<std::int64_t>{-1, -1, -1}));
    EXPECT_EQ(find_keys(text, t, threads), want);
  }
}

// Threaded, the store is taken in chunks of chunk_records records: a store
// of a chunk and a part of one, with keys repeated across both, comes out
// whole.
TEST(RecordWalk, ThreadedWalkAcrossChunks) {
  temp_dir d;
  const std::size_t n = chunk_records + 1234;
  std::vector<testing::record_fields> recs;
  recs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string bid = "k";
    bid += std::to_string(i * 7919 % 100003);
    recs.emplace_back(std::move(bid), "X");
  }
  write_file(d / "s", make_store(recs) + "tail");
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  key_table one;
  ASSERT_EQ(walk_records(mf, one, 1).status, walk_status::ok);
  key_table many;
  walk_result w = walk_records(mf, many, 5);
  ASSERT_EQ(w.status, walk_status::ok);
  EXPECT_EQ(w.ignored_tail, 4);
  EXPECT_EQ(distinct_count(many), distinct_count(one));
  EXPECT_EQ(distinct_count(many), 100003u);
  EXPECT_EQ(keys_in_order(many), keys_in_order(one));
}

// Keys that all fall into one part of the threaded walk's table, as a sender
// who knew the seed could choose them: 40000 distinct BIDs whose hashes under
// the seed start with three zero bits, a tenth of them stored twice. Whatever
// the threads (4 parts and more), a part then holds at least four times its
// share; the walk
// files the store anew by another seed, and its table is as an ordinary
// seed's. A store of the same size not so chosen keeps its seed.
TEST(RecordWalk, KeysSteeredIntoOnePartAreFiledByAnotherSeed) {
  const hash_seed steered = fixed_seed(22);
  std::vector<std::string> bids;
  for (std::uint64_t i = 0; bids.size() < 40000; ++i) {
    std::string bid = "P";
    bid += std::to_string(i);
    if (hash_key(steered, bid) >> 61 == 0)
      bids.push_back(bid);
  }
  std::vector<testing::record_fields> recs;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < bids.size() + bids.size() / 10; ++i) {
    const std::string &bid = bids[i < bids.size() ? i : (i - bids.size()) * 7];
    recs.emplace_back(bid);
    want.push_back(bid);
  }
  temp_dir d;
  write_file(d / "s", make_store(recs));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  std::string text;
  for (std::size_t i = 0; i < bids.size(); i += 97)
    text.append(bids[i]).append(i % 2 == 0 ? "\n" : " Q1 ");
  std::vector<std::string_view> distinct(bids.begin(), bids.end());
  for (std::size_t threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    key_table t;
    t.seed = steered;
    ASSERT_EQ(walk_records(mf, t, threads).status, walk_status::ok);
    EXPECT_NE(t.seed, steered);
    ASSERT_EQ(keys_in_order(t), want);
    ASSERT_EQ(distinct_count(t), bids.size());
    std::vector<std::int64_t> found(distinct.size());
    find_stored_keys(t, distinct, found);
    for (std::size_t i = 0; i < distinct.size(); ++i)
      ASSERT_EQ(key_at(t, static_cast<std::uint32_t>(found[i])), distinct[i]);
    std::vector<std::string_view> stored;
    for (std::uint32_t i = 0; i < distinct_count(t); ++i)
      stored.push_back(key_at(t, i));
    EXPECT_EQ(find_keys(text, t, threads), testing::reference_find(text, stored));
  }

  for (testing::record_fields &r : recs)
    r.bid[0] = 'Q';
  write_file(d / "s", make_store(recs));
  ASSERT_TRUE(measure_message_file(mf, err));
  key_table t;
  t.seed = steered;
  ASSERT_EQ(walk_records(mf, t, 2).status, walk_status::ok);
  EXPECT_EQ(t.seed, steered);
  EXPECT_EQ(distinct_count(t), bids.size());
}

// Keys that share their whole sum under the seed, not only the bits that
// choose a part: under a seed whose numbers for the words are zero, BIDs of
// one length that differ only in their first word share one hash, whatever
// the seed's numbers for the lengths. Only new numbers for the words part
// them, so the walk's next seed must bring those, or the keys fill one part
// seed after seed and the walk gives up as if no table could hold the store.
TEST(RecordWalk, KeysSharingOneSumAreSpreadByTheNextSeed) {
  hash_seed flat = fixed_seed(22);
  flat.per_word.fill(0);
  std::vector<std::string> bids;
  for (int i = 0; i < 3000; ++i) {
    std::string bid = "P";
    bid += std::to_string(1000000 + i); // the first word: P and seven digits
    bid += "XYZ";
    bids.push_back(bid);
  }
  std::vector<testing::record_fields> recs;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < bids.size() + bids.size() / 10; ++i) {
    const std::string &bid = bids[i < bids.size() ? i : (i - bids.size()) * 7];
    ASSERT_EQ(hash_key(flat, bid), hash_key(flat, bids[0])) << bid;
    recs.emplace_back(bid);
    want.push_back(bid);
  }
  temp_dir d;
  write_file(d / "s", make_store(recs));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  std::vector<std::string_view> distinct(bids.begin(), bids.end());
  // Threaded, so in parts: 8 of them, and 32.
  for (std::size_t threads : {2, 5}) {
    SCOPED_TRACE(threads);
    key_table t;
    t.seed = flat;
    walk_result w;
    ASSERT_NO_THROW(w = walk_records(mf, t, threads));
    ASSERT_EQ(w.status, walk_status::ok);
    EXPECT_NE(t.seed.per_word, flat.per_word);
    ASSERT_EQ(keys_in_order(t), want);
    ASSERT_EQ(distinct_count(t), bids.size());
    std::vector<std::int64_t> found(distinct.size());
    find_stored_keys(t, distinct, found);
    for (std::size_t i = 0; i < distinct.size(); ++i)
      ASSERT_EQ(key_at(t, static_cast<std::uint32_t>(found[i])), distinct[i]);
  }
}

TEST(RecordWalk, StoreThatShrankAfterMeasuringFails) {
  temp_dir d;
  write_file(d / "s", make_store({{"A"}, {"B"}, {"C"}}));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  std::filesystem::resize_file(d / "s", 2 * record_size + 5);
  for (std::size_t threads : {1, 3}) {
    key_table t;
    EXPECT_EQ(walk_records(mf, t, threads).status, walk_status::shrank) << threads;
  }
}

TEST(RecordWalk, RecordsAddedAfterMeasuringAreNotRead) {
  temp_dir d;
  write_file(d / "s", make_store({{"A"}, {"B"}}));
  message_file mf;
  int err = 0;
  ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
  ASSERT_TRUE(measure_message_file(mf, err));
  std::ofstream(d / "s", std::ios::binary | std::ios::app) << make_store({{"C"}});
  key_table t;
  EXPECT_EQ(walk_records(mf, t).status, walk_status::ok);
  EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"A", "B"}));
}

// A store cut at every length within its first few records: the walk reads
// exactly the whole records, reports the rest as its tail, and never fails
// or reads past the end (which the sanitizer build would catch).
TEST(RecordWalk, StoreCutAtEveryLength) {
  temp_dir d;
  const std::string whole = make_store({{"A"}, {"B"}, {"C"}, {"D"}});
  const std::vector<std::string> all{"A", "B", "C", "D"};
  for (std::size_t len = 0; len <= whole.size(); ++len) {
    SCOPED_TRACE(len);
    write_file(d / "s", whole.substr(0, len));
    message_file mf;
    int err = 0;
    ASSERT_EQ(open_message_file((d / "s").string(), mf, err), open_status::ok);
    ASSERT_TRUE(measure_message_file(mf, err));
    for (std::size_t threads : {1, 3}) {
      key_table t;
      walk_result w = walk_records(mf, t, threads);
      ASSERT_EQ(w.status, walk_status::ok) << threads;
      EXPECT_EQ(w.ignored_tail, static_cast<std::int64_t>(len % record_size));
      EXPECT_EQ(keys_in_order(t),
                std::vector<std::string>(
                    all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len / record_size)));
    }
  }
}

TEST(RecordWalk, OnlyOrdinaryFilesOpen) {
  temp_dir d;
  std::filesystem::create_directory(d / "dir");
  std::filesystem::create_symlink(d / "nowhere", d / "dangling");
  message_file mf;
  int err = -1;
  EXPECT_EQ(open_message_file((d / "dir").string(), mf, err), open_status::not_found);
  EXPECT_EQ(err, 0); // opened, but of the wrong kind
  EXPECT_EQ(open_message_file((d / "dangling").string(), mf, err), open_status::not_found);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(open_message_file((d / "missing").string(), mf, err), open_status::not_found);
  EXPECT_EQ(err, ENOENT);
}

} // namespace
} // namespace bidclean
