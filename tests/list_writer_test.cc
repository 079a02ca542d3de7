#include "bidlist/list_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <string>
#include <string_view>
#include <vector>

namespace bidclean {
namespace {

std::vector<std::size_t> line_lengths(const std::string &bytes) {
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1)
    lengths.push_back(lf - start);
  lengths.push_back(bytes.size() - start);
  return lengths;
}

struct line_case {
  std::size_t key_size;
  std::size_t first_line; // bytes of keys and spaces
  std::size_t later_lines;
};

TEST(ListWriter, LineLengthsForKeysOfOneSize) {
  const line_case cases[] = {{12, 221, 234}, {6, 245, 252}, {5, 252, 258}, {4, 265, 270}};
  for (const line_case &c : cases) {
    list_writer w;
    for (int i = 0; i < 200; ++i)
      write_key(w, std::string(c.key_size, 'K'));
    std::vector<std::size_t> lines = line_lengths(w.bytes);
    ASSERT_GE(lines.size(), 3u) << c.key_size;
    EXPECT_EQ(lines[0], c.first_line) << c.key_size;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
      EXPECT_EQ(lines[i], c.later_lines) << c.key_size << " line " << i;
  }
}

TEST(ListWriter, NoLineOver252ForKeysOf6To29) {
  for (std::size_t size = 6; size <= 29; ++size) {
    list_writer w;
    for (int i = 0; i < 100; ++i)
      write_key(w, std::string(size, 'K'));
    for (std::size_t len : line_lengths(w.bytes))
      EXPECT_LE(len, 252u) << size;
  }
}

TEST(ListWriter, BreakComesBeforeTheKeyAndEmptyKeysAddNothing) {
  list_writer w;
  write_key(w, std::string(214, 'A'));
  write_key(w, "");
  EXPECT_EQ(w.bytes, std::string(214, 'A') + "  ");
  write_key(w, "B"); // reaches 215: a line feed in front, and the count restarts
  EXPECT_EQ(w.bytes, std::string(214, 'A') + "  \nB ");
  EXPECT_EQ(w.char_count, 0);
  write_key(w, "CD");
  EXPECT_EQ(w.char_count, 2);
  EXPECT_EQ(w.bytes.back(), ' ');
}

// The new list holds the flagged keys once for every record that has them,
// in store order.
TEST(ListWriter, NewListIsTheFlaggedKeysInStoreOrder) {
  key_table t;
  const std::string_view keys[] = {"B2", "A1", "", "B2", "C3", "A1"};
  add_keys(t, keys);
  ASSERT_EQ(distinct_count(t), 4u); // B2, A1, the empty key, C3
  EXPECT_EQ(new_list_bytes(t, {1, 1, 1, 0}).view(), "B2 A1  B2 A1 ");
  EXPECT_EQ(new_list_bytes(t, {0, 1, 0, 1}).view(), "A1 C3 A1 ");
  EXPECT_EQ(new_list_bytes(t, {0, 0, 0, 0}).view(), "");
}

// Written side by side, the keys come out as write_key writes them one after
// another: the slices' first line feeds and counts carry over between them,
// skipped and empty keys change nothing, and keys of 253 bytes and more are
// written whole.
//
// Keys of one size keep the same place in their lines from slice to slice,
// so a slice's line feeds depend on the slices before it all the way; slices
// of empty keys, or of keys fewer than a line, have none of their own. More
// keys than longest_slice are cut into several slices even for one thread.
TEST(ListWriter, KeysWrittenByThreadsAsWrittenInTurn) {
  std::vector<std::string> mixed;
  std::vector<std::string> one_size;
  std::vector<std::string> empty_stretches;
  for (std::size_t i = 0; i < 2 * longest_slice + longest_slice / 2; ++i) {
    mixed.push_back(i % 97 == 0    ? std::string()
                    : i % 611 == 7 ? std::string(253 + i % 5, 'z')
                                   : std::string(1 + i * 7 % 40, 'a' + i % 26));
    one_size.push_back(std::string(12, 'a' + i % 26));
    empty_stretches.push_back(i / 7000 % 2 == 0 ? std::string() : std::string(1 + i % 9, 'e'));
  }
  auto wanted = [](std::size_t i) { return i % 5 != 3; };
  for (const std::vector<std::string> *keys : {&mixed, &one_size, &empty_stretches}) {
    list_writer w;
    for (std::size_t i = 0; i < keys->size(); ++i)
      if (wanted(i))
        write_key(w, (*keys)[i]);
    for (std::size_t threads : {1, 2, 3, 7, 64}) {
      written_keys got = write_keys(
          keys->size(),
          [&](std::size_t i, std::string_view &key) {
            key = (*keys)[i];
            return wanted(i);
          },
          threads);
      EXPECT_EQ(got.view(), w.bytes) << threads << " threads, keys like " << (*keys)[1];
    }
  }
  written_keys none = write_keys(
      0, [](std::size_t, std::string_view &) { return true; }, 4);
  EXPECT_TRUE(none.view().empty());
}

// Handed on in parcels, the list comes out whole and in order, whatever the
// parcel size (smaller than one slice, a few slices, all of it); a put that fails
// ends the streaming, and nothing is handed on after it.
TEST(ListWriter, KeysStreamedInPiecesAsWrittenInTurn) {
  std::vector<std::string> keys;
  // Slices of at most longest_slice keys: several even for one thread.
  for (std::size_t i = 0; i < 4 * longest_slice + longest_slice / 4; ++i)
    keys.push_back(i % 89 == 0 ? std::string() : std::string(1 + i * 5 % 23, 'a' + i % 26));
  auto key_of = [&](std::size_t i, std::string_view &key) {
    key = keys[i];
    return i % 4 != 1;
  };
  list_writer w;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (std::string_view key; key_of(i, key))
      write_key(w, key);
  for (std::size_t threads : {1, 3, 8}) {
    key_layout l = lay_out_keys(keys.size(), key_of, threads);
    ASSERT_EQ(l.size(), w.bytes.size());
    for (std::size_t parcel_bytes : {1, 5000, 40000, 1000000}) {
      std::string got;
      std::size_t parcels = 0;
      bool whole =
          stream_keys(l, key_of, threads, parcel_bytes, [&](std::string_view b, std::size_t at) {
            EXPECT_EQ(at, got.size()) << "parcels in order, none left out";
            got.append(b);
            ++parcels;
            return true;
          });
      EXPECT_TRUE(whole);
      EXPECT_EQ(got, w.bytes) << threads << " threads, parcels of " << parcel_bytes;
      EXPECT_EQ(parcels > 1, parcel_bytes < w.bytes.size()) << parcel_bytes;
    }
    std::size_t puts = 0;
    EXPECT_FALSE(stream_keys(l, key_of, threads, 5000,
                             [&](std::string_view, std::size_t) { return ++puts < 2; }));
    EXPECT_EQ(puts, 2u) << threads << " threads";
  }
}

// A put that fails on a helper thread: its errno reaches the caller, whose
// own errno says nothing of it.
TEST(ListWriter, AFailedPutsErrnoReachesTheCaller) {
  std::vector<std::string> keys(200000, "K1234567");
  auto key_of = [&](std::size_t i, std::string_view &key) {
    key = keys[i];
    return true;
  };
  key_layout l = lay_out_keys(keys.size(), key_of, 8);
  const std::thread::id caller = std::this_thread::get_id();
  int off_caller = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::atomic<bool> failed_elsewhere{false};
    errno = 0;
    bool whole = stream_keys(l, key_of, 8, 10000, [&](std::string_view, std::size_t) {
      if (std::this_thread::get_id() == caller)
        return true;
      failed_elsewhere = true;
      errno = EDQUOT;
      return false;
    });
    int err = errno;
    if (!failed_elsewhere)
      continue;
    ++off_caller;
    EXPECT_FALSE(whole);
    EXPECT_EQ(err, EDQUOT) << "attempt " << attempt;
  }
  if (off_caller == 0)
    GTEST_SKIP() << "no parcel was handed on by a helper thread";
}

} // namespace
} // namespace bidclean
