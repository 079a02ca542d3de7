// The moments around the replacement where a station's BID used to go: a
// snapshot that ends inside a BID, a BID in two pieces across the swap, a
// list or store changed just before or during the run's last steps, and a
// run killed after the swap. Real processes on real files; each moment held
// still by the build with pauses.
//
// From the swap until the old list is done with, the run holds a lease on
// the new list: an open of "ZELKO.BID" by its name waits for it. Tests that
// pause there touch the old list (under "ZKBID$$$") or a descriptor opened
// before, never the list's name, unless the wait is what they test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "support/file_systems.h"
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
using testing::summary;
using testing::temp_dir;
using testing::write_file;

const std::string changed = "\nZELKO.BID changed during the run, left unchanged!\n";
const std::string not_read = "\nFile NEBRIKA.DMS could not be read!\n";
const std::string merged =
    "bidclean: ZKBID$$$: left by a run that was stopped; its BIDs were added to the list\n";

// The store's BIDs A0 .. A9, all in the list, and GONE1, GONE2 only listed.
std::vector<testing::record_fields> records() {
  std::vector<testing::record_fields> recs;
  for (char digit = '0'; digit <= '9'; ++digit)
    recs.push_back({std::string{'A', digit}});
  return recs;
}
const std::string listed = "GONE1 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 GONE2 ";
const std::string cleaned = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ";

void fill(const fs::path &dir, const std::string &extra_list = "") {
  write_file(dir / "nebrika.dms", make_store(records()));
  write_file(dir / "ZELKO.BID", listed + extra_list);
}

// The list holds every BID of `bids`, each whole, once.
void expect_each_once(const std::string &list, const std::vector<std::string> &bids) {
  const std::string padded = " " + list;
  for (const std::string &b : bids) {
    const std::string word = " " + b + " ";
    std::size_t at = padded.find(word);
    EXPECT_NE(at, std::string::npos) << b << " lost from \"" << list << "\"";
    if (at != std::string::npos) {
      EXPECT_EQ(padded.find(word, at + 1), std::string::npos) << b << " twice in " << list;
    }
  }
}

// The station had written half of a BID when the run read the list; the
// rest comes at a later moment of the run. The half is never looked up (it
// would be dropped, its other half carried over alone): it goes over with
// the rest, and the next run keeps the BID as any other.
TEST(WholeBids, ABidHalfWrittenWhenTheListIsReadSurvives) {
  struct moment {
    const char *pause;
    bool rest_by_name; // else through a descriptor the station opened before
  };
  for (const moment m : {moment{"list-read", true}, moment{"looked-up", true},
                         moment{"before-rename", true}, moment{"renamed", false}}) {
    SCOPED_TRACE(m.pause);
    temp_dir d;
    fill(d.path, "NEW1_");
    append_to(d / "nebrika.dms", make_record({"NEW1_DB0AA"}));
    // Opened before the run only where the rest goes through it: an open
    // descriptor is waited for after the swap.
    int held =
        m.rest_by_name ? -1 : ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(m.rest_by_name || held >= 0);
    testing::run_result r = run_bidclean(d.path, {.pause_at = m.pause, .while_paused = [&](int) {
                                                    if (m.rest_by_name) {
                                                      append_to(d / "ZELKO.BID", "DB0AA ");
                                                    } else {
                                                      ASSERT_EQ(::write(held, "DB0AA ", 6), 6);
                                                      ::close(held);
                                                    }
                                                  }});
    ASSERT_TRUE(r.paused);
    const std::string after = cleaned + "NEW1_DB0AA ";
    EXPECT_EQ(read_file(d / "ZELKO.BID"), after);
    EXPECT_EQ(r.out, std::string(banner) + summary(static_cast<std::int64_t>(listed.size() + 5),
                                                   static_cast<std::int64_t>(after.size())));
    EXPECT_EQ(r.err, "");
    testing::run_result next = run_bidclean(d.path);
    EXPECT_EQ(read_file(d / "ZELKO.BID"), after);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// NULs at the list's end (a power loss that kept its size, not its bytes, or
// room a station reserved) are no part of a BID being written: only what
// follows the last of them goes over to the new list, and so the BID a
// station appends next, and BIDs a recovery adds, are never hidden behind
// them in one line, which would drop them from every later run.
TEST(WholeBids, NulsAtTheListsEndAreNeverCarried) {
  using namespace std::string_literals;
  struct nul_case {
    const char *name;
    std::string list;
    std::string leftover; // ZKBID$$$, when not empty
    std::string first;    // the list after the first run
    std::string appended; // then appended by the station, with its record
    std::string last;     // the list after the next run
  };
  const nul_case cases[] = {
      {"NULs after the last BID", "A1 B2 \0\0\0\0"s, "", "A1 B2 ", "C3 ", "A1 B2 C3 "},
      {"NULs, then a BID being written", "A1 B2 \0\0C"s, "", "A1 B2 C", "3 ", "A1 B2 C3 "},
      {"a recovery after NULs", "A1 \0\0\0"s, "B2 ", "A1 B2 ", "C3 ", "A1 B2 C3 "},
  };
  for (const nul_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}));
    write_file(d / "ZELKO.BID", c.list);
    if (!c.leftover.empty())
      write_file(d / "ZKBID$$$", c.leftover);
    testing::run_result r = run_bidclean(d.path);
    EXPECT_EQ(r.status, c.leftover.empty() ? 0 : 3) << r.err;
    EXPECT_EQ(read_file(d / "ZELKO.BID"), c.first);
    append_to(d / "nebrika.dms", make_record({"C3"}));
    append_to(d / "ZELKO.BID", c.appended);
    testing::run_result next = run_bidclean(d.path);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_file(d / "ZELKO.BID"), c.last);
  }
}

// A BID in two pieces across the swap: the first piece goes to the old list
// through a descriptor opened before, the second by the list's name once the
// new list has it. The open by name waits while the run carries the first
// piece over, so the two meet in the new list.
TEST(WholeBids, ABidInTwoPiecesAcrossTheSwapIsNotParted) {
  temp_dir d;
  fill(d.path);
  append_to(d / "nebrika.dms", make_record({"NEW5_DB0AA"}));
  int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::atomic<bool> second_written{false};
  std::thread station;
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "renamed", .while_paused = [&](int) {
                              ASSERT_EQ(::write(held, "NEW5_", 5), 5);
                              ::close(held);
                              station = std::thread([&] {
                                append_to(d / "ZELKO.BID", "DB0AA ");
                                second_written = true;
                              });
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                              // The run is stopped, holding the lease: the
                              // open waits.
                              EXPECT_FALSE(second_written.load());
                            }});
  station.join();
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "NEW5_DB0AA ");
  EXPECT_EQ(r.err, "");
  testing::run_result next = run_bidclean(d.path);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "NEW5_DB0AA ");
}

struct late_change {
  const char *name;
  // Done to the list after the run's last look, before the swap.
  std::function<void(const fs::path &dir)> change;
  std::string cause;
  std::string list_after; // "" for the list as the change left it
};

// Between the run's last look and the swap the list is replaced, rewritten,
// shortened or given a second name: after the swap the run sees that what
// it took out is not what it read, and swaps back. Nothing is lost, and the
// summary is never printed.
TEST(SwapCheck, ALateChangeIsSwappedBack) {
  const std::string other = "SOMETHING ELSE ";
  const late_change cases[] = {
      {"replaced by rename",
       [&](const fs::path &dir) {
         write_file(dir / "other", other);
         fs::rename(dir / "other", dir / "ZELKO.BID");
       },
       "replaced by another file during the run", other},
      {"rewritten in place at the same size",
       [](const fs::path &dir) {
         std::string same(listed.size() - 1, 'X');
         write_file(dir / "ZELKO.BID", same + " ");
       },
       "rewritten during the run", std::string(listed.size() - 1, 'X') + " "},
      {"shortened", [](const fs::path &dir) { fs::resize_file(dir / "ZELKO.BID", 6); },
       "shortened during the run", "GONE1 "},
      {"given a second name",
       [](const fs::path &dir) { fs::create_hard_link(dir / "ZELKO.BID", dir / "second"); },
       "it has other names (hard links), which a new list would part from it", listed},
  };
  for (const late_change &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path);
    testing::run_result r = run_bidclean(
        d.path, {.pause_at = "before-rename", .while_paused = [&](int) { c.change(d.path); }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.out, std::string(banner) + changed);
    EXPECT_EQ(r.err, "bidclean: ZELKO.BID: " + c.cause + "\n");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), c.list_after);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// A file put in "ZKBID$$$"'s place after the run's last look at it, just
// before the swap, takes the list's name in the swap, and the list goes
// under "ZKBID$$$". The run swaps the names back and says where each file
// is; the next run takes that file in, and no BID of the list is lost.
TEST(SwapCheck, AFilePutInTheNewListsPlaceIsSwappedBackAndTakenIn) {
  temp_dir d;
  fill(d.path);
  std::vector<testing::record_fields> recs = records();
  recs.push_back({"PLANT1"});
  write_file(d / "nebrika.dms", make_store(recs));
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "before-swap", .while_paused = [&](int) {
                              write_file(d / "planted", "PLANT1 GONE3 ");
                              fs::rename(d / "planted", d / "ZKBID$$$");
                            }});
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.out, std::string(banner) + changed);
  EXPECT_EQ(r.err, "bidclean: ZELKO.BID: replaced by another file during the run\n"
                   "bidclean: ZKBID$$$: the file put here in place of the new list is back here, "
                   "for the next run to take in\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), listed);
  EXPECT_EQ(read_file(d / "ZKBID$$$"), "PLANT1 GONE3 ");
  testing::run_result next = run_bidclean(d.path);
  EXPECT_EQ(next.err, merged);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "PLANT1 ");
  EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
}

// A run killed at any point after the swap leaves the old list under
// "ZKBID$$$"; what the station wrote to it late (here through a descriptor
// it opened before) reaches the list through the next run, which says so.
// A SIGTERM there waits until the old list is done with.
TEST(StoppedRun, KilledAfterTheSwapTheNextRunRecoversEveryBid) {
  struct stop {
    const char *pause;
    int signal;
  };
  for (const stop s : {stop{"exchanged", SIGKILL}, stop{"renamed", SIGKILL},
                       stop{"late-copied", SIGKILL}, stop{"exchanged", SIGTERM}}) {
    SCOPED_TRACE(std::string(s.pause) + (s.signal == SIGKILL ? ", SIGKILL" : ", SIGTERM"));
    temp_dir d;
    fill(d.path);
    append_to(d / "nebrika.dms", make_record({"LATE7"}));
    append_to(d / "nebrika.dms", make_record({"NEXT8"}));
    int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string old_list;
    testing::run_result killed =
        run_bidclean(d.path, {.pause_at = s.pause, .while_paused = [&](int pid) {
                                ASSERT_EQ(::write(held, "LATE7 ", 6), 6);
                                ::close(held);
                                old_list = read_file(d / "ZKBID$$$");
                                ::kill(pid, s.signal);
                              }});
    ASSERT_TRUE(killed.paused);
    EXPECT_EQ(killed.status, -1);
    EXPECT_EQ(old_list, listed + "LATE7 ");
    append_to(d / "ZELKO.BID", "NEXT8 ");
    testing::run_result next = run_bidclean(d.path);
    const std::string list = read_file(d / "ZELKO.BID");
    expect_each_once(list, {"A0", "A5", "A9", "LATE7", "NEXT8"});
    EXPECT_EQ(list.find("GONE"), std::string::npos) << list;
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
    // A SIGTERM waited until the replacement was over: nothing was left.
    EXPECT_EQ(next.err, s.signal == SIGTERM ? "" : merged);
    EXPECT_NE(next.out.find("\nZELKO.BID: starting byte "), std::string::npos) << next.out;
    testing::run_result third = run_bidclean(d.path);
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), list);
  }
}

// A run killed after the swap while the station was between the two pieces
// of a BID: the first went to the old list through a descriptor opened
// before, the second, by the list's name, to the new list once the run was
// gone. The next run puts the two back together.
TEST(StoppedRun, ABidInTwoPiecesAcrossAKilledSwapIsPutBackTogether) {
  for (const char *pause : {"exchanged", "renamed"}) {
    SCOPED_TRACE(pause);
    temp_dir d;
    fill(d.path);
    append_to(d / "nebrika.dms", make_record({"NEW5_DB0AA"}));
    int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::thread station;
    testing::run_result killed =
        run_bidclean(d.path, {.pause_at = pause, .while_paused = [&](int pid) {
                                ASSERT_EQ(::write(held, "NEW5_", 5), 5);
                                ::close(held);
                                station =
                                    std::thread([&] { append_to(d / "ZELKO.BID", "DB0AA "); });
                                // Its open waits on the run's lease until the
                                // run is gone.
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                ::kill(pid, SIGKILL);
                              }});
    station.join();
    ASSERT_TRUE(killed.paused);
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "DB0AA ");
    testing::run_result next = run_bidclean(d.path);
    EXPECT_EQ(next.err, merged);
    const std::string list = read_file(d / "ZELKO.BID");
    expect_each_once(list, {"A0", "A9", "NEW5_DB0AA"});
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// The same, when the next run starts at once, before the station, held up
// by the killed run's lease, has written the second piece: the next run
// gives it a moment, and puts the BID back together.
TEST(StoppedRun, ABidInTwoPiecesIsPutBackTogetherByARunStartedAtOnce) {
  temp_dir d;
  fill(d.path);
  append_to(d / "nebrika.dms", make_record({"NEW5_DB0AA"}));
  int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  testing::run_result killed =
      run_bidclean(d.path, {.pause_at = "renamed", .while_paused = [&](int pid) {
                              ASSERT_EQ(::write(held, "NEW5_", 5), 5);
                              ::close(held);
                              ::kill(pid, SIGKILL);
                            }});
  ASSERT_TRUE(killed.paused);
  std::thread station([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    append_to(d / "ZELKO.BID", "DB0AA ");
  });
  testing::run_result next = run_bidclean(d.path);
  station.join();
  EXPECT_EQ(next.err, merged);
  const std::string list = read_file(d / "ZELKO.BID");
  expect_each_once(list, {"A0", "A9", "NEW5_DB0AA"});
}

// Whatever a stopped run left under "ZKBID$$$" is taken in, whether the
// list's mark names it or not: the old list of a run killed after its swap,
// with a BID the station wrote to it late, stays evidence when its mark was
// removed, spoiled or lost to a rewrite of the list by copy and rename, or
// when its bits no longer match the list's. A file that never was the list
// is taken in too: its BIDs whose message is stored are kept once, the rest
// dropped as the list's own.
TEST(StoppedRun, WhatAStoppedRunLeftIsTakenInWhateverItsMarkSays) {
  const std::string mark = "user.bidclean.displaced";
  struct spoil_case {
    const char *name;
    std::function<void(const fs::path &dir)> spoil;
  };
  const spoil_case cases[] = {
      {"the mark as the run left it", [](const fs::path &) {}},
      {"the mark removed",
       [&](const fs::path &dir) { ::removexattr((dir / "ZELKO.BID").c_str(), mark.c_str()); }},
      {"the mark longer than 256 bytes",
       [&](const fs::path &dir) {
         const std::string long_mark(300, '7');
         ASSERT_EQ(::setxattr((dir / "ZELKO.BID").c_str(), mark.c_str(), long_mark.data(),
                              long_mark.size(), 0),
                   0);
       }},
      {"the mark naming another file",
       [&](const fs::path &dir) {
         ASSERT_EQ(::setxattr((dir / "ZELKO.BID").c_str(), mark.c_str(), "1:2:3:4", 7, 0), 0);
       }},
      {"the list rewritten by copy and rename",
       [](const fs::path &dir) {
         write_file(dir / "copy", read_file(dir / "ZELKO.BID"));
         fs::rename(dir / "copy", dir / "ZELKO.BID");
       }},
      {"the old list's bits changed",
       [](const fs::path &dir) { ASSERT_EQ(::chmod((dir / "ZKBID$$$").c_str(), 0600), 0); }},
  };
  for (const spoil_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path);
    if (!testing::probe_grants(d.path).user_xattrs)
      GTEST_SKIP() << "the scratch file system keeps no extended attributes";
    append_to(d / "nebrika.dms", make_record({"LATE7"}));
    int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    testing::run_result killed =
        run_bidclean(d.path, {.pause_at = "renamed", .while_paused = [&](int pid) {
                                ASSERT_EQ(::write(held, "LATE7 ", 6), 6);
                                ::close(held);
                                ::kill(pid, SIGKILL);
                              }});
    ASSERT_TRUE(killed.paused);
    ASSERT_EQ(read_file(d / "ZKBID$$$"), listed + "LATE7 ");
    c.spoil(d.path);
    testing::run_result next = run_bidclean(d.path);
    EXPECT_EQ(next.err, merged);
    EXPECT_EQ(next.status, 3);
    const std::string list = read_file(d / "ZELKO.BID");
    expect_each_once(list, {"A0", "A5", "A9", "LATE7"});
    EXPECT_EQ(list.find("GONE"), std::string::npos) << list;
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
  {
    SCOPED_TRACE("a file that never was the list");
    temp_dir d;
    fill(d.path);
    write_file(d / "ZKBID$$$", "A0 STRAY1 GONE3 ");
    std::vector<testing::record_fields> recs = records();
    recs.push_back({"STRAY1"});
    write_file(d / "nebrika.dms", make_store(recs));
    testing::run_result r = run_bidclean(d.path);
    EXPECT_EQ(r.err, merged);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "STRAY1 ");
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// A ZKBID$$$ made after the run took in what was there, while it works on
// the list, is no file the run made: it stays, the list is left as it is,
// and the next run takes it in.
TEST(StoppedRun, AFileThatAppearsDuringTheRunStaysForTheNext) {
  temp_dir d;
  fill(d.path);
  testing::run_result r = run_bidclean(d.path, {.pause_at = "list-read", .while_paused = [&](int) {
                                                  write_file(d / "ZKBID$$$", "A3 LATE9 ");
                                                }});
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.out, std::string(banner) + "\nE1\n\n");
  EXPECT_EQ(r.err, "bidclean: ZKBID$$$: a file of that name appeared during the run; it stays "
                   "for the next run\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), listed);
  EXPECT_EQ(read_file(d / "ZKBID$$$"), "A3 LATE9 ");
  testing::run_result next = run_bidclean(d.path);
  EXPECT_EQ(next.err, merged);
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
}

// A station that has the list open when a run comes to add a stopped run's
// BIDs may be about to write the first piece of a BID: the run waits until
// it can hold the list alone at a place between BIDs, and adds them after
// the station's whole BID, never between its pieces.
TEST(StoppedRun, ItsBidsAreNeverAddedInsideABidTheStationIsWriting) {
  temp_dir d;
  fill(d.path);
  if (!testing::probe_grants(d.path).leases)
    GTEST_SKIP() << "no write lease can be had here, and then only the list's end can tell";
  std::vector<testing::record_fields> recs = records();
  recs.push_back({"LEFT4"});
  recs.push_back({"NEW5_DB0AA"});
  write_file(d / "nebrika.dms", make_store(recs));
  write_file(d / "ZKBID$$$", "A3 LEFT4 ");
  // The station, between its open of the list and its first write.
  int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::atomic<bool> first_written = false;
  std::atomic<bool> run_went_on = false;
  std::thread station([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(::write(held, "NEW5_", 5), 5);
    ::close(held);
    first_written = true;
    // The rest, once a run that went on has written after the first piece,
    // or after a moment.
    const std::uintmax_t with_first = listed.size() + 5;
    for (int i = 0; i < 20 && !(run_went_on && fs::file_size(d / "ZELKO.BID") > with_first); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    append_to(d / "ZELKO.BID", "DB0AA ");
  });
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "leftover-judged", .while_paused = [&](int) {
                              while (!first_written)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              run_went_on = true;
                            }});
  station.join();
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.err, merged);
  testing::run_result next = run_bidclean(d.path);
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  expect_each_once(read_file(d / "ZELKO.BID"), {"A0", "A3", "A9", "LEFT4", "NEW5_DB0AA"});
}

// The store is opened again by its name once the list is read: a store put
// in its place by rename before then is the one walked, and a BID listed
// meanwhile is kept. A store moved during the walk leaves the list as it is.
TEST(StoreByName, ReplacedBeforeTheWalkIsWalkedAndMovedDuringItRefuses) {
  auto new_store = [](const fs::path &dir) {
    std::vector<testing::record_fields> recs = records();
    recs.push_back({"NEW9"});
    write_file(dir / "other", make_store(recs));
    fs::rename(dir / "other", dir / "nebrika.dms");
  };
  {
    SCOPED_TRACE("replaced after the first open, before the list is read");
    temp_dir d;
    fill(d.path);
    testing::run_result r =
        run_bidclean(d.path, {.pause_at = "store-opened", .while_paused = [&](int) {
                                new_store(d.path);
                                append_to(d / "ZELKO.BID", "NEW9 ");
                              }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned + "NEW9 ");
    EXPECT_EQ(r.err, "");
  }
  struct during {
    const char *name;
    std::function<void(const fs::path &)> change;
    std::string cause;
  };
  const during cases[] = {
      {"replaced by rename", new_store, "replaced by another file during the run"},
      {"rewritten in place at the same size",
       [](const fs::path &dir) {
         std::vector<testing::record_fields> recs = records();
         recs.back() = {"B9"};
         write_file(dir / "nebrika.dms", make_store(recs));
       },
       "rewritten during the run"},
      {"shortened", [](const fs::path &dir) { fs::resize_file(dir / "nebrika.dms", 128); },
       "shorter than when it was measured"},
      {"removed", [](const fs::path &dir) { fs::remove(dir / "nebrika.dms"); },
       "No such file or directory"},
  };
  for (const during &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    fill(d.path);
    testing::run_result r = run_bidclean(
        d.path, {.pause_at = "walked", .while_paused = [&](int) { c.change(d.path); }});
    ASSERT_TRUE(r.paused);
    EXPECT_EQ(r.out, std::string(banner) + not_read);
    EXPECT_EQ(r.err, "bidclean: nebrika.dms: " + c.cause + "\n");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), listed);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// Run by another user than the list's owner, the run can have no lease on
// the list: it replaces it, and says that appends through a descriptor held
// open may be lost.
TEST(NoLease, ARunWithoutLeasesSaysSo) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run as another user";
  temp_dir d;
  fill(d.path);
  ASSERT_EQ(::chmod(d.path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "ZELKO.BID").c_str(), 0666), 0);
  testing::run_result r = run_bidclean(d.path, {.as_user = 65534});
  EXPECT_EQ(r.out, std::string(banner) + summary(static_cast<std::int64_t>(listed.size()),
                                                 static_cast<std::int64_t>(cleaned.size())));
  EXPECT_EQ(r.err, "bidclean: ZELKO.BID: no lease could be had: appends through a descriptor "
                   "held open may be lost\n");
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
}

// The new list is leased before it has a name: a reader who opens
// "ZKBID$$$" the moment it appears, and holds it open, waits until the run
// is done with it instead of taking the lease away, and the run ends clean.
TEST(NoLease, AReaderOfTheNewListCannotTakeTheLeaseAway) {
  temp_dir d;
  if (!testing::probe_grants(d.path).tmpfile || !testing::probe_grants(d.path).leases)
    GTEST_SKIP() << "this file system makes no file without a name, or grants no lease";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fill(d.path);
    std::atomic<bool> done{false};
    int reader = -1;
    std::thread watcher([&] {
      while (!done && reader < 0)
        reader = ::open((d / "ZKBID$$$").c_str(), O_RDONLY | O_CLOEXEC);
    });
    testing::run_result r = run_bidclean(d.path);
    done = true;
    watcher.join();
    if (reader >= 0)
      ::close(reader);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
  }
}

// A reader's open of the new list while the run is held still waits; once
// the run goes on, it finishes with its lease, and only then does the open
// go ahead.
TEST(NoLease, AReaderOfTheNewListWaitsForTheRun) {
  temp_dir d;
  if (!testing::probe_grants(d.path).tmpfile || !testing::probe_grants(d.path).leases)
    GTEST_SKIP() << "this file system makes no file without a name, or grants no lease";
  fill(d.path);
  std::atomic<int> reader{-1};
  std::thread opener;
  testing::run_result r =
      run_bidclean(d.path, {.pause_at = "before-rename", .while_paused = [&](int) {
                              opener = std::thread([&] {
                                reader = ::open((d / "ZKBID$$$").c_str(), O_RDONLY | O_CLOEXEC);
                              });
                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                              EXPECT_EQ(reader.load(), -1) << "the open did not wait";
                            }});
  opener.join();
  ASSERT_TRUE(r.paused);
  EXPECT_GE(reader.load(), 0);
  ::close(reader);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(d / "ZELKO.BID"), cleaned);
}

// A file system whose times are whole seconds (ext4 with 128-byte inodes, on
// a loop device), unmounted when the test ends.
struct whole_second_fs {
  fs::path image;
  fs::path at;
  bool mounted = false;
  explicit whole_second_fs(const fs::path &dir) : image(dir / "image"), at(dir / "mnt") {
    fs::create_directory(at);
    const std::string make = "truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 '" +
                             image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                             image.string() + "' '" + at.string() + "' 2>/dev/null";
    mounted = std::system(make.c_str()) == 0;
  }
  whole_second_fs(const whole_second_fs &) = delete;
  whole_second_fs &operator=(const whole_second_fs &) = delete;
  ~whole_second_fs() {
    if (mounted && ::umount2(at.c_str(), 0) != 0)
      ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Where times are whole seconds, a list rewritten at the same size within
// the second, its modification time put back, keeps every time it had: only
// its bytes tell, and they are compared.
TEST(WholeSeconds, ASameSizeRewriteWithinTheSecondIsSeen) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to mount a file system";
  temp_dir d;
  whole_second_fs w(d.path);
  if (!w.mounted)
    GTEST_SKIP() << "cannot make and mount a small ext4 image here";
  const fs::path st = w.at / "station";
  fs::create_directory(st);
  if (!testing::probe_grants(st).whole_seconds)
    GTEST_SKIP() << "this kernel keeps fractions of a second on such an image";
  // Just after a second begins by the clock that files are stamped with, so
  // that the whole run falls within it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 20000000L));
  fill(st);
  struct stat was {};
  ASSERT_EQ(::stat((st / "ZELKO.BID").c_str(), &was), 0);
  ASSERT_EQ(was.st_mtim.tv_nsec, 0) << "the image keeps nanoseconds after all";
  const std::string rewritten = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 GONE1 GONE2 ";
  ASSERT_EQ(rewritten.size(), listed.size());
  bool same_times = false;
  std::string seen;
  testing::run_result r =
      run_bidclean(st, {.pause_at = "looked-up", .while_paused = [&](int) {
                          write_file(st / "ZELKO.BID", rewritten);
                          timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
                          ASSERT_EQ(::utimensat(AT_FDCWD, (st / "ZELKO.BID").c_str(), times, 0), 0);
                          struct stat after {};
                          ASSERT_EQ(::stat((st / "ZELKO.BID").c_str(), &after), 0);
                          seen = std::to_string(after.st_mtim.tv_sec) + " " +
                                 std::to_string(after.st_ctim.tv_sec) + " " +
                                 std::to_string(was.st_ctim.tv_sec) + " " +
                                 std::to_string(after.st_size);
                          same_times = after.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                                       after.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                                       after.st_size == was.st_size;
                        }});
  ASSERT_TRUE(r.paused);
  if (!same_times)
    GTEST_SKIP() << "the second ended before the rewrite; its times tell it apart " << seen;
  EXPECT_EQ(r.out, std::string(banner) + changed);
  EXPECT_EQ(r.err, "bidclean: ZELKO.BID: rewritten during the run\n");
  EXPECT_EQ(read_file(st / "ZELKO.BID"), rewritten);
}

} // namespace
} // namespace bidclean
