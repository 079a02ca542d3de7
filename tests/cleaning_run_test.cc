// The built program run end to end in scratch directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "run/cleaning_run.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::banner;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_bidclean;
using testing::summary;
using testing::write_file;

class CleaningRun : public ::testing::Test {
protected:
  testing::temp_dir dir;
  void store(const std::vector<record_fields> &recs) {
    write_file(dir / "nebrika.dms", make_store(recs));
  }
  void list(std::string_view text) { write_file(dir / "ZELKO.BID", text); }
  std::string list_now() { return read_file(dir / "ZELKO.BID"); }
  testing::run_result run(const testing::run_options &opt = {}) {
    return run_bidclean(dir.path, opt);
  }
};

TEST_F(CleaningRun, KeepsTheStoredKeysThatTheListHeldInStoreOrder) {
  store({{"bbb222", "X"},
         {"gone1", "X"},
         {"aaa111", "X"},
         {"unproto_msg", "AB1CDE", 9, 5, 30, 7},
         {"new333", "X"},
         {"bbb222", "X"},
         {"", "X"}});
  const std::string old = "AAA111 BBB222 U_95307AB1CDE OLD999 \nZZZ000 ";
  list(old);
  testing::run_result r = run();
  const std::string want = "BBB222 AAA111 U_95307AB1CDE BBB222  ";
  EXPECT_EQ(r.out, std::string(banner) + summary(static_cast<std::int64_t>(old.size()),
                                                 static_cast<std::int64_t>(want.size())));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_now(), want);
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, MissingFilesAreReportedAndNothingIsWritten) {
  testing::run_result r = run();
  EXPECT_EQ(r.out, std::string(banner) + "\nFile NEBRIKA.DMS not found!\n");
  EXPECT_EQ(r.status, 0);

  store({{"A1"}});
  r = run();
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZELKO.BID not found!\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs::directory_iterator(dir.path)->path().filename(), "nebrika.dms");
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, EmptyStoreStillChecksTheListAndEmptiesIt) {
  write_file(dir / "nebrika.dms", "");
  EXPECT_EQ(run().out, std::string(banner) + "\nFile ZELKO.BID not found!\n\n");
  list("A1 B2 ");
  testing::run_result r = run();
  EXPECT_EQ(r.out, std::string(banner) + summary(6, 0));
  EXPECT_EQ(list_now(), "");
}

// When nothing is found the list becomes empty but stays, so the next run
// does not stop for want of it.
TEST_F(CleaningRun, NoKeyFoundLeavesAnEmptyList) {
  store({{"A1"}, {"B2"}});
  list("C3 ");
  EXPECT_EQ(run().out, std::string(banner) + summary(3, 0));
  EXPECT_EQ(list_now(), "");
  EXPECT_EQ(run().out, std::string(banner) + summary(0, 0));
}

TEST_F(CleaningRun, LeftoverTemporaryFileNeverEntersTheNewList) {
  store({{"A1"}});
  list("A1 ");
  write_file(dir / "ZKBID$$$", "STALE1 STALE2 ");
  EXPECT_EQ(run().out, std::string(banner) + summary(3, 3));
  EXPECT_EQ(list_now(), "A1 ");
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, TemporaryFileThatCannotBeOpenedPrintsE1) {
  store({{"A1"}});
  list("A1 B2 ");
  fs::create_directory(dir / "ZKBID$$$");
  EXPECT_EQ(run().out, std::string(banner) + "\nE1\n\n");
  EXPECT_EQ(list_now(), "A1 B2 ");

  // A link there would have the new list written through it elsewhere and
  // then a link renamed over the list.
  fs::remove(dir / "ZKBID$$$");
  write_file(dir / "elsewhere", "keep");
  fs::create_symlink("elsewhere", dir / "ZKBID$$$");
  EXPECT_EQ(run().out, std::string(banner) + "\nE1\n\n");
  EXPECT_EQ(list_now(), "A1 B2 ");
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
}

TEST_F(CleaningRun, WriteFailureLeavesTheOldListAndNoPartialCopy) {
  std::vector<record_fields> recs;
  std::string old;
  for (int i = 0; i < 500; ++i) {
    recs.push_back({"BID" + std::to_string(i)});
    old += "BID" + std::to_string(i) + " ";
  }
  store(recs);
  list(old);
  testing::run_result r = run({.args = {}, .file_size_limit = 1000});
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZKBID$$$ could not be written!\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_now(), old);
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, TrailingPieceOfARecordIsIgnoredWithAWarning) {
  write_file(dir / "nebrika.dms", make_store({{"A1"}, {"B2"}}) + std::string(57, 'Q'));
  list("A1 B2 QQQ ");
  testing::run_result r = run();
  EXPECT_EQ(r.out, std::string(banner) + summary(10, 6));
  EXPECT_EQ(list_now(), "A1 B2 ");
  EXPECT_NE(r.err.find("nebrika.dms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("57"), std::string::npos) << r.err;
}

TEST_F(CleaningRun, FieldsWithoutNulEndAtTheirWidth) {
  std::string rec = testing::make_record({"ABCDEFGHIJKLM", "X"});
  std::fill(rec.begin() + 117, rec.end(), 'R');
  write_file(dir / "nebrika.dms", rec);
  list("ABCDEFGHIJKLM ");
  EXPECT_EQ(run().out, std::string(banner) + summary(14, 14));
  EXPECT_EQ(list_now(), "ABCDEFGHIJKLM ");
}

// The store is measured before the list is opened and walked after the list
// has been read; cutting it short in between must stop the run.
TEST_F(CleaningRun, StoreCutShortDuringTheRunIsReported) {
  std::vector<record_fields> recs(1000, record_fields{"A1"});
  store(recs);
  // A long list takes a while to read, which leaves time to cut the store.
  const std::string old = "A1 " + std::string(std::size_t{48} << 20, 'x');
  list(old);
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "ZELKO.BID").c_str(), IN_OPEN), 0);

  testing::run_result r;
  std::thread runner([&] { r = run(); });
  pollfd pfd{watch, POLLIN, 0};
  bool opened = ::poll(&pfd, 1, 20000) == 1;
  if (opened)
    fs::resize_file(dir / "nebrika.dms", 100 * 128 + 5);
  runner.join();
  ::close(watch);
  ASSERT_TRUE(opened) << "bidclean never opened the list: " << r.out;
  EXPECT_EQ(r.out, std::string(banner) + "\nFile NEBRIKA.DMS could not be read!\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(list_now() == old);
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, NamesAreMatchedIgnoringCase) {
  write_file(dir / "NEBRIKA.DMS", make_store({{"A1"}, {"B2"}}));
  write_file(dir / "zelko.bid", "A1 ");
  write_file(dir / "zelko.BID", "B2 ");
  testing::run_result r = run();
  EXPECT_EQ(r.out, std::string(banner) + summary(3, 3));
  // "zelko.BID" comes first in byte order; the other is left alone.
  EXPECT_EQ(read_file(dir / "zelko.BID"), "B2 ");
  EXPECT_EQ(read_file(dir / "zelko.bid"), "A1 ");
  EXPECT_FALSE(fs::exists(dir / "ZELKO.BID"));

  // The exact name wins over any other spelling.
  list("A1 B2 ");
  EXPECT_EQ(run().out, std::string(banner) + summary(6, 6));
  EXPECT_EQ(read_file(dir / "zelko.BID"), "B2 ");
}

TEST_F(CleaningRun, DirectoriesAndDanglingLinksCountAsNotFound) {
  fs::create_directory(dir / "nebrika.dms");
  EXPECT_EQ(run().out, std::string(banner) + "\nFile NEBRIKA.DMS not found!\n");
  fs::remove(dir / "nebrika.dms");
  store({{"A1"}});
  fs::create_symlink("nowhere", dir / "ZELKO.BID");
  EXPECT_EQ(run().out, std::string(banner) + "\nFile ZELKO.BID not found!\n\n");
  EXPECT_TRUE(fs::is_symlink(dir / "ZELKO.BID"));
}

TEST_F(CleaningRun, UnreadableListIsReported) {
  store({{"A1"}});
  // The kernel refuses reads at the start of a process's memory file.
  fs::create_symlink("/proc/self/mem", dir / "ZELKO.BID");
  testing::run_result r = run();
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZELKO.BID could not be read!\n");
  EXPECT_TRUE(fs::is_symlink(dir / "ZELKO.BID"));
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

TEST_F(CleaningRun, UnchangedRulesEmptyKeysDuplicatesLineFeedsAndArguments) {
  // A line feed can only end a key that is found, since it ends its line.
  store({{"", "X"}, {"dup1"}, {"dup1"}, {"ab\n"}, {"A\nb"}});
  list("DUP1 AB\nA B\n");
  testing::run_result r = run({.args = {"--help", "-x", "nonsense"}, .file_size_limit = {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_now(), " DUP1 DUP1 AB\n ");
  EXPECT_EQ(r.out, std::string(banner) + summary(12, 15));
}

// Keys of 5 characters make lines longer than 255 bytes; a key across that
// boundary must survive the next run too.
TEST_F(CleaningRun, SecondRunKeepsEveryKeyOfLongLines) {
  std::vector<record_fields> recs;
  std::string old;
  for (int i = 0; i < 300; ++i) {
    std::string key = std::to_string(10000 + i); // five characters
    recs.push_back({key});
    old += key + " ";
  }
  store(recs);
  list(old);
  run();
  std::string first = list_now();
  EXPECT_EQ(first.size(), old.size() + first.size() / 259);
  EXPECT_EQ(run().out, std::string(banner) + summary(static_cast<std::int64_t>(first.size()),
                                                     static_cast<std::int64_t>(first.size())));
  EXPECT_EQ(list_now(), first);
}

TEST_F(CleaningRun, NewListKeepsTheOldPermissionsAndOwner) {
  store({{"A1"}});
  list("A1 B2 ");
  ASSERT_EQ(::chmod((dir / "ZELKO.BID").c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "ZELKO.BID").c_str(), 1234, 5678), 0);
  }
  EXPECT_EQ(run().out, std::string(banner) + summary(6, 3));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ZELKO.BID").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(CleaningRun, ListReachedThroughALinkIsReplacedWhereItLives) {
  testing::temp_dir other;
  write_file(other / "real.bid", "A1 B2 ");
  fs::create_symlink(other / "real.bid", dir / "ZELKO.BID");
  store({{"B2"}});
  EXPECT_EQ(run().out, std::string(banner) + summary(6, 3));
  EXPECT_TRUE(fs::is_symlink(dir / "ZELKO.BID"));
  EXPECT_EQ(read_file(other / "real.bid"), "B2 ");
  EXPECT_FALSE(fs::exists(other / "ZKBID$$$"));
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

// Lists past 2 and 4 GiB are reported with their real sizes.
TEST(Summary, SizesAreNotCutTo32Bits) {
  std::ostringstream out;
  print_summary(out, 4294967301, 2147483648);
  EXPECT_EQ(out.str(), summary(4294967301, 2147483648));
  EXPECT_EQ(out.str(), "\nZELKO.BID: starting byte 4294967301, ending 2147483648\n");
}

} // namespace
} // namespace bidclean
