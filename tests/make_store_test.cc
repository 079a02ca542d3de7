// The store generator run as a user would: it refuses bad numbers and a
// directory that holds a station, replaces one only when told, and never
// leaves half a station behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

#ifndef BIDCLEAN_MAKE_STORE
#error "BIDCLEAN_MAKE_STORE must be defined"
#endif

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

// Runs the generator with dir as its working directory, which is why the tests can pass "." or
// "station" and then look for the files under dir. Without a memory_limit no limit is asked for;
// only the out-of-memory test sets one.
run_result make_store(const fs::path &dir, std::vector<std::string> args,
                      std::optional<std::uint64_t> memory_limit = {}) {
  testing::run_options opt;
  opt.args = std::move(args);
  opt.memory_limit = memory_limit;
  return testing::run_program(BIDCLEAN_MAKE_STORE, dir, opt);
}

// The names are sorted because directory_iterator gives them in no set order, and the tests
// compare the result with a literal list. The sort goes by byte value, so capitals come first:
// "ZELKO.BID" before "nebrika.dms". A link is listed under its own name.
std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the last byte of each word: one that is neither space nor line feed and has a space or
// the end of the text after it. "K1 K2 " gives 2, and so does "K1 K2". A word with a line feed
// right behind it is not counted, "K1\nK2" giving 1, so a count equal to M also says that the list
// puts a space before its line feeds.
std::size_t words(const std::string &list) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    n += list[i] != ' ' && list[i] != '\n' && (i + 1 == list.size() || list[i + 1] == ' ');
  return n;
}

TEST(MakeStore, BadArgumentsAreUsageErrorsThatWriteNothing) {
  // The upper bound is 2^56 - 1. At 128 bytes a record that makes 2^63 - 128 bytes, still within a
  // signed 64-bit offset, while 2^56 records would need 2^63, one too many.
  const std::string records_range = "N must be a whole number from 0 to 72057594037927935, not ";
  const struct {
    std::vector<std::string> args;
    // Looked for anywhere in the error output, so a row may give just the start of the message it
    // expects.
    std::string message;
  } cases[] = {
      {{}, "usage: make_store [--force] DIR N M [SEED]\n"},
      {{".", "5"}, "usage: make_store"},
      {{".", "5", "7", "1", "2"}, "usage: make_store"},
      {{".", "abc", "7"}, records_range + "'abc'"},
      {{".", "-5", "7"}, records_range + "'-5'"},
      {{".", "+5", "7"}, records_range + "'+5'"},
      {{".", " 5", "7"}, records_range + "' 5'"},
      {{".", "", "7"}, records_range + "''"},
      {{".", "0x10", "7"}, records_range + "'0x10'"},
      // One past the records whose bytes a file offset can hold.
      {{".", "72057594037927936", "7"}, records_range + "'72057594037927936'"},
      {{".", "5", "7x"}, "M must be a whole number from 0 to 18446744073709551615, not '7x'"},
      {{".", "5", "18446744073709551616"}, "M must be a whole number"},
      {{".", "5", "7", "1.5"}, "SEED must be a whole number from 0 to 18446744073709551615"},
      {{".", "5", "7", "99999999999999999999"}, "SEED must be a whole number"},
      {{".", "5", "7", "18446744073709551616"}, "SEED must be a whole number"},
      {{"--frobnicate", ".", "5", "7"}, "make_store: unknown option --frobnicate\n"},
  };
  for (const auto &c : cases) {
    temp_dir d;
    // The brackets keep empty arguments and leading spaces visible in a failure: the row with " 5"
    // shows as [.][ 5][7].
    std::string shown;
    for (const std::string &a : c.args)
      shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    run_result r = make_store(d.path, c.args);
    // Status 2 is kept for wrong usage; a well-formed command that cannot be carried out ends with
    // 1, as the tests further down expect.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(entries(d.path).empty());
  }
}

TEST(MakeStore, HelpExplainsTheArguments) {
  temp_dir d;
  run_result r = make_store(d.path, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *part : {"usage: make_store [--force] DIR N M [SEED]", "N records", "M BIDs",
                           "SEED", "--force", "Exit status"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  EXPECT_TRUE(entries(d.path).empty());
}

TEST(MakeStore, WritesNRecordsAndMBidsTheSameForTheSameSeed) {
  temp_dir a;
  temp_dir b;
  temp_dir c;
  ASSERT_EQ(make_store(a.path, {".", "40", "50", "7"}).status, 0);
  ASSERT_EQ(make_store(b.path, {".", "40", "50", "7"}).status, 0);
  ASSERT_EQ(make_store(c.path, {".", "40", "50", "8"}).status, 0);
  // The exact list also shows that no temporary or other extra file stays behind.
  EXPECT_EQ(entries(a.path), (std::vector<std::string>{"ZELKO.BID", "nebrika.dms"}));
  EXPECT_EQ(read_file(a / "nebrika.dms").size(), 40u * 128);
  EXPECT_EQ(words(read_file(a / "ZELKO.BID")), 50u);
  EXPECT_EQ(read_file(a / "nebrika.dms"), read_file(b / "nebrika.dms"));
  EXPECT_EQ(read_file(a / "ZELKO.BID"), read_file(b / "ZELKO.BID"));
  EXPECT_NE(read_file(a / "ZELKO.BID"), read_file(c / "ZELKO.BID"));
  // The largest seed there is, and the largest but one, each a store of its own.
  temp_dir e;
  temp_dir f;
  ASSERT_EQ(make_store(e.path, {".", "40", "50", "18446744073709551615"}).status, 0);
  ASSERT_EQ(make_store(f.path, {".", "40", "50", "18446744073709551614"}).status, 0);
  EXPECT_EQ(read_file(e / "nebrika.dms").size(), 40u * 128);
  EXPECT_EQ(words(read_file(e / "ZELKO.BID")), 50u);
  // The two seeds are 2^64 - 1 and 2^64 - 2. Clamped to a smaller maximum or passed through a
  // double, both would become the same number and give the same list.
  EXPECT_NE(read_file(e / "ZELKO.BID"), read_file(f / "ZELKO.BID"));
}

// Either file, under any name bidclean would take for it, or a link of that
// name, makes the directory a station's, which is left exactly as it was.
TEST(MakeStore, RefusesADirectoryHoldingAStationUnlessForced) {
  const struct {
    const char *name;
    bool link;
  } cases[] = {{"nebrika.dms", false}, {"ZELKO.BID", false}, {"zelko.bid", false},
               {"NEBRIKA.DMS", false}, {"ZELKO.BID", true},  {"nebrika.dms", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.link ? " (a link)" : ""));
    temp_dir d;
    fs::create_directory(d / "station");
    fs::create_directory(d / "elsewhere");
    write_file(d / "elsewhere" / "data", "the station's own bytes");
    if (c.link)
      fs::create_symlink(d / "elsewhere" / "data", d / "station" / c.name);
    else
      write_file(d / "station" / c.name, "the station's own bytes");

    run_result r = make_store(d.path, {"station", "3", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("station already holds ") + c.name), std::string::npos)
        << r.err;
    // The refused run must not have added the other file of the pair either.
    EXPECT_EQ(entries(d / "station"), std::vector<std::string>{c.name});
    // Reading goes through a link, so in the link cases this checks the target's bytes as well.
    EXPECT_EQ(read_file(d / "station" / c.name), "the station's own bytes");

    r = make_store(d.path, {"--force", "station", "3", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "station" / "nebrika.dms").size(), 3u * 128);
    EXPECT_EQ(words(read_file(d / "station" / "ZELKO.BID")), 3u);
    // Forced, the entries are replaced and a link's target is left alone.
    EXPECT_FALSE(fs::is_symlink(d / "station" / "ZELKO.BID"));
    // The size and word checks above follow links and would also pass had the new data been
    // written through one; is_symlink looks at the entry itself.
    EXPECT_FALSE(fs::is_symlink(d / "station" / "nebrika.dms"));
    EXPECT_EQ(read_file(d / "elsewhere" / "data"), "the station's own bytes");
  }
}

TEST(MakeStore, AMissingDirectoryIsAFailure) {
  temp_dir d;
  run_result r = make_store(d.path, {"no-such-dir", "3", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "make_store: no-such-dir: No such file or directory\n");
}

// Out of memory it says so and removes the files it had begun, instead of
// aborting and leaving half a station.
TEST(MakeStore, OutOfMemoryEndsCleanly) {
  if (testing::address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  temp_dir d;
  // The limit is 64 MiB. At even one byte each, 100000000000 BIDs come to about 93 GiB, whereas
  // 1000 records are just 128000 bytes, so it is M that exhausts the memory.
  run_result r = make_store(d.path, {".", "1000", "100000000000"}, std::uint64_t{64} << 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "make_store: out of memory; nothing was written (try a smaller N or M)\n");
  EXPECT_TRUE(entries(d.path).empty());
}

} // namespace
} // namespace bidclean
