// The built program run end to end in scratch directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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
  EXPECT_EQ(r.status, 1);

  store({{"A1"}});
  r = run();
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZELKO.BID not found!\n\n");
  EXPECT_EQ(r.status, 1);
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

// A leftover is taken in before the list is read: its BIDs whose message has
// left the store are dropped with the list's own.
TEST_F(CleaningRun, LeftoverTemporaryFileNeverEntersTheNewList) {
  store({{"A1"}});
  list("A1 ");
  write_file(dir / "ZKBID$$$", "STALE1 STALE2 ");
  EXPECT_EQ(run().out, std::string(banner) + summary(17, 3));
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

// A leftover "ZKBID$$$" that the user running bidclean may not write holds
// runs off, as it always has; as root, run as another user to see it.
TEST_F(CleaningRun, LeftoverTheUserMayNotWriteStays) {
  store({{"A1"}});
  list("A1 B2 ");
  write_file(dir / "ZKBID$$$", "KEEP ");
  ASSERT_EQ(::chmod((dir / "ZKBID$$$").c_str(), 0444), 0);
  testing::run_options opt;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "ZELKO.BID").c_str(), 0666), 0);
    opt.as_user = 65534;
  }
  testing::run_result r = run(opt);
  EXPECT_EQ(r.out, std::string(banner) + "\nE1\n\n");
  EXPECT_EQ(r.err, "bidclean: ZKBID$$$: Permission denied\n");
  EXPECT_EQ(read_file(dir / "ZKBID$$$"), "KEEP ");
  EXPECT_EQ(list_now(), "A1 B2 ");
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
  // SIGXFSZ at its default action, as a shell hands it on: the run must not
  // be killed by it.
  testing::run_result r = run({.file_size_limit = 1000});
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZKBID$$$ could not be written!\n");
  EXPECT_EQ(r.err, "bidclean: ZKBID$$$: File too large\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_now(), old);
  EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
}

// A power loss just after a run must find the old list or the whole new one:
// the new list's data reaches the disk before the rename, and the rename
// before the run ends. Seen in the system calls of a real run.
TEST_F(CleaningRun, NewListIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  store({{"A1"}});
  list("A1 B2 ");
  const fs::path trace = dir / "trace";
  const std::string cmd = "cd '" + dir.path.string() + "' && strace -f -y -o '" + trace.string() +
                          "' -e trace=fsync,fdatasync,rename,renameat,renameat2,linkat '" +
                          BIDCLEAN_BINARY + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(trace))
    GTEST_SKIP() << "tracing is not permitted here";
  std::vector<std::string> calls;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);)
    calls.push_back(line.substr(line.find(' ') + 1)); // without the process id
  // The first call from `from` on that holds every one of `parts`.
  auto find = [&](std::size_t from, std::initializer_list<std::string> parts) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string &p) { return calls[i].find(p) != std::string::npos; }))
        return i;
    return calls.size();
  };
  const std::size_t renamed = find(0, {"rename", "\"ZKBID$$$\", ", "\"ZELKO.BID\""});
  // A new list made without a name shows by its descriptor, the one given
  // the name; one made by its name, by that name.
  const std::size_t named = find(0, {"linkat(", "/proc/self/fd/", "\"ZKBID$$$\""});
  std::string temp_fd = "/ZKBID$$$>)";
  if (named < calls.size()) {
    const std::string &l = calls[named];
    const std::size_t at = l.find("/proc/self/fd/") + std::string("/proc/self/fd/").size();
    temp_fd = "sync(" + l.substr(at, l.find('"', at) - at) + "<";
  }
  const std::size_t temp_synced = find(0, {"sync(", temp_fd});
  std::string dir_fd = dir.path.string();
  dir_fd.insert(dir_fd.begin(), '<');
  dir_fd += ">)";
  const std::size_t dir_synced = find(renamed, {"sync(", dir_fd});
  std::string shown;
  for (const std::string &c : calls)
    shown += "  " + c + "\n";
  ASSERT_LT(renamed, calls.size()) << "no rename of ZKBID$$$ seen:\n" << shown;
  EXPECT_LT(temp_synced, renamed) << "ZKBID$$$ not synced before the rename:\n" << shown;
  EXPECT_LT(dir_synced, calls.size()) << "the directory not synced after the rename:\n" << shown;
  EXPECT_EQ(list_now(), "A1 ");
}

// A store cut short after it was measured, inside its whole records or
// inside its trailing piece, must stop the run.
TEST_F(CleaningRun, StoreCutShortDuringTheRunIsReported) {
  for (std::uintmax_t cut : {100 * 128 + 5, 1000 * 128 + 3}) {
    SCOPED_TRACE(cut);
    write_file(dir / "nebrika.dms", make_store(std::vector<record_fields>(1000, {"A1"})) + "tail9");
    const std::string old = "A1 B2 ";
    list(old);
    testing::run_result r = run({.pause_at = "measured", .while_paused = [&](int) {
                                   fs::resize_file(dir / "nebrika.dms", cut);
                                 }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.out, std::string(banner) + "\nFile NEBRIKA.DMS could not be read!\n");
    EXPECT_EQ(r.err, "bidclean: nebrika.dms: shorter than when it was measured\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_now(), old);
    EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
  }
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

TEST_F(CleaningRun, UnchangedRulesEmptyKeysDuplicatesAndLineFeeds) {
  // A line feed can only end a key that is found, since it ends its line.
  store({{"", "X"}, {"dup1"}, {"dup1"}, {"ab\n"}, {"A\nb"}});
  list("DUP1 AB\nA B\n");
  testing::run_result r = run();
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

// Too little memory for the run, wherever it runs out (the walk, the lookup
// or one of its threads): the run ends normally with its line on standard
// error, and the list stays as it was.
TEST_F(CleaningRun, RunningOutOfMemoryLeavesTheList) {
  if (testing::address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  std::vector<record_fields> recs;
  std::string old;
  for (int i = 0; i < 200000; ++i) {
    std::string bid = std::to_string(1000000 + i).insert(0, 1, 'B');
    if (i % 2 == 0)
      old += bid + " ";
    recs.push_back({std::move(bid)});
  }
  store(recs);
  old += std::string(std::size_t{16} << 20, '.'); // long enough for lookup threads
  list(old);
  int out_of_memory = 0;
  int cleaned = 0;
  for (std::uint64_t mib = 24; mib <= 512; mib *= 2) {
    SCOPED_TRACE(mib);
    testing::run_result r = run({.memory_limit = mib << 20});
    EXPECT_EQ(r.status, r.out == std::string(banner) ? 1 : 0) << r.err;
    if (r.out == std::string(banner)) {
      ++out_of_memory;
      EXPECT_EQ(r.err.rfind("bidclean: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("; ZELKO.BID left unchanged\n"), std::string::npos) << r.err;
      EXPECT_TRUE(list_now() == old);
      EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
    } else {
      ++cleaned;
      EXPECT_EQ(r.out.rfind(std::string(banner) + "\nZELKO.BID: starting byte ", 0), 0u) << r.out;
      list(old);
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(cleaned, 0);
}

// Standard output a pipe whose reader has gone: the list is replaced and the
// run still ends normally.
TEST_F(CleaningRun, ClosedStandardOutputDoesNotKillTheRun) {
  store({{"A1"}});
  list("A1 B2 ");
  testing::run_result r = run({.stdout_reader_gone = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_now(), "A1 ");
}

// A working directory deeper than PATH_MAX, reached one step at a time.
TEST(DeepDirectory, IsCleanedLikeAnyOther) {
  testing::temp_dir top;
  const std::string step(200, 'd');
  int fd = ::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deep = top.path.string();
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, step.c_str(), 0700), 0);
    int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(fd = next, 0);
    deep += "/" + step;
  }
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  auto put = [fd](const char *name, const std::string &bytes) {
    int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(f);
  };
  put("nebrika.dms", make_store({{"A1"}, {"C3"}}));
  put("ZELKO.BID", "A1 B2 C3 ");
  testing::run_result r = run_bidclean(deep);
  char got[64] = {};
  int f = ::openat(fd, "ZELKO.BID", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(f, 0);
  ssize_t n = ::read(f, got, sizeof got);
  ::close(f);
  EXPECT_EQ(r.out, std::string(banner) + summary(9, 6));
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "A1 C3 ");
  // The tree is too deep for a removal by path.
  EXPECT_EQ(std::system(("rm -rf '" + (top.path / step).string() + "'").c_str()), 0);
}

// The ACL that lets the station write its list, in its stored form: the
// owner, group and others by their bits, and user 4321 read and write.
std::string station_acl() {
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    for (std::size_t i = 0; i < 4; ++i)
      e[4 + i] = static_cast<char>(id >> (8 * i));
    return e;
  };
  const std::uint32_t none = 0xffffffff;
  return std::string("\x02\0\0\0", 4) + entry(0x01, 6, none) + entry(0x02, 6, 4321) +
         entry(0x04, 4, none) + entry(0x10, 6, none) + entry(0x20, 4, none);
}

TEST_F(CleaningRun, AsRootTheAclOwnerAndGroupAreKept) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving the list another owner needs root";
  store({{"A1"}});
  list("A1 B2 ");
  const fs::path p = dir / "ZELKO.BID";
  ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
  const std::string acl = station_acl();
  if (::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the scratch file system keeps no ACLs";
  EXPECT_EQ(run().out, std::string(banner) + summary(6, 3));
  std::string got(256, '\0');
  ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", got.data(), got.size());
  ASSERT_GT(n, 0) << "the ACL was lost";
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, acl);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// Run by a user who is not the list's owner, the new list would belong to
// that user: it goes ahead only while the owner can still write it.
TEST_F(CleaningRun, NotAsRootTheOwnersWriteAccessIsNeverTaken) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "setting up files of two other users needs root";
  const std::uint32_t sysop = 65534;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  // User 1 belongs to group 1, and so may the sysop. User 4321 has no
  // entry in the user database: no group counts as its own.
  struct access_case {
    const char *name;
    std::vector<std::uint32_t> sysop_groups;
    std::uint32_t owner;
    std::uint32_t mode;
    bool with_acl;
    bool replaced;
  };
  const access_case cases[] = {
      {"only the owner may write: the new owner could, the old not", {}, 4321, 0644, false, false},
      {"everyone may write", {}, 4321, 0666, false, true},
      {"the owner also named in the ACL, which the new list keeps", {}, 4321, 0644, true, true},
      {"the owner's group may write, and the sysop may keep the group", {1}, 1, 0664, false, true},
      {"the owner's group may write, but the sysop may not keep it", {}, 1, 0664, false, false},
  };
  for (const access_case &c : cases) {
    SCOPED_TRACE(c.name);
    store({{"A1"}});
    const fs::path p = dir / "ZELKO.BID";
    fs::remove(p); // a fresh file, without the last case's ACL
    list("A1 B2 ");
    ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.with_acl) {
      const std::string acl = station_acl();
      if (::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "the scratch file system keeps no ACLs";
    }
    testing::run_result r = run({.as_user = sysop, .further_groups = c.sysop_groups});
    // Not the owner, so no lease: replaced, with a warning that asks for a look.
    EXPECT_EQ(r.status, c.replaced ? 3 : 1);
    EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_EQ(r.out, std::string(banner) + summary(6, 3));
      EXPECT_EQ(list_now(), "A1 ");
      EXPECT_EQ(st.st_uid, sysop);
      EXPECT_EQ(st.st_gid, c.sysop_groups.empty() ? sysop : c.sysop_groups[0]);
      if (!c.with_acl) {
        EXPECT_EQ(st.st_mode & 0777, c.mode);
      }
    } else {
      EXPECT_EQ(r.out, std::string(banner) +
                           "\nZELKO.BID would lose its owner's write access, left unchanged!\n");
      EXPECT_EQ(r.err, "bidclean: ZELKO.BID: its owner could not write the new list\n");
      EXPECT_EQ(list_now(), "A1 B2 ");
      EXPECT_EQ(st.st_uid, c.owner);
    }
  }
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
