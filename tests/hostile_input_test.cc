// The built program fed what a broken station, a careless sysop or plain bad
// luck leaves in its directory. Whatever it finds, it must end normally with
// its text, change nothing when it refuses, and keep every BID the rules say
// to keep.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::banner;
using testing::make_record;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_bidclean;
using testing::summary;
using testing::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(byte(rng));
  return s;
}

// What a directory holds: each entry's type, and its bytes or link target.
using dir_state = std::map<std::string, std::pair<fs::file_type, std::string>>;

dir_state state_of(const fs::path &dir) {
  dir_state s;
  for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
    fs::file_type t = e.symlink_status().type();
    std::string what = t == fs::file_type::regular   ? read_file(e.path())
                       : t == fs::file_type::symlink ? fs::read_symlink(e.path()).string()
                                                     : "";
    s[e.path().filename().string()] = {t, std::move(what)};
  }
  return s;
}

// Opening a FIFO waits for its other end. Should the program block there, the
// watch opens that end after a while, so the test fails instead of hanging.
struct fifo_watch {
  std::vector<fs::path> fifos;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool fired = false;
  std::vector<int> fds;
  std::thread watcher;

  explicit fifo_watch(const fs::path &dir) {
    for (const fs::directory_entry &e : fs::directory_iterator(dir))
      if (e.symlink_status().type() == fs::file_type::fifo)
        fifos.push_back(e.path());
    if (fifos.empty())
      return;
    watcher = std::thread([this] {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::seconds(30), [this] { return done; }))
        return;
      fired = true;
      for (const fs::path &p : fifos)
        fds.push_back(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    });
  }
  ~fifo_watch() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    if (watcher.joinable())
      watcher.join();
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
};

void put(const fs::path &p, std::string_view bytes) { write_file(p, bytes); }
void put_store(const fs::path &d, const std::vector<record_fields> &recs) {
  write_file(d / "nebrika.dms", make_store(recs));
}

std::string joined(const std::vector<std::string> &keys) {
  std::string s;
  for (const std::string &k : keys)
    s += k + " ";
  return s;
}

struct hostile_case {
  const char *name;
  std::function<void(const fs::path &)> make{};
  // The text after the banner; empty for the summary, whose figures are the
  // list's sizes before and after. Every other text must leave the directory
  // exactly as it was.
  std::string text{};
  std::optional<std::string> list_after{}; // the new list, when it is known exactly
  std::vector<std::string> kept{};         // otherwise keys it must hold, in this order
  std::string warning{};                   // part of what standard error holds, if anything: every
                                           // failure names its cause there
  std::string list = "ZELKO.BID";          // the name the list goes by
};

std::vector<hostile_case> hostile_cases() {
  const std::string not_found_store = "\nFile NEBRIKA.DMS not found!\n";
  const std::string not_found_list = "\nFile ZELKO.BID not found!\n\n";
  const std::string e1 = "\nE1\n\n";
  std::vector<hostile_case> cases;

  cases.push_back({.name = "random bytes as the store, two whole records planted in it",
                   .make =
                       [](const fs::path &d) {
                         std::string s = random_bytes(std::size_t{64} * 128, 1);
                         s.replace(std::size_t{5} * 128, 128, make_record({"keep1"}));
                         s.replace(std::size_t{40} * 128, 128, make_record({"keep2"}));
                         put(d / "nebrika.dms", s);
                         put(d / "ZELKO.BID", "KEEP1 KEEP2 XKEEP3 ");
                       },
                   .kept = {"KEEP1", "KEEP2"}});
  {
    // What follows the last space or line feed may be a BID being written:
    // it goes over as it is.
    std::string binary = random_bytes(1 << 16, 2);
    binary.insert(binary.size() / 2, "\nKEEP1 KEEP2 \n");
    const std::string after_last = binary.substr(binary.find_last_of(" \n") + 1);
    EXPECT_FALSE(after_last.empty());
    cases.push_back({.name = "random binary as the list, keys on a line of their own",
                     .make =
                         [binary](const fs::path &d) {
                           put_store(d, {{"keep1"}, {"gone"}, {"keep2"}});
                           put(d / "ZELKO.BID", binary);
                         },
                     .list_after = "KEEP1 KEEP2 " + after_last});
  }
  cases.push_back({.name = "NUL bytes hide the rest of their line only",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"keep1"}, {"keep2"}, {"keep3"}, {"keep4"}});
                         put(d / "ZELKO.BID",
                             "\0KEEP1 \nKEEP2\0KEEP3 \n"s + std::string(4096, '\0') + "\nKEEP4 ");
                       },
                   .list_after = "KEEP2 KEEP4 "});
  cases.push_back({.name = "carriage returns are ordinary bytes",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"keep1"}, {"keep2\r"}, {"keep3"}, {"\rkeep4"}});
                         put(d / "ZELKO.BID", "KEEP1\r\nKEEP2\r\r\n\rKEEP3\r\n");
                       },
                   .list_after = "KEEP1 KEEP2\r KEEP3 "});
  cases.push_back({.name = "a single 64 MB line with no line feed, one space at its end",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"head1"}, {"gone1"}, {"mid22"}, {"tail3"}});
                         std::string s = "HEAD1" + std::string((32 << 20) - 5, 'x') + "MID22";
                         s += std::string((64 << 20) - s.size() - 6, 'x') + "TAIL3 ";
                         put(d / "ZELKO.BID", s);
                       },
                   .list_after = "HEAD1 MID22 TAIL3 "});
  {
    // Keys of every length from 0 to 21: plain BIDs up to the 13 of a full
    // field, unproto keys from 14 ("U_" and four 3-digit numbers) up to 21
    // (and a sender of 7). Each length has its own letter or hour, so no key
    // is part of another; the list holds those of even length.
    std::vector<record_fields> recs;
    std::vector<std::string> even;
    for (unsigned len = 0; len <= 21; ++len) {
      std::string key;
      if (len <= 13) {
        key = std::string(len, static_cast<char>('A' + len));
        recs.push_back({std::string(len, static_cast<char>('a' + len))});
      } else {
        std::string from(len - 14, 'S');
        unsigned hour = 100 + len;
        key = "U_" + std::to_string(hour) + "111122133" + from;
        recs.push_back({"x unproto_msg", from, hour, 111, 122, 133});
      }
      if (len % 2 == 0)
        even.push_back(key);
    }
    // Their lengths add up to 110, short of a line break, so the new list is
    // the old one.
    cases.push_back({.name = "keys of every length from 0 to 21",
                     .make =
                         [recs, even](const fs::path &d) {
                           put_store(d, recs);
                           put(d / "ZELKO.BID", joined(even));
                         },
                     .list_after = joined(even)});
  }
  cases.push_back(
      {.name = "bid and from filling their fields with no NUL",
       .make =
           [](const fs::path &d) {
             std::string plain = make_record({"ABCDEFGHIJKLM"});
             std::fill(plain.begin() + 117, plain.end(), 'R'); // the bytes after bid
             // "A title" follows the sender.
             std::string unproto = make_record({"unproto_msg12", "SENDERS", 1, 2, 3, 4});
             put(d / "nebrika.dms", plain + unproto);
             put(d / "ZELKO.BID", "ABCDEFGHIJKLM U_1234SENDERS ");
           },
       .list_after = "ABCDEFGHIJKLM U_1234SENDERS "});
  cases.push_back({.name = "a store shorter than one record",
                   .make =
                       [](const fs::path &d) {
                         put(d / "nebrika.dms", std::string(127, 'Q'));
                         put(d / "ZELKO.BID", "A1 ");
                       },
                   .list_after = "",
                   .warning = "127 bytes"});
  cases.push_back({.name = "names in other cases",
                   .make =
                       [](const fs::path &d) {
                         put(d / "Nebrika.DMS", make_store({{"a1"}, {"gone"}}));
                         put(d / "zElKo.BiD", "A1 B2 ");
                       },
                   .list_after = "A1 ",
                   .list = "zElKo.BiD"});
  cases.push_back(
      {.name = "a trailing piece of a record after whole ones",
       .make =
           [](const fs::path &d) {
             put(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}) + std::string(57, 'Q'));
             put(d / "ZELKO.BID", "A1 B2 QQQ ");
           },
       .list_after = "A1 B2 ",
       .warning = "bidclean: nebrika.dms: ignored the last 57 bytes, which do not "
                  "make a whole 128-byte record\n"});
  {
    // Each spelling cleans to other bytes, so the new list shows which store
    // and which list were used; every other look-alike must stay as it was.
    auto look_alikes = [](const fs::path &d) {
      put_store(d, {{"a1"}, {"b2"}, {"c3"}});       // the exact name, sorting last
      put(d / "NEBRIKA.DMS", make_store({{"x1"}})); // a variant sorting first
      put(d / "ZELKO", "A1 B2 C3 ");                // shorter, sorting first
      put(d / "ZELKO.BIDX", "A1 B2 C3 ");           // longer
      put(d / "Zelko.bid", "A1 OLD9 ");             // the first variant in byte order
      put(d / "zelko.BID", "B2 OLD9 ");
      put(d / "zelko.bid", "C3 OLD9 ");
    };
    cases.push_back({.name = "the exact name wins, else the first spelling in byte order",
                     .make = look_alikes,
                     .list_after = "A1 ",
                     .list = "Zelko.bid"});
    cases.push_back({.name = "an exact ZELKO.BID beats every other spelling",
                     .make =
                         [look_alikes](const fs::path &d) {
                           look_alikes(d);
                           put(d / "ZELKO.BID", "B2 OLD9 ");
                         },
                     .list_after = "B2 "});
  }
  cases.push_back({.name = "empty list",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}, {""}});
                         put(d / "ZELKO.BID", "");
                       },
                   .list_after = ""});
  cases.push_back({.name = "empty store and empty list",
                   .make =
                       [](const fs::path &d) {
                         put(d / "nebrika.dms", "");
                         put(d / "ZELKO.BID", "");
                       },
                   .list_after = ""});
  cases.push_back({.name = "a dangling link as the store",
                   .make =
                       [](const fs::path &d) {
                         fs::create_symlink("nowhere", d / "nebrika.dms");
                         put(d / "ZELKO.BID", "A1 ");
                       },
                   .text = not_found_store,
                   .warning = "bidclean: nebrika.dms: No such file or directory\n"});
  cases.push_back({.name = "a directory as the store",
                   .make =
                       [](const fs::path &d) {
                         fs::create_directory(d / "nebrika.dms");
                         put(d / "ZELKO.BID", "A1 ");
                       },
                   .text = not_found_store,
                   .warning = "bidclean: nebrika.dms: not an ordinary file\n"});
  cases.push_back({.name = "a dangling link as the list",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         fs::create_symlink("nowhere", d / "ZELKO.BID");
                       },
                   .text = not_found_list,
                   .warning = "bidclean: ZELKO.BID: No such file or directory\n"});
  cases.push_back({.name = "a directory as the list",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         fs::create_directory(d / "ZELKO.BID");
                       },
                   .text = not_found_list,
                   .warning = "bidclean: ZELKO.BID: not an ordinary file\n"});
  cases.push_back({.name = "a dangling link as ZKBID$$$ is not written through",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         put(d / "ZELKO.BID", "A1 B2 ");
                         fs::create_symlink("made-through-the-link", d / "ZKBID$$$");
                       },
                   .text = e1,
                   .warning = "bidclean: ZKBID$$$: a symbolic link has that name\n"});
  cases.push_back({.name = "ZKBID$$$ a second name of the list",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         put(d / "ZELKO.BID", "A1 B2 ");
                         fs::create_hard_link(d / "ZELKO.BID", d / "ZKBID$$$");
                       },
                   .text = "\nZELKO.BID has other names, left unchanged!\n",
                   .warning = "bidclean: ZELKO.BID: it has other names (hard links), which a "
                              "new list would part from it\n"});
  // A link that leads to a file named "ZKBID$$$": that file is the list or
  // the store, and must not be taken for a leftover.
  cases.push_back({.name = "the list a link to a file named ZKBID$$$",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         put(d / "ZKBID$$$", "A1 B2 ");
                         fs::create_symlink("ZKBID$$$", d / "ZELKO.BID");
                       },
                   .text = e1,
                   .warning = "bidclean: ZKBID$$$: it is the list itself\n"});
  cases.push_back({.name = "the store a link to a file named ZKBID$$$",
                   .make =
                       [](const fs::path &d) {
                         put(d / "ZKBID$$$", make_store({{"a1"}}));
                         fs::create_symlink("ZKBID$$$", d / "nebrika.dms");
                         put(d / "ZELKO.BID", "A1 B2 ");
                       },
                   .text = e1,
                   .warning = "bidclean: ZKBID$$$: it is the message store\n"});
  cases.push_back({.name = "ZKBID$$$ a second name of another file",
                   .make =
                       [](const fs::path &d) {
                         put_store(d, {{"a1"}});
                         put(d / "ZELKO.BID", "A1 B2 ");
                         put(d / "precious", "not a list");
                         fs::create_hard_link(d / "precious", d / "ZKBID$$$");
                       },
                   .text = e1,
                   .warning = "bidclean: ZKBID$$$: a file with another name has that name\n"});
  for (const char *name : {"nebrika.dms", "ZELKO.BID", "ZKBID$$$"}) {
    const std::string n = name;
    cases.push_back(
        {.name = n == "nebrika.dms" ? "a FIFO as the store"
                 : n == "ZELKO.BID" ? "a FIFO as the list"
                                    : "a FIFO as ZKBID$$$",
         .make =
             [n](const fs::path &d) {
               if (n != "nebrika.dms")
                 put_store(d, {{"a1"}});
               if (n != "ZELKO.BID")
                 put(d / "ZELKO.BID", "A1 ");
               ASSERT_EQ(::mkfifo((d / n).c_str(), 0600), 0);
             },
         .text = n == "nebrika.dms" ? not_found_store
                 : n == "ZELKO.BID" ? not_found_list
                                    : e1,
         .warning = n == "ZKBID$$$"
                        ? "bidclean: ZKBID$$$: something other than a file has that name\n"
                        : "bidclean: " + n + ": not an ordinary file\n"});
  }
  return cases;
}

TEST(HostileInput, EveryInputEndsWithItsTextAndKeepsWhatTheRulesKeep) {
  for (const hostile_case &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    testing::temp_dir d;
    c.make(d.path);
    const dir_state before = state_of(d.path);
    testing::run_result r;
    bool blocked = false;
    {
      fifo_watch watch(d.path);
      r = run_bidclean(d.path);
      std::lock_guard lock(watch.mu);
      blocked = watch.fired;
    }
    EXPECT_FALSE(blocked) << "bidclean waited on a FIFO";
    // Every text but the summary is a failure, and the list is as it was.
    EXPECT_EQ(r.status, c.text.empty() ? 0 : 1);
    if (c.warning.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    dir_state after = state_of(d.path);

    if (!c.text.empty()) {
      EXPECT_EQ(r.out, std::string(banner) + c.text);
      EXPECT_TRUE(after == before) << "the directory changed";
      continue;
    }
    ASSERT_EQ(after.count(c.list), 1u);
    const std::string list = after[c.list].second;
    const std::string &old = before.at(c.list).second;
    EXPECT_EQ(r.out, std::string(banner) + summary(static_cast<std::int64_t>(old.size()),
                                                   static_cast<std::int64_t>(list.size())));
    if (c.list_after) {
      EXPECT_EQ(list, *c.list_after);
    }
    std::size_t at = 0;
    for (const std::string &k : c.kept) {
      at = list.find(k + " ", at);
      ASSERT_NE(at, std::string::npos) << k << " was lost from " << list;
    }
    // Apart from the list, nothing in the directory changed.
    after.erase(c.list);
    dir_state others = before;
    others.erase(c.list);
    EXPECT_TRUE(after == others) << "a file other than the list changed";

    // What one run kept, the next keeps too.
    testing::run_result again = run_bidclean(d.path);
    EXPECT_EQ(again.out, std::string(banner) + summary(static_cast<std::int64_t>(list.size()),
                                                       static_cast<std::int64_t>(list.size())));
    EXPECT_EQ(read_file(d / c.list), list);
  }
}

} // namespace
} // namespace bidclean
