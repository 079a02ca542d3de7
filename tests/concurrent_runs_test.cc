// A station that goes on working while bidclean runs, and runs that overlap:
// real processes on real files, each moment held still by the build with
// pauses where a test needs it exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bidlist/list_writer.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::append_to;
using testing::banner;
using testing::make_record;
using testing::make_store;
using testing::read_file;
using testing::run_bidclean;
using testing::store_message;
using testing::summary;
using testing::temp_dir;
using testing::write_file;

const std::string busy = "\nZELKO.BID is being cleaned by another run, left unchanged!\n";
const std::string changed = "\nZELKO.BID changed during the run, left unchanged!\n";

// The store's BIDs A0 .. A9, all of them in the list, and two more that are
// gone from the store.
void fill(const fs::path &dir) {
  std::vector<testing::record_fields> recs;
  std::string list = "GONE1 ";
  for (char digit = '0'; digit <= '9'; ++digit) {
    const std::string bid{'A', digit};
    recs.push_back({bid});
    list += bid + " ";
  }
  write_file(dir / "nebrika.dms", make_store(recs));
  write_file(dir / "ZELKO.BID", list + "GONE2 ");
}
const std::string cleaned = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ";

// A message the station stores while bidclean is held at each point of its
// run is never lost: before the list is read it is cleaned in as usual, once
// the list was read its BID is carried over as appended.
TEST(ConcurrentRuns, MessageStoredAtAnyMomentKeepsItsBid) {
  for (const char *point : {"store-opened", "measured", "looked-up", "before-rename"}) {
    SCOPED_TRACE(point);
    temp_dir d;
    fill(d.path);
    testing::run_result r = run_bidclean(
        d.path, {.pause_at = point, .while_paused = [&](int) { store_message(d.path, "NEW1"); }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.err, "");
    const std::string now = read_file(d / "ZELKO.BID");
    EXPECT_EQ(now, cleaned + "NEW1 ");
    EXPECT_EQ(r.out,
              std::string(banner) + summary(static_cast<std::int64_t>(cleaned.size()) +
                                                (std::string(point) == "store-opened" ? 17 : 12),
                                            static_cast<std::int64_t>(now.size())));
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// A station that opened the list before the new list took its name appends
// to the old file. The run waits while any process holds the old file open
// for writing and carries over what it wrote; one that keeps it open for good
// is named on standard error, with what it wrote so far carried over.
TEST(ConcurrentRuns, AppendThroughADescriptorHeldOpenAcrossTheRename) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the station writes after the rename and closes"
                        : "the station keeps the old file open");
    temp_dir d;
    fill(d.path);
    int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::thread station;
    testing::run_result r =
        run_bidclean(d.path, {.pause_at = "renamed", .while_paused = [&](int) {
                                ASSERT_EQ(::write(held, "LATE1 ", 6), 6);
                                if (closes)
                                  station = std::thread([held] {
                                    // Well after the run has gone on.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    EXPECT_EQ(::write(held, "LATE2 ", 6), 6);
                                    ::close(held);
                                  });
                              }});
    if (station.joinable())
      station.join();
    ASSERT_TRUE(r.paused);
    const std::string late = closes ? "LATE1 LATE2 " : "LATE1 ";
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + late);
    EXPECT_EQ(r.out, std::string(banner) +
                         summary(42, static_cast<std::int64_t>((cleaned + late).size())));
    EXPECT_EQ(r.err, closes ? ""
                            : "bidclean: ZELKO.BID: the old list is still open for writing; "
                              "what is appended to it now misses the new list\n"
                              "bidclean: ZKBID$$$: the old list stays here, and the next run "
                              "adds its BIDs to the list\n");
    if (closes)
      continue;
    // The old list stayed under "ZKBID$$$": what the station writes to it
    // afterwards reaches the list through the next run.
    append_to(d / "nebrika.dms", make_record({"LATE3"}));
    ASSERT_EQ(::write(held, "LATE3 ", 6), 6);
    ::close(held);
    testing::run_result next = run_bidclean(d.path);
    EXPECT_EQ(next.err, "bidclean: ZKBID$$$: left by a run that was stopped; its BIDs were added "
                        "to the list\n");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "LATE3 ");
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// While one run works, a second that would use the same "ZKBID$$$" changes
// nothing and says who is at work: in the same directory, and from another
// station whose list is a link into the same directory.
TEST(ConcurrentRuns, SecondRunOnTheSameDirectoryIsTurnedAway) {
  for (bool shared_dir : {false, true}) {
    SCOPED_TRACE(shared_dir ? "two stations, lists in one directory" : "one directory");
    temp_dir first;
    temp_dir second;
    temp_dir shared;
    fill(first.path);
    fill(second.path);
    fs::path lists = first.path; // where the lists and "ZKBID$$$" live
    if (shared_dir) {
      lists = shared.path;
      for (const auto &[station, name] :
           {std::pair{&first, "first.bid"}, {&second, "second.bid"}}) {
        fs::rename(*station / "ZELKO.BID", shared / name);
        fs::create_symlink(shared / name, *station / "ZELKO.BID");
      }
    }
    const fs::path second_dir = shared_dir ? second.path : first.path;
    const std::string second_list = read_file(second_dir / "ZELKO.BID");
    testing::run_result turned_away;
    // The first run's new list is looked at, not opened: it holds a lease
    // on it, and an open would wait for it.
    auto state = [&] {
      struct stat st {};
      EXPECT_EQ(::stat((lists / "ZKBID$$$").c_str(), &st), 0);
      return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    testing::run_result r = run_bidclean(
        first.path, {.pause_at = "before-rename", .while_paused = [&](int pid) {
                       const std::string temp = state();
                       turned_away = run_bidclean(second_dir);
                       EXPECT_EQ(turned_away.err, "bidclean: ZELKO.BID: locked by process " +
                                                      std::to_string(pid) + "\n");
                       EXPECT_EQ(state(), temp);
                       EXPECT_EQ(read_file(second_dir / "ZELKO.BID"), second_list);
                     }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(turned_away.out, std::string(banner) + busy);
    EXPECT_EQ(turned_away.status, 75);
    EXPECT_EQ(r.out, std::string(banner) + summary(42, 30));
    EXPECT_EQ(read_file(first / "ZELKO.BID"), cleaned);
    EXPECT_FALSE(fs::exists(lists / "ZKBID$$$"));
  }
}

// Only the file this run wrote may take the list's name: a "ZKBID$$$" put in
// its place by someone else is neither renamed over the list nor removed.
TEST(ConcurrentRuns, TemporaryFileSwappedBeforeTheRenameIsLeftAlone) {
  temp_dir d;
  fill(d.path);
  const std::string old = read_file(d / "ZELKO.BID");
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "before-rename", .while_paused = [&](int) {
                              write_file(d / "other", "NOT THE NEW LIST ");
                              fs::rename(d / "other", d / "ZKBID$$$");
                            }});
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZKBID$$$ could not be written!\n");
  EXPECT_EQ(r.err, "bidclean: ZKBID$$$: replaced by another file during the run\n");
  EXPECT_EQ(read_file(d / "ZELKO.BID"), old);
  EXPECT_EQ(read_file(d / "ZKBID$$$"), "NOT THE NEW LIST ");
}

// The lock dies with its process: a run killed half way blocks nothing, and
// the "ZKBID$$$" it left is taken in by the next run, which loses nothing by
// it and keeps none of its BIDs whose message has gone.
TEST(ConcurrentRuns, RunKilledHalfWayBlocksNoLaterRun) {
  temp_dir d;
  fill(d.path);
  const std::string old = read_file(d / "ZELKO.BID");
  testing::run_result killed = run_bidclean(
      d.path, {.pause_at = "before-rename", .while_paused = [](int pid) { ::kill(pid, SIGKILL); }});
  ASSERT_TRUE(killed.paused);
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), old);
  EXPECT_EQ(read_file(d / "ZKBID$$$"), cleaned);
  write_file(d / "ZKBID$$$", "STALE1 "); // its content must not enter the next list
  testing::run_result r = run_bidclean(d.path);
  EXPECT_EQ(r.out, std::string(banner) + summary(42 + 7, 30));
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
  EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
}

// One station's files and the BIDs it has taken, in store order.
struct station {
  fs::path dir;
  std::vector<std::string> bids;
};

station new_station(const fs::path &dir, const std::string &prefix) {
  station st{dir, {}};
  std::vector<testing::record_fields> recs;
  std::string list;
  for (int i = 0; i < 200; ++i) {
    st.bids.push_back(prefix + std::to_string(100000 + i));
    recs.push_back({st.bids.back()});
    list += st.bids.back() + " ";
  }
  write_file(dir / "nebrika.dms", make_store(recs));
  write_file(dir / "ZELKO.BID", list);
  return st;
}

bool is_summary(const std::string &out) {
  const std::string head = std::string(banner) + "\nZELKO.BID: starting byte ";
  return out.compare(0, head.size(), head) == 0 && out.find(", ending ") != std::string::npos &&
         out.back() == '\n';
}

// Many runs at once, in one directory and from two stations whose lists share
// a directory, while each station stores a message every few milliseconds:
// every run ends with its summary or is turned away, and no BID is lost.
TEST(ConcurrentRuns, StressManyRunsWhileStationsStoreMessages) {
  temp_dir root;
  for (const char *d : {"lone", "s1", "s2", "shared"})
    fs::create_directory(root / d);
  std::vector<station> stations{new_station(root / "lone", "L"), new_station(root / "s1", "P"),
                                new_station(root / "s2", "Q")};
  for (const char *s : {"s1", "s2"}) {
    fs::rename(root / s / "ZELKO.BID", root / "shared" / (std::string(s) + ".bid"));
    fs::create_symlink(root / "shared" / (std::string(s) + ".bid"), root / s / "ZELKO.BID");
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  writers.reserve(stations.size());
  for (station &st : stations)
    writers.emplace_back([&st, &writing] {
      for (int n = 0; writing; ++n) {
        std::string bid = st.bids.front().substr(0, 1) + std::to_string(500000 + n);
        store_message(st.dir, bid);
        st.bids.push_back(bid);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  std::atomic<int> summaries{0}, turned_away{0}, runs{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> runners;
  runners.reserve(6);
  for (int i = 0; i < 6; ++i)
    runners.emplace_back([&, i] {
      const fs::path dir = stations[static_cast<std::size_t>(i) % stations.size()].dir;
      while (std::chrono::steady_clock::now() < until) {
        testing::run_result r = run_bidclean(dir);
        ++runs;
        if (is_summary(r.out) && r.err.empty()) {
          ++summaries;
        } else if (r.out == std::string(banner) + busy &&
                   (r.err.rfind("bidclean: ZELKO.BID: locked by process ", 0) == 0 ||
                    // the holder may have ended just before it was looked for
                    r.err == "bidclean: ZELKO.BID: locked by another run\n")) {
          ++turned_away;
        } else {
          std::lock_guard lock(mu);
          wrong.push_back(r.out + r.err);
        }
      }
    });
  for (std::thread &t : runners)
    t.join();
  writing = false;
  for (std::thread &t : writers)
    t.join();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " runs printed a false text, the first:\n"
                             << wrong.front();
  EXPECT_GT(summaries, 0);
  EXPECT_GT(turned_away, 0) << "no two runs overlapped; the test proved nothing";
  std::size_t stored = 0;
  for (const station &st : stations) {
    // One quiet run more: then the list is exactly every BID taken, in store order.
    ASSERT_TRUE(is_summary(run_bidclean(st.dir).out));
    list_writer want;
    for (const std::string &b : st.bids)
      write_key(want, b);
    EXPECT_EQ(read_file(st.dir / "ZELKO.BID"), want.bytes) << st.dir;
    stored += st.bids.size() - 200;
  }
  std::printf("stress: %d runs, %d summaries, %d turned away, %zu messages stored meanwhile\n",
              runs.load(), summaries.load(), turned_away.load(), stored);
}

} // namespace
} // namespace bidclean
