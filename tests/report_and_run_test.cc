// bidclean-report against the run that follows it, in each state a station
// can be in, on one CPU, two and all of them: the new list the report writes
// is byte for byte the list the run then writes, a stopped run's leftover is
// told with its BIDs counted, and where the run refuses the station, so does
// the report. The report runs first on the station itself and must leave it
// as it was, the mark on the list included: a copy would lose the files'
// identities, which the leftover's mark names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_systems.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::append_to;
using testing::make_record;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_bidclean;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

// A large station: enough records and list that the walk, the read and the
// lookup share their work among threads where CPUs allow.
void large_station(const fs::path &d) {
  std::vector<record_fields> records;
  std::string list;
  constexpr int messages = 120000;
  records.reserve(messages);
  for (int i = 0; i < messages; ++i) {
    char bid[16];
    (void)std::snprintf(bid, sizeof bid, "M%06d_X", i);
    records.push_back({bid});
    // Every third message's BID listed, among BIDs whose messages are gone.
    if (i % 3 == 0)
      list += std::string(bid) + (i % 5 == 0 ? "\n" : " ");
    if (i % 7 == 0)
      list += "GONE" + std::to_string(i) + " ";
  }
  write_file(d / "nebrika.dms", make_store(records));
  write_file(d / "ZELKO.BID", list);
}

struct lock_holder {
  int fd = -1;
  ~lock_holder() {
    if (fd >= 0)
      ::close(fd);
  }
};

struct station_state {
  const char *name;
  std::function<void(const fs::path &, lock_holder &)> make;
  std::int64_t leftover_bids;  // -1: no leftover told
  bool refused;                // the run refuses the station, and so does the report
  bool needs_exchange = false; // made by a run stopped just after its swap of names
};

const std::vector<station_state> &states() {
  static const std::vector<station_state> all = {
      {"plain",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"C3"}, {"A1"}}));
         write_file(d / "ZELKO.BID", "A1 GONE B2 ");
       },
       -1, false},
      {"large", [](const fs::path &d, lock_holder &) { large_station(d); }, -1, false},
      {"list through a link",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}));
         fs::create_directory(d / "lists");
         write_file(d / "lists" / "station.bid", "B2 X9 A1 ");
         fs::create_symlink("lists/station.bid", d / "ZELKO.BID");
       },
       -1, false},
      {"names in another case",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "NEBRIKA.DMS", make_store({{"A1"}, {"b2"}}));
         write_file(d / "zelko.bid", "B2 A1 X9 ");
       },
       -1, false},
      {"a stopped run's leftover with its mark, and a late BID in it",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"LATE7"}, {"NEXT8"}, {"C3"}}));
         write_file(d / "ZELKO.BID", "A1 GONE B2 C3 ");
         int held = ::open((d / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(held, 0);
         run_result killed =
             run_bidclean(d, {.pause_at = "exchanged", .while_paused = [&](int pid) {
                                ASSERT_EQ(::write(held, "LATE7 ", 6), 6);
                                ::kill(pid, SIGKILL);
                              }});
         ::close(held);
         ASSERT_TRUE(killed.paused);
         append_to(d / "ZELKO.BID", "NEXT8 ");
       },
       5, false, true},
      // Its last BID unended: only whole ones are taken in.
      {"a leftover without a mark",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"LATE7"}}));
         write_file(d / "ZELKO.BID", "A1 GONE ");
         write_file(d / "ZKBID$$$", "B2 LATE7 OLD1");
       },
       2, false},
      {"a large leftover without a mark",
       [](const fs::path &d, lock_holder &) {
         large_station(d);
         write_file(d / "ZKBID$$$", "M000001_X M000002_X OLD1 ");
       },
       3, false},
      {"a tail without a separator",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"C3"}}));
         write_file(d / "ZELKO.BID", "A1 GONE B2 C3");
       },
       -1, false},
      {"NULs",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"C3"}, {"D4"}}));
         write_file(d / "ZELKO.BID", std::string("A1 B2\0C3 \nD4 GONE \0\0\0\0", 22));
       },
       -1, false},
      {"carriage returns",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}));
         write_file(d / "ZELKO.BID", "A1\r\nGONE\r\nB2\r\n");
       },
       -1, false},
      {"an empty store",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", "");
         write_file(d / "ZELKO.BID", "A1 B2 ");
       },
       -1, false},
      {"a busy lock",
       [](const fs::path &d, lock_holder &h) {
         write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}));
         write_file(d / "ZELKO.BID", "A1 GONE B2 ");
         h.fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(h.fd, 0);
         ASSERT_EQ(::flock(h.fd, LOCK_EX | LOCK_NB), 0);
       },
       -1, false},
      {"a list of two names",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}}));
         write_file(d / "ZELKO.BID", "A1 GONE ");
         fs::create_hard_link(d / "ZELKO.BID", d / "old.bid");
       },
       -1, true},
      {"a list that is the store",
       [](const fs::path &d, lock_holder &) {
         write_file(d / "nebrika.dms", make_store({{"A1"}}));
         fs::create_symlink("nebrika.dms", d / "ZELKO.BID");
       },
       -1, true},
  };
  return all;
}

// The list the run wrote, wherever the station's list name leads.
std::string list_of(const fs::path &d) {
  for (const char *name : {"ZELKO.BID", "zelko.bid"})
    if (fs::exists(d / name))
      return read_file(d / name);
  return {};
}

// The first `n` CPUs this process may use, or all of them with n == 0.
bool use_cpus(const cpu_set_t &allowed, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && (n == 0 || taken < n); ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &set);
      ++taken;
    }
  return taken >= n && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(ReportAndRun, TheReportsNewListIsTheRunsInEveryState) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  // A file system that cannot swap two names has no moment just after the
  // swap to stop a run at.
  temp_dir probe;
  const bool exchange = testing::probe_grants(probe.path).exchange;
  for (int n : {1, 2, 0}) {
    if (n > cpus)
      continue;
    ASSERT_TRUE(use_cpus(allowed, n));
    for (const station_state &s : states()) {
      if (s.needs_exchange && !exchange) {
        std::printf("%-62s skipped: no RENAME_EXCHANGE here\n", s.name);
        continue;
      }
      SCOPED_TRACE(std::string(s.name) + " on " +
                   (n == 0 ? std::to_string(cpus) : std::to_string(n)) + " CPUs");
      temp_dir d, out;
      lock_holder lock;
      s.make(d.path, lock);
      if (::testing::Test::HasFatalFailure())
        return;
      const std::string before = testing::station_state(d.path);
      testing::run_options opt;
      opt.args = {"--new-list", (out / "new").string(), "--json"};
      run_result told = testing::run_program(BIDCLEAN_REPORT_BINARY, d.path, opt);
      EXPECT_EQ(testing::station_state(d.path), before) << "the report changed the station";

      const int shown_cpus = n == 0 ? cpus : n;
      if (s.refused) {
        EXPECT_EQ(told.status, 2) << told.err;
        EXPECT_FALSE(fs::exists(out / "new"));
        run_result run = run_bidclean(d.path);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(testing::station_state(d.path), before);
        std::printf("%-62s %2d CPUs  report %d  run %d  both refuse\n", s.name, shown_cpus,
                    told.status, run.status);
        continue;
      }
      ASSERT_TRUE(told.status == 0 || told.status == 1) << told.err;
      json j = json::parse(told.out);
      std::int64_t leftover = -1;
      for (const json &w : j.at("warnings"))
        if (w.at("code") == "leftover") {
          const std::string m = w.at("message");
          leftover = std::stoll(m.substr(m.rfind(' ') + 1));
        }
      EXPECT_EQ(leftover, s.leftover_bids) << told.out;

      if (lock.fd >= 0) {
        run_result busy = run_bidclean(d.path);
        EXPECT_EQ(busy.status, 75) << busy.err;
        EXPECT_EQ(testing::station_state(d.path), before);
        ::close(lock.fd);
        lock.fd = -1;
      }
      run_result run = run_bidclean(d.path);
      EXPECT_TRUE(run.status == 0 || run.status == 3) << run.out << run.err;
      const std::string written = list_of(d.path);
      EXPECT_EQ(read_file(out / "new"), written);
      EXPECT_EQ(j.at("run").at("new_list_bytes"), written.size());
      std::printf("%-62s %2d CPUs  report %d  run %d  %zu bytes, the same: %s\n", s.name,
                  shown_cpus, told.status, run.status, written.size(),
                  read_file(out / "new") == written ? "yes" : "NO");
    }
  }
  ASSERT_TRUE(use_cpus(allowed, 0));
}

} // namespace
} // namespace bidclean
