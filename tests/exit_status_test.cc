// The exit status of real runs, one or more for each status the manual page
// lists, and the options that must leave a station exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::make_store;
using testing::read_file;
using testing::run_bidclean;
using testing::summary;
using testing::temp_dir;
using testing::write_file;

const std::string old_list = "A1 GONE1 B2 \nGONE2 C3 ";
const std::string new_list = "A1 B2 C3 ";

void fill(const fs::path &d) {
  write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"C3"}, {"NEW4"}}));
  write_file(d / "ZELKO.BID", old_list);
}

std::string replaced() {
  return std::string(banner) + summary(static_cast<std::int64_t>(old_list.size()),
                                       static_cast<std::int64_t>(new_list.size()));
}

struct status_case {
  const char *name;
  std::function<void(const fs::path &)> prepare;
  std::vector<std::string> args;
  int status;
  std::string out; // empty: the run replaced the list and printed its summary
  std::string err;
};

TEST(ExitStatus, EachEndingGivesItsStatus) {
  const std::string usage = "usage: bidclean [-C DIR] [-h | --help | -V | --version]\n";
  const std::vector<status_case> cases = {
      {"replaced", [](const fs::path &) {}, {}, 0, "", ""},
      {"replaced; a record being written ends the store, left for the next run",
       [](const fs::path &d) {
         write_file(d / "nebrika.dms", read_file(d / "nebrika.dms") + "PART");
       },
       {},
       0,
       "",
       "bidclean: nebrika.dms: ignored the last 4 bytes, which do not make a whole 128-byte "
       "record\n"},
      {"replaced; a run that stopped left its ZKBID$$$",
       [](const fs::path &d) { write_file(d / "ZKBID$$$", std::string(4096, 'X')); },
       {},
       3,
       "",
       "bidclean: ZKBID$$$: left by a run that was stopped; its BIDs were added to the list\n"},
      {"the store is missing",
       [](const fs::path &d) { fs::remove(d / "nebrika.dms"); },
       {},
       1,
       std::string(banner) + "\nFile NEBRIKA.DMS not found!\n",
       "bidclean: nebrika.dms: No such file or directory\n"},
      {"a ZKBID$$$ that is no file is in the way",
       [](const fs::path &d) { fs::create_directory(d / "ZKBID$$$"); },
       {},
       1,
       std::string(banner) + "\nE1\n\n",
       "bidclean: ZKBID$$$: something other than a file has that name\n"},
      {"an unknown option",
       [](const fs::path &) {},
       {"-n"},
       2,
       "",
       "bidclean: unknown argument -n\n" + usage},
      {"a second argument",
       [](const fs::path &) {},
       {"--version", "x"},
       2,
       "",
       "bidclean: unexpected argument x\n" + usage},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path);
    c.prepare(d.path);
    const std::string before = read_file(d / "ZELKO.BID");
    testing::run_result r = run_bidclean(d.path, {.args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const bool cleaned = c.status == 0 || c.status == 3;
    EXPECT_EQ(r.out, cleaned ? replaced() : c.out);
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned ? new_list : before);
  }
}

// A station whose old list a process keeps open for writing: replaced, but
// what it appends from now on misses the new list.
TEST(ExitStatus, OldListStillOpenNeedsALook) {
  temp_dir d;
  fill(d.path);
  int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  testing::run_result r = run_bidclean(d.path);
  ::close(held);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, replaced());
  EXPECT_EQ(r.err, "bidclean: ZELKO.BID: the old list is still open for writing; what is "
                   "appended to it now misses the new list\n"
                   "bidclean: ZKBID$$$: the old list stays here, and the next run adds its BIDs "
                   "to the list\n");
}

// -C DIR cleans the station in DIR, joined to the option or not, as a run
// started there would; a DIR that cannot be entered is told as a failure
// with nothing opened, and a missing DIR or a word after it is a usage error.
TEST(ExitStatus, DashCCleansTheStationInDir) {
  const std::string usage = "usage: bidclean [-C DIR] [-h | --help | -V | --version]\n";
  temp_dir elsewhere;
  temp_dir d;
  write_file(d / "not-a-dir", "");
  struct dir_case {
    std::vector<std::string> args;
    int status;
    std::string err; // empty for a run that cleaned
  };
  const std::vector<dir_case> cases = {
      {{"-C", d.path.string()}, 0, ""},
      {{"-C" + d.path.string()}, 0, ""},
      {{"-C", (d / "none").string()},
       1,
       "bidclean: " + (d / "none").string() + ": No such file or directory\n"},
      {{"-C", (d / "not-a-dir").string()},
       1,
       "bidclean: " + (d / "not-a-dir").string() + ": Not a directory\n"},
      {{"-C"}, 2, "bidclean: option -C needs a directory\n" + usage},
      {{"-C", d.path.string(), "ZELKO.BID"},
       2,
       "bidclean: unexpected argument ZELKO.BID\n" + usage},
  };
  for (const dir_case &c : cases) {
    SCOPED_TRACE(c.args.back());
    fill(d.path);
    fill(elsewhere.path);
    testing::run_result r = run_bidclean(elsewhere.path, {.args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? replaced() : "");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), c.status == 0 ? new_list : old_list);
    EXPECT_EQ(read_file(elsewhere / "ZELKO.BID"), old_list) << "the working directory was cleaned";
  }
}

// A run turned away by one that holds the lock: status 75, try again later.
TEST(ExitStatus, AnotherRunAtWorkIsATemporaryFailure) {
  temp_dir d;
  fill(d.path);
  testing::run_result second;
  testing::run_result first =
      run_bidclean(d.path, {.pause_at = "before-rename",
                            .while_paused = [&](int) { second = run_bidclean(d.path); }});
  ASSERT_TRUE(first.paused);
  EXPECT_EQ(second.status, 75);
  EXPECT_EQ(second.out,
            std::string(banner) + "\nZELKO.BID is being cleaned by another run, left unchanged!\n");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), new_list);
}

// A read-only ZKBID$$$ that the sysop keeps there to hold runs off: the
// station's own user may not write it, so the run stops with status 1.
TEST(ExitStatus, ReadOnlyTemporaryFileHoldsTheStationsUserOff) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run as user 65534";
  const std::uint32_t station_user = 65534;
  temp_dir d;
  fill(d.path);
  write_file(d / "ZKBID$$$", "KEEP ME ");
  for (const char *name : {"", "nebrika.dms", "ZELKO.BID", "ZKBID$$$"})
    ASSERT_EQ(::chown((d / name).c_str(), station_user, station_user), 0) << name;
  ASSERT_EQ(::chmod((d / "ZKBID$$$").c_str(), 0444), 0);
  testing::run_result r = run_bidclean(d.path, {.as_user = station_user});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(banner) + "\nE1\n\n");
  EXPECT_EQ(r.err, "bidclean: ZKBID$$$: Permission denied\n");
  EXPECT_EQ(read_file(d / "ZELKO.BID"), old_list);
  EXPECT_EQ(read_file(d / "ZKBID$$$"), "KEEP ME ");
}

// Every entry of a directory: its name, kind, bytes, mode and times.
using snapshot =
    std::map<std::string, std::tuple<int, std::string, unsigned, long long, long long>>;

snapshot take(const fs::path &d) {
  snapshot s;
  for (const fs::directory_entry &e : fs::directory_iterator(d)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string bytes = S_ISREG(st.st_mode) ? read_file(e.path()) : "";
    s[e.path().filename().string()] = {
        static_cast<int>(st.st_mode & S_IFMT), bytes, static_cast<unsigned>(st.st_mode & 07777),
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  return s;
}

// A question asked with an option, or a mistyped one, leaves every file as
// it was, even on a station that a run would change twice over: a list to
// clean and a leftover to remove.
TEST(ExitStatus, OptionsLeaveTheStationByteForByte) {
  const std::vector<std::pair<std::vector<std::string>, int>> asked = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"-n"}, 2},
      {{"--bogus"}, 2},
      {{""}, 2},
      {{"--help", "-n"}, 2},
      {{"ZELKO.BID"}, 2},
      {{"-C"}, 2},
      {{"-C", ""}, 2},
      {{"-C", "/nonexistent"}, 1},
      {{"-C", ".", "-n"}, 2},
  };
  for (const auto &[args, status] : asked) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    temp_dir d;
    fill(d.path);
    write_file(d / "ZKBID$$$", "LEFT OVER ");
    const snapshot before = take(d.path);
    testing::run_result r = run_bidclean(d.path, {.args = args});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(take(d.path), before);
    EXPECT_EQ(r.out.find(banner), std::string::npos) << "a run was started";
    if (status == 0)
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.out, "");
  }
  temp_dir d;
  fill(d.path);
  EXPECT_EQ(run_bidclean(d.path, {.args = {"--version"}}).out,
            std::string("bidclean ") + BIDCLEAN_VERSION + "\n");
  EXPECT_EQ(run_bidclean(d.path, {.args = {"-h"}}).out,
            "usage: bidclean [-C DIR] [-h | --help | -V | --version]\n"
            "Cleans ZELKO.BID in the working directory or in DIR against nebrika.dms; see man "
            "bidclean.\n");
}

// An answer that cannot be written is no answer: --help or --version with
// standard output on a full device ends with each program's failure status,
// never with 0. bidclean says nothing more; the report names standard output.
TEST(ExitStatus, AnswerThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full here";
  struct answer_case {
    const char *program;
    const char *option;
    int status;
    std::string err;
  };
  const std::vector<answer_case> cases = {
      {BIDCLEAN_BINARY, "--help", 1, ""},
      {BIDCLEAN_BINARY, "--version", 1, ""},
#ifdef BIDCLEAN_REPORT_BINARY
      {BIDCLEAN_REPORT_BINARY, "--help", 2,
       "bidclean-report: standard output: could not be written\n"},
      {BIDCLEAN_REPORT_BINARY, "--version", 2,
       "bidclean-report: standard output: could not be written\n"},
#endif
  };
  for (const answer_case &c : cases) {
    SCOPED_TRACE(fs::path(c.program).filename().string() + " " + c.option);
    temp_dir d;
    fill(d.path);
    const snapshot before = take(d.path);
    testing::run_result r =
        testing::run_program(c.program, d.path, {.args = {c.option}, .stdout_full = true});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(take(d.path), before);
  }
}

} // namespace
} // namespace bidclean
