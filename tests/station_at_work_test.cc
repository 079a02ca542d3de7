// What a user sees when the station works on its files at the moments
// between and inside a run's steps: each BID kept once, a true summary, and
// standard error naming the right file and cause. Real processes on real
// files; a moment is held still by the build with pauses, or, inside a read
// of the list, by a permission watch on the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::append_to;
using testing::banner;
using testing::make_store;
using testing::read_file;
using testing::run_bidclean;
using testing::store_message;
using testing::summary;
using testing::temp_dir;
using testing::write_file;

const std::string changed = "\nZELKO.BID changed during the run, left unchanged!\n";
const std::string store_not_read = "\nFile NEBRIKA.DMS could not be read!\n";

// The store's BIDs A0 .. A9, all in the list, which also holds two gone ones:
// 42 bytes, 30 once cleaned.
void fill(const fs::path &dir, const std::string &list_name = "ZELKO.BID") {
  std::vector<testing::record_fields> recs;
  std::string list = "GONE1 ";
  for (char digit = '0'; digit <= '9'; ++digit) {
    const std::string bid{'A', digit};
    recs.push_back({bid});
    list += bid + " ";
  }
  write_file(dir / "nebrika.dms", make_store(recs));
  write_file(dir / list_name, list + "GONE2 ");
}
const std::string cleaned = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ";

struct read_case {
  const char *name;
  const char *pause_at; // "" for none
  std::function<void(const fs::path &)> at_pause;
  std::function<void(const fs::path &)> at_first_read; // of the list, after the pause
  std::string appended;                                // what the list must end with
};

// An append that lands inside a read of the list: while the run reads the
// list it first measured (the run holds what it measured, and the message
// stored then is carried over, not kept twice), and while it reads the list
// again to carry an earlier append over (taken in a pass of its own).
TEST(StationAtWork, AppendInsideAReadOfTheListIsKeptOnce) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "holding a read still needs root (fanotify)";
  const read_case cases[] = {
      {"a message stored while the list is read", "", nullptr,
       [](const fs::path &d) { store_message(d, "NEW1"); }, "NEW1 "},
      {"appended before the carry-over and while it reads", "looked-up",
       [](const fs::path &d) { append_to(d / "ZELKO.BID", "NEW1 "); },
       [](const fs::path &d) { append_to(d / "ZELKO.BID", "NEW2 "); }, "NEW1 NEW2 "},
      {"two messages stored, one more while the carry-over reads", "looked-up",
       [](const fs::path &d) {
         store_message(d, "NEW1");
         store_message(d, "NEW2");
       },
       [](const fs::path &d) { store_message(d, "NEW3"); }, "NEW1 NEW2 NEW3 "},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path);
    // Watched from before the list is opened: a read is held only when a
    // watch was there as the file was opened.
    testing::read_watch watch;
    std::atomic<int> armed_at{*c.pause_at == '\0' ? 0 : -1}; // reads before the pause
    if (!watch.start(d / "ZELKO.BID", [&](int n) {
          if (armed_at >= 0 && n == armed_at + 1)
            c.at_first_read(d.path);
        }))
      GTEST_SKIP() << "cannot watch reads here: " << std::strerror(errno);
    testing::run_result r = run_bidclean(d.path, {.pause_at = c.pause_at, .while_paused = [&](int) {
                                                    c.at_pause(d.path);
                                                    armed_at = watch.reads.load();
                                                  }});
    EXPECT_EQ(r.paused, *c.pause_at != '\0');
    const int reads = watch.reads;
    watch.end();
    EXPECT_GT(reads, armed_at) << "the list was not read once the watch was armed";
    const std::string now = read_file(d / "ZELKO.BID");
    EXPECT_EQ(now, cleaned + c.appended);
    EXPECT_EQ(r.out, std::string(banner) + summary(42, static_cast<std::int64_t>(now.size())));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// Just after the swap the station appends to the new list, and, through a
// descriptor it opened before, to the old one: both reach the new list, the
// late bytes first, and nothing either wrote is overwritten.
TEST(StationAtWork, LateCopyAddsAfterWhatTheStationAppendedToTheNewList) {
  temp_dir d;
  fill(d.path);
  int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The station opens the list afresh while the run copies what came late to
  // the old one: that open waits for the run's hold on the new list, so the
  // station's BID comes after the late bytes, and neither is overwritten.
  std::thread station;
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "renamed", .while_paused = [&](int) {
                              station = std::thread([&] { append_to(d / "ZELKO.BID", "NEWX "); });
                              EXPECT_EQ(::write(held, "LATE1 ", 6), 6);
                              ::close(held);
                              held = -1;
                            }});
  if (station.joinable())
    station.join();
  if (held >= 0)
    ::close(held);
  ASSERT_TRUE(r.paused);
  const std::string now = read_file(d / "ZELKO.BID");
  EXPECT_EQ(now, cleaned + "LATE1 NEWX ");
  // The summary is taken as the run lets the list go: with the station's
  // append or just before it.
  const auto without_station = static_cast<std::int64_t>(now.size() - 5);
  EXPECT_TRUE(r.out == std::string(banner) + summary(42, without_station) ||
              r.out == std::string(banner) + summary(42, static_cast<std::int64_t>(now.size())))
      << r.out;
  EXPECT_EQ(r.err, "");
}

// A lease broken by a station that opens the old list for writing sends the
// run SIGIO, by default the end of a process; it comes while the run looks
// for writers after the rename, and must not cost the summary.
TEST(StationAtWork, SignalOfABrokenLeaseAfterTheRenameIsIgnored) {
  temp_dir d;
  fill(d.path);
  testing::run_result r = run_bidclean(
      d.path, {.pause_at = "renamed", .while_paused = [](int pid) { ::kill(pid, SIGIO); }});
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(banner) + summary(42, 30));
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
}

struct cut_case {
  const char *name;
  std::size_t records;
  std::size_t tail;    // bytes after the last whole record
  std::int64_t cut_to; // bytes left once measured
};

// A store large enough to be walked by threads, shortened after it was
// measured, anywhere, down to a byte of its tail: the run reads it whole or
// not at all, and leaves the list.
TEST(StationAtWork, ThreadedStoreCutAfterItWasMeasuredCannotBeRead) {
  constexpr std::size_t n = 40000;
  const cut_case cases[] = {
      {"cut by its last record", n, 0, (n - 1) * 128},
      {"cut in its middle", n, 0, n / 2 * 128 + 64},
      {"cut inside the tail past its last record", n, 100, n * 128 + 40},
  };
  std::vector<testing::record_fields> recs;
  std::string list;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = "K";
    key += std::to_string(100000 + i);
    if (i % 2 == 0)
      list += key + " ";
    recs.push_back({std::move(key)});
  }
  const std::string store = make_store(recs);
  temp_dir d;
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d / "nebrika.dms", store + std::string(c.tail, 'T'));
    write_file(d / "ZELKO.BID", list);
    testing::run_result r = run_bidclean(
        d.path, {.pause_at = "measured", .while_paused = [&](int) {
                   fs::resize_file(d / "nebrika.dms", static_cast<std::uintmax_t>(c.cut_to));
                 }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.out, std::string(banner) + store_not_read);
    EXPECT_EQ(r.err, "bidclean: nebrika.dms: shorter than when it was measured\n");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), list);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

struct change_case {
  const char *name;
  std::function<void(const fs::path &list)> change;
  const char *cause;
};

// Any change to the list but an append, made once the run has looked its
// keys up: the list is left as the change made it, and standard error names
// the list, under the name the station gave it, and the change.
TEST(StationAtWork, ChangedListIsNamedWithItsCause) {
  const change_case cases[] = {
      {"removed", [](const fs::path &p) { fs::remove(p); }, "removed during the run"},
      {"replaced",
       [](const fs::path &p) {
         write_file(p.string() + ".new", "OTHER ");
         fs::rename(p.string() + ".new", p);
       },
       "replaced by another file during the run"},
      {"shortened", [](const fs::path &p) { fs::resize_file(p, 12); }, "shortened during the run"},
      {"rewritten in place", [](const fs::path &p) { write_file(p, std::string(42, 'X')); },
       "rewritten during the run"},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path, "zelko.bid");
    const fs::path p = d / "zelko.bid";
    std::string after;
    testing::run_result r =
        run_bidclean(d.path, {.pause_at = "looked-up", .while_paused = [&](int) {
                                c.change(p);
                                after = fs::exists(p) ? read_file(p) : "";
                              }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.out, std::string(banner) + changed);
    EXPECT_EQ(r.err, std::string("bidclean: zelko.bid: ") + c.cause + "\n");
    EXPECT_EQ(fs::exists(p) ? read_file(p) : "", after);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// A run that holds the lock from a PID namespace the second run cannot see
// into shows in /proc/locks as no process: the second run says another run
// holds it, not which process.
TEST(StationAtWork, LockHolderThatCannotBeNamed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a new PID namespace needs root";
  if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot make a PID namespace here";
  temp_dir d;
  fill(d.path);
  testing::run_result second;
  testing::run_result first =
      run_bidclean(d.path, {.pause_at = "before-rename", .while_paused = [&](int) {
                              // The first run is outside the namespace the
                              // second sees.
                              second = testing::run_program(
                                  "/usr/bin/unshare", d.path,
                                  {.args = {"-p", "-f", "--mount-proc", BIDCLEAN_BINARY}});
                            }});
  ASSERT_TRUE(first.paused);
  EXPECT_EQ(second.out,
            std::string(banner) + "\nZELKO.BID is being cleaned by another run, left unchanged!\n");
  EXPECT_EQ(second.err, "bidclean: ZELKO.BID: locked by another run\n");
  EXPECT_EQ(second.status, 75); // busy: try again later
  EXPECT_EQ(first.out, std::string(banner) + summary(42, 30));
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
}

} // namespace
} // namespace bidclean
