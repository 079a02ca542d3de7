// Links planted by a station's user, run as root, as that user and as another
// user, with real users and real links: a run follows a link only where its
// owner could have written, never writes a message store, and leaves every
// file it refuses byte for byte as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_systems.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::make_store;
using testing::read_file;
using testing::summary;
using testing::write_file;

// The station's own user, who may write the station's directory and its own
// files; another station's user; and a user with neither.
constexpr std::uint32_t station_user = 65534;
constexpr std::uint32_t other_station_user = 4242;
constexpr std::uint32_t stranger = 4343;

// Every entry under a directory: its type, owner, permission bits, and its
// bytes or its link's text.
using tree_state = std::map<std::string, std::string>;

// Walks the tree without following links to directories, so a planted link shows up as one entry
// and what it leads to is not read through it. Names are relative to top, which itself has no
// entry. Times and inode numbers are left out: a file replaced by one with the same bytes, owner
// and mode compares equal.
tree_state state_of(const fs::path &top) {
  tree_state s;
  for (auto e = fs::recursive_directory_iterator(top); e != fs::recursive_directory_iterator();
       ++e) {
    if (e->path().filename() == "bin") { // the programs, not the machine's files
      // Skipping the entry alone would still let the iterator go down into the directory.
      e.disable_recursion_pending();
      continue;
    }
    // lstat describes the link itself, so its owner is compared too; stat would report the
    // target's owner and fail on a dangling link.
    struct stat st {};
    if (::lstat(e->path().c_str(), &st) != 0)
      throw std::runtime_error("cannot look at " + e->path().string());
    // st_mode is printed whole, in decimal, so the file type and the sticky bit are part of the
    // comparison.
    std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode))
      what += read_file(e->path());
    else if (S_ISLNK(st.st_mode))
      what += "-> " + fs::read_symlink(e->path()).string();
    s[e->path().lexically_relative(top).string()] = what;
  }
  return s;
}

// Gives a path its owner, with the group set to the same number, and its mode. lchown changes a
// link and not its target, but chmod follows links, so for a link the mode is ignored; otherwise
// planting a link would alter the very file it points to.
void own(const fs::path &p, std::uint32_t user, mode_t mode) {
  if (::lchown(p.c_str(), user, user) != 0 ||
      (!fs::is_symlink(fs::symlink_status(p)) && ::chmod(p.c_str(), mode) != 0))
    throw std::runtime_error("cannot give " + p.string() + " its owner");
}

// A small machine: the station's directory and the station user's own list
// directory, another station, another user's home, and a root-only
// directory; and the programs copied where every user can reach them.
struct machine {
  // Declared first because the paths below are initialized from it, in order of declaration.
  testing::temp_dir top;
  fs::path bin = top / "bin";
  fs::path station = top / "station";
  fs::path lists = top / "lists";
  fs::path other = top / "other";
  fs::path home = top / "home4242";
  fs::path secret = top / "secret";
  fs::path shared = top / "shared"; // sticky and writable by all, as /tmp
  static constexpr const char *shadow_text = "root:$6$salt$hash:20000:0:99999:7:::\n"
                                             "DAEMON:*: :0:99999: 0:0:99999\n";

  // Builds everything as root and hands files over afterwards. The station's list "A1 X9 B2 " has
  // one key, X9, that its store lacks, so a clean turns 9 bytes into the 6 of "A1 B2 ", the
  // figures the rows expect from summary(9, 6).
  machine() {
    // Runs as other users have to pass through this directory to reach the station, but may not
    // change the names in it.
    own(top.path, 0, 0755);
    fs::create_directory(bin);
    for (const char *p : {BIDCLEAN_BINARY, BIDCLEAN_PAUSED}) {
      fs::copy_file(p, bin / fs::path(p).filename());
      own(bin / fs::path(p).filename(), 0, 0755);
    }
    for (const fs::path &d : {station, lists, other, home, secret, shared})
      fs::create_directory(d);
    write_file(station / "nebrika.dms", make_store({{"A1"}, {"B2"}, {"DAEMON:*"}}));
    write_file(station / "ZELKO.BID", "A1 X9 B2 ");
    write_file(lists / "station.bid", "A1 X9 B2 ");
    for (const fs::path &p : {station, lists})
      own(p, station_user, 0755);
    for (const fs::path &p :
         {station / "nebrika.dms", station / "ZELKO.BID", lists / "station.bid"})
      own(p, station_user, 0644);
    write_file(other / "nebrika.dms", make_store({{"C3"}}));
    write_file(other / "ZELKO.BID", "C3 D4 ");
    write_file(home / "authorized_keys", "ssh-ed25519 AAAAC3Nza user@host\n");
    for (const fs::path &p : {other, home})
      own(p, other_station_user, 0755);
    for (const fs::path &p : {other / "nebrika.dms", other / "ZELKO.BID"})
      own(p, other_station_user, 0644);
    own(home / "authorized_keys", other_station_user, 0600);
    write_file(secret / "shadow", shadow_text);
    own(secret / "shadow", 0, 0600);
    own(secret, 0, 0700);
    // With the sticky bit, users may create files here but may not rename or remove a file of
    // another user, unless they own the directory or are root.
    own(shared, 0, 01777);
  }

  // A symbolic link at `at` to `target`, made by `user`.
  static void link(const fs::path &target, const fs::path &at, std::uint32_t user) {
    // Creating a link fails where the name exists, so the old entry goes first. Removing works on
    // the name itself: a link is removed and its target stays, and a missing name is no error.
    fs::remove(at);
    fs::create_symlink(target, at);
    own(at, user, 0);
  }

  // Runs the program in the station's directory. An empty `as` sets no user, so the run keeps the
  // test's own, which is root wherever these tests are not skipped. A named pause point selects
  // the bidclean_paused program, and while_paused then changes the machine at that point of the
  // run.
  testing::run_result run(std::optional<std::uint32_t> as, const std::string &pause_at = {},
                          const std::function<void()> &while_paused = {}) const {
    testing::run_options opt;
    opt.as_user = as;
    opt.pause_at = pause_at;
    if (while_paused)
      opt.while_paused = [&](int) { while_paused(); };
    return testing::run_program(bin / (pause_at.empty() ? "bidclean" : "bidclean_paused"), station,
                                opt);
  }
};

const std::string list_refused =
    "\nZELKO.BID is reached through a link that is not followed, left unchanged!\n";
const std::string store_refused =
    "\nFile NEBRIKA.DMS is reached through a link that is not followed!\n";
const std::string is_a_store = "\nZELKO.BID is a message store, left unchanged!\n";
// Names the link's owner, not the user running the program, so the same text is expected from runs
// as root and as the stranger. The number is station_user's, which is why rows with root's links
// do not use it.
const std::string untrusted = "a symbolic link of user 65534 leads to a file that user could not "
                              "have changed\n";

// Each way of running against each link a station's user can plant, the
// station's own link, and root's. A refused run leaves the whole machine as
// it was; a clean replaces only the station user's list.
TEST(LinkTrust, EachWayOfRunningAgainstEachPlantedLink) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users and runs as them need root";
  const std::optional<std::uint32_t> as_root;
  const std::optional<std::uint32_t> as_owner = station_user;
  const std::optional<std::uint32_t> as_stranger = stranger;
  using setup = std::function<void(const machine &)>;
  struct row {
    const char *name;
    std::optional<std::uint32_t> as;
    setup plant;
    std::string out; // after the banner
    std::string err;
    std::string cleaned{}; // the list's file that becomes "A1 B2 ", from the top
    std::string pause_at{};
    setup while_paused{};
  };
  const fs::path list = "ZELKO.BID";
  const row rows[] = {
      {"the station's own link to its own list, as root", as_root,
       [&](const machine &m) { m.link(m.lists / "station.bid", m.station / list, station_user); },
       summary(9, 6), "", "lists/station.bid"},
      {"the station's own link to its own list, as its owner", as_owner,
       [&](const machine &m) { m.link(m.lists / "station.bid", m.station / list, station_user); },
       summary(9, 6), "", "lists/station.bid"},
      {"root's link to the station's list, as its owner", as_owner,
       [&](const machine &m) { m.link(m.lists / "station.bid", m.station / list, 0); },
       summary(9, 6), "", "lists/station.bid"},
      {"root's link to the station's store, as its owner", as_owner,
       [&](const machine &m) {
         fs::rename(m.station / "nebrika.dms", m.lists / "store.dms");
         m.link(m.lists / "store.dms", m.station / "nebrika.dms", 0);
       },
       summary(9, 6), "", "station/ZELKO.BID"},
      {"the station's own relative link through its own chain, as root", as_root,
       [&](const machine &m) {
         m.link("station.bid", m.lists / "hop", station_user);
         m.link("../lists/hop", m.station / list, station_user);
       },
       summary(9, 6), "", "lists/station.bid"},
      {"the station's own link into a sticky shared directory, as root", as_root,
       [&](const machine &m) {
         write_file(m.shared / "station.bid", "A1 X9 B2 ");
         own(m.shared / "station.bid", station_user, 0644);
         m.link(m.shared / "station.bid", m.station / list, station_user);
       },
       summary(9, 6), "", "shared/station.bid"},
      {"the same, with another user's ZKBID$$$ there, as root", as_root,
       [&](const machine &m) {
         write_file(m.shared / "station.bid", "A1 X9 B2 ");
         own(m.shared / "station.bid", station_user, 0644);
         write_file(m.shared / "ZKBID$$$", "not the station's");
         own(m.shared / "ZKBID$$$", other_station_user, 0644);
         m.link(m.shared / "station.bid", m.station / list, station_user);
       },
       "\nE1\n\n", "bidclean: ZKBID$$$: Operation not permitted\n"},
      {"linked to another user's file in a sticky shared directory, as root", as_root,
       [&](const machine &m) {
         write_file(m.shared / "theirs", "A1 X9 B2 ");
         own(m.shared / "theirs", other_station_user, 0644);
         m.link(m.shared / "theirs", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to its own store, as root", as_root,
       [&](const machine &m) { m.link("nebrika.dms", m.station / list, station_user); }, is_a_store,
       "bidclean: ZELKO.BID: it is the message store\n"},
      {"linked to its own store, as its owner", as_owner,
       [&](const machine &m) { m.link("nebrika.dms", m.station / list, station_user); }, is_a_store,
       "bidclean: ZELKO.BID: it is the message store\n"},
      {"linked to its own store, as another user", as_stranger,
       [&](const machine &m) { m.link("nebrika.dms", m.station / list, station_user); }, is_a_store,
       "bidclean: ZELKO.BID: it is the message store\n"},
      {"a hard link to its own store, as root", as_root,
       [&](const machine &m) {
         fs::remove(m.station / list);
         fs::create_hard_link(m.station / "nebrika.dms", m.station / list);
       },
       is_a_store, "bidclean: ZELKO.BID: it is the message store\n"},
      {"linked to another station's store, as root", as_root,
       [&](const machine &m) { m.link(m.other / "nebrika.dms", m.station / list, station_user); },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to another station's store by root, as root", as_root,
       [&](const machine &m) { m.link(m.other / "nebrika.dms", m.station / list, 0); }, is_a_store,
       "bidclean: ZELKO.BID: it is the message store of its own directory\n"},
      {"linked to another station's store, as its owner", as_owner,
       [&](const machine &m) { m.link(m.other / "nebrika.dms", m.station / list, station_user); },
       is_a_store, "bidclean: ZELKO.BID: it is the message store of its own directory\n"},
      {"linked by root to another station's store by its name, itself a link there, as root",
       as_root,
       [&](const machine &m) {
         fs::rename(m.other / "nebrika.dms", m.other / "store.dat");
         m.link("store.dat", m.other / "nebrika.dms", other_station_user);
         m.link(m.other / "nebrika.dms", m.station / list, 0);
       },
       is_a_store, "bidclean: ZELKO.BID: it is the message store of its own directory\n"},
      {"linked to a hard link of another station's store, by root, as root", as_root,
       [&](const machine &m) {
         fs::create_hard_link(m.other / "nebrika.dms", m.other / "old.bid");
         m.link(m.other / "old.bid", m.station / list, 0);
       },
       is_a_store, "bidclean: ZELKO.BID: it is the message store of its own directory\n"},
      {"linked to its own file in a 0700 root directory, as root", as_root,
       [&](const machine &m) {
         write_file(m.secret / "station.bid", "A1 X9 B2 ");
         own(m.secret / "station.bid", station_user, 0644);
         m.link(m.secret / "station.bid", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to its own file in a root directory it may read, as another user", as_stranger,
       [&](const machine &m) {
         write_file(m.top / "station.bid", "A1 X9 B2 ");
         own(m.top / "station.bid", station_user, 0644);
         m.link(m.top / "station.bid", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to a root-only file in a 0700 root directory, as root", as_root,
       [&](const machine &m) { m.link(m.secret / "shadow", m.station / list, station_user); },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      // Refused before the run tries the directory: its owner could not enter it.
      {"linked to a root-only file in a 0700 root directory, as another user", as_stranger,
       [&](const machine &m) { m.link(m.secret / "shadow", m.station / list, station_user); },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to a file in another user's directory, as another user", as_stranger,
       [&](const machine &m) {
         m.link(m.home / "authorized_keys", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to a root-only file in a 0700 root directory, as its owner", as_owner,
       [&](const machine &m) { m.link(m.secret / "shadow", m.station / list, station_user); },
       "\nFile ZELKO.BID not found!\n\n", "bidclean: ZELKO.BID: Permission denied\n"},
      {"linked to a file in another user's directory, as root", as_root,
       [&](const machine &m) {
         m.link(m.home / "authorized_keys", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"linked to a directory, as root", as_root,
       [&](const machine &m) { m.link(m.secret, m.station / list, station_user); }, list_refused,
       "bidclean: ZELKO.BID: " + untrusted},
      {"linked to a directory, with a slash, as root", as_root,
       [&](const machine &m) { m.link(m.secret.string() + "/", m.station / list, station_user); },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"a chain whose second link leaves the user's files, as root", as_root,
       [&](const machine &m) {
         m.link(m.secret / "shadow", m.lists / "hop", station_user);
         m.link(m.lists / "hop", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"a chain through another user's link to that user's own file, as root", as_root,
       [&](const machine &m) {
         m.link(m.home / "authorized_keys", m.home / "hop", other_station_user);
         m.link(m.home / "hop", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"through a link to a directory inside a link's text, as root", as_root,
       [&](const machine &m) {
         m.link(m.secret, m.lists / "d", station_user);
         m.link(m.lists / "d" / "shadow", m.station / list, station_user);
       },
       list_refused, "bidclean: ZELKO.BID: " + untrusted},
      {"a link swapped in between the look and the open, as root", as_root, [](const machine &) {},
       list_refused, "bidclean: ZELKO.BID: made a symbolic link while it was opened\n", "",
       "list-found",
       [&](const machine &m) { m.link(m.secret / "shadow", m.station / list, station_user); }},
      {"what the station's own link leads to swapped between the look and the open, as root",
       as_root,
       [&](const machine &m) { m.link(m.lists / "station.bid", m.station / list, station_user); },
       "\nZELKO.BID changed during the run, left unchanged!\n",
       "bidclean: ZELKO.BID: replaced by another file during the run\n", "", "list-found",
       [&](const machine &m) {
         // As a machine without protected hard links lets the station's user.
         fs::remove(m.lists / "station.bid");
         fs::create_hard_link(m.secret / "shadow", m.lists / "station.bid");
       }},
      {"what the store's own link leads to swapped between the look and the open, as root", as_root,
       [&](const machine &m) {
         fs::rename(m.station / "nebrika.dms", m.lists / "store.dms");
         m.link(m.lists / "store.dms", m.station / "nebrika.dms", station_user);
       },
       "\nFile NEBRIKA.DMS could not be read!\n",
       "bidclean: nebrika.dms: replaced by another file during the run\n", "", "store-found",
       [&](const machine &m) {
         fs::remove(m.lists / "store.dms");
         fs::create_hard_link(m.secret / "shadow", m.lists / "store.dms");
       }},
      {"a directory in root's link to the store swapped for a link between its look and its open, "
       "as root",
       as_root,
       [&](const machine &m) {
         fs::create_directory(m.station / "sub");
         own(m.station / "sub", station_user, 0755);
         fs::rename(m.station / "nebrika.dms", m.station / "sub" / "store.dms");
         m.link("sub/store.dms", m.station / "nebrika.dms", 0);
         write_file(m.secret / "store.dms", make_store({{"X9"}}));
         own(m.secret / "store.dms", 0, 0600);
       },
       "\nFile NEBRIKA.DMS not found!\n", "bidclean: nebrika.dms: Not a directory\n", "",
       "dir-judged",
       [&](const machine &m) {
         // Opened as a directory without following a link, a link is no directory.
         fs::rename(m.station / "sub", m.station / "sub.old");
         m.link(m.secret, m.station / "sub", station_user);
       }},
      {"the store linked to a root-only file, as root", as_root,
       [&](const machine &m) {
         m.link(m.secret / "shadow", m.station / "nebrika.dms", station_user);
       },
       store_refused, "bidclean: nebrika.dms: " + untrusted},
      {"the store swapped for a link between the look and the open, as root", as_root,
       [](const machine &) {}, store_refused,
       "bidclean: nebrika.dms: made a symbolic link while it was opened\n", "", "store-found",
       [&](const machine &m) {
         m.link(m.secret / "shadow", m.station / "nebrika.dms", station_user);
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    machine m;
    r.plant(m);
    tree_state before = state_of(m.top.path);
    testing::run_result got = m.run(r.as, r.pause_at, [&] {
      r.while_paused(m);
      before = state_of(m.top.path); // the swap is the attacker's, not the run's
    });
    EXPECT_EQ(got.out, std::string(banner) + r.out);
    EXPECT_EQ(got.err, r.err);
    // Refused or stopped runs leave the list as it was and say so by their status.
    EXPECT_EQ(got.status, r.cleaned.empty() ? 1 : 0);
    EXPECT_EQ(got.paused, !r.pause_at.empty());
    tree_state after = state_of(m.top.path);
    if (!r.cleaned.empty()) {
      const fs::path cleaned = m.top / r.cleaned;
      EXPECT_EQ(read_file(cleaned), "A1 B2 ");
      after.erase(r.cleaned);
      before.erase(r.cleaned);
      struct stat st {};
      ASSERT_EQ(::stat(cleaned.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, station_user);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(m.secret / "shadow"), machine::shadow_text);
  }
}

// While a run as root holds the list read, the station's user swaps the
// store for a link to a root-only store whose keys the list was made to
// guess. The store is opened again for the walk through the same judged
// walk as the first time: the link is refused, and neither the root-only
// file nor its directory, which the link's owner could not enter, is ever
// opened (no open is seen on either), so the new list cannot tell which of
// the guesses it holds.
TEST(LinkTrust, StoreSwappedForALinkOnceTheListIsReadIsNeverOpened) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users need root";
  machine m;
  const fs::path keys = m.secret / "keys.dms";
  write_file(keys, make_store({{"SECRETKEY123"}}));
  own(keys, 0, 0600);
  const std::string guesses = "A1 SECRETKEY123 SECRETKEY124 ";
  write_file(m.station / "ZELKO.BID", guesses);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, keys.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, m.secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  testing::run_result got = m.run(std::nullopt, "list-read",
                                  [&] { m.link(keys, m.station / "nebrika.dms", station_user); });
  char events[4096];
  const ssize_t seen = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_TRUE(got.paused);
  EXPECT_EQ(got.out, std::string(banner) + store_refused);
  EXPECT_EQ(got.err, "bidclean: nebrika.dms: " + untrusted);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(read_file(m.station / "ZELKO.BID"), guesses);
  EXPECT_LT(seen, 0) << "the root-only store or its directory was opened";
}

// In the station's directory, which its user may write: "a", the user's
// own, and "locked", which the user cannot enter, each holding sub/ZELKO.BID
// of the user's own; the station's list is the user's link into "a".
void plant_locked_beside_own(const machine &m, mode_t locked_mode) {
  for (const char *d : {"a", "locked"}) {
    fs::create_directories(m.station / d / "sub");
    write_file(m.station / d / "sub" / "ZELKO.BID", "A1 X9 B2 ");
    own(m.station / d / "sub" / "ZELKO.BID", station_user, 0644);
    own(m.station / d / "sub", station_user, 0755);
    own(m.station / d, d[0] == 'a' ? station_user : 0, d[0] == 'a' ? 0755 : locked_mode);
  }
}

// Whenever the walk of the user's link is held just after it judged a
// directory by its name, the user renames the directories, as the user may:
// the locked one in the place of its own when the walk is held the first
// time, back again the second, and in again the third (when the list is
// followed again under the lock). The directory the walk opens is judged as
// well, so a run as root never replaces the list inside the locked one.
TEST(LinkTrust, ADirectorySwappedInAfterItsLookIsJudgedAsOpened) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users need root";
  machine m;
  plant_locked_beside_own(m, 0700);
  m.link("a/sub/ZELKO.BID", m.station / "ZELKO.BID", station_user);
  auto swap = [&](bool in) {
    const fs::path a = m.station / "a";
    const fs::path away = m.station / (in ? "a.own" : "locked");
    const fs::path back = m.station / (in ? "locked" : "a.own");
    fs::rename(a, away);
    fs::rename(back, a);
  };
  testing::run_options opt;
  opt.pause_at = "dir-judged";
  opt.while_paused = [&](int) { swap(true); };
  opt.at_later_pauses = [&](int times) {
    if (times == 2 || times == 3)
      swap(times == 3);
  };
  testing::run_result got = testing::run_program(m.bin / "bidclean_paused", m.station, opt);
  EXPECT_TRUE(got.paused);
  EXPECT_EQ(got.out, std::string(banner) + list_refused);
  EXPECT_EQ(got.err, "bidclean: ZELKO.BID: " + untrusted);
  EXPECT_EQ(got.status, 1);
  const fs::path locked = m.station / (fs::exists(m.station / "a.own") ? "a" : "locked");
  EXPECT_EQ(read_file(locked / "sub" / "ZELKO.BID"), "A1 X9 B2 ");
}

// A build under AddressSanitizer, without /proc, says on standard error that
// it cannot name itself; those notes (lines from "==", and what follows
// them) are not the run's.
std::string without_sanitizer_notes(const std::string &err) {
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    std::string_view line(err.data() + at, end - at);
    if (line.rfind("==", 0) != 0 && line.rfind("False positive error reports", 0) != 0 &&
        line.rfind("For details see https://github.com/google/sanitizers", 0) != 0)
      kept += line;
    at = end;
  }
  return kept;
}

// A directory that its ACL closes to the link's owner, though its mode lets
// everyone search it, on a machine without /proc (a new mount namespace
// where it is unmounted), where an ACL cannot be read by name: the
// directory opened tells it, and the link is refused there too.
TEST(LinkTrust, ADirectoryClosedByItsAclIsRefusedWithoutProc) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users need root";
  auto shell = [](const std::string &cmd) { return std::system(cmd.c_str()) == 0; };
  const std::string without_proc = "unshare -m --propagation private sh -c "
                                   "'umount -l /proc && exec \"$0\" \"$@\"' ";
  if (!shell(without_proc + "sh -c '! test -e /proc/self' 2>/dev/null"))
    GTEST_SKIP() << "no mount namespace without /proc can be made here";
  machine m;
  if (!testing::probe_grants(m.station).acls || !shell("setfacl --version >/dev/null 2>&1"))
    GTEST_SKIP() << "no ACLs here (Debian: acl)";
  plant_locked_beside_own(m, 0755);
  ASSERT_TRUE(shell("setfacl -m u:" + std::to_string(station_user) + ":--- " +
                    (m.station / "locked").string()));
  m.link("locked/sub/ZELKO.BID", m.station / "ZELKO.BID", station_user);
  for (bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    testing::run_options opt;
    if (!proc)
      opt.args = {"-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "umount -l /proc && exec \"$0\" \"$@\"",
                  (m.bin / "bidclean").string()};
    testing::run_result got = testing::run_program(
        proc ? m.bin / "bidclean" : fs::path("/usr/bin/unshare"), m.station, opt);
    EXPECT_EQ(got.out, std::string(banner) + list_refused);
    EXPECT_EQ(without_sanitizer_notes(got.err), "bidclean: ZELKO.BID: " + untrusted);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_file(m.station / "locked" / "sub" / "ZELKO.BID"), "A1 X9 B2 ");
  }
}

#ifdef BIDCLEAN_REPORT_BINARY
// The report's --new-list as root, aimed through links of the station's user
// and at another station's store: refused with nothing written, and written
// through the user's own link.
TEST(LinkTrust, ReportNewListFollowsOnlyTrustedLinksAndWritesNoStore) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users need root";
  struct row {
    const char *name;
    std::function<void(const machine &)> plant;
    std::string new_list; // relative to the top
    std::string err;      // after "bidclean-report: NEW_LIST: "
    std::string written;  // what the new list's file then holds, "" when refused
  };
  const row rows[] = {
      {"the user's link to a root-only file",
       [](const machine &m) { m.link(m.secret / "shadow", m.lists / "preview", station_user); },
       "lists/preview", untrusted, ""},
      {"the user's link to another user's file",
       [](const machine &m) {
         m.link(m.home / "authorized_keys", m.lists / "preview", station_user);
       },
       "lists/preview", untrusted, ""},
      {"the user's link to a root directory, then a name in it",
       [](const machine &m) { m.link(m.secret, m.lists / "d", station_user); }, "lists/d/new",
       untrusted, ""},
      {"another station's store by its name", [](const machine &) {}, "other/nebrika.dms",
       "is a message store; the new list is not written there\n", ""},
      {"another station's store by a second name",
       [](const machine &m) { fs::create_hard_link(m.other / "nebrika.dms", m.other / "second"); },
       "other/second", "is a message store; the new list is not written there\n", ""},
      {"another station's store through root's link",
       [](const machine &m) { m.link(m.other / "nebrika.dms", m.top / "to-other", 0); }, "to-other",
       "is a message store; the new list is not written there\n", ""},
      {"another station's store by its file's name, its store's name a link to it",
       [](const machine &m) {
         fs::rename(m.other / "nebrika.dms", m.other / "store.dat");
         m.link("store.dat", m.other / "nebrika.dms", other_station_user);
       },
       "other/store.dat", "is a message store; the new list is not written there\n", ""},
      // Refused by its name before it is opened, so that no empty store is made.
      {"a store's name in another case beside another station's store", [](const machine &) {},
       "other/NEBRIKA.DMS", "is a message store; the new list is not written there\n", ""},
      {"a store's name where there is no store", [](const machine &) {}, "lists/nebrika.dms",
       "is a message store; the new list is not written there\n", ""},
      {"the user's link to a file of its own yet to be made",
       [](const machine &m) { m.link("new.bid", m.lists / "preview", station_user); },
       "lists/preview", "", "A1 B2 "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    machine m;
    r.plant(m);
    const tree_state before = state_of(m.top.path);
    testing::run_options opt;
    opt.args = {"-C", "station", "--new-list", r.new_list};
    testing::run_result got = testing::run_program(BIDCLEAN_REPORT_BINARY, m.top.path, opt);
    tree_state after = state_of(m.top.path);
    if (r.written.empty()) {
      EXPECT_EQ(got.status, 2);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "bidclean-report: " + r.new_list + ": " + r.err);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(read_file(m.lists / "new.bid"), r.written);
      after.erase("lists/new.bid");
      EXPECT_EQ(after, before);
    }
  }
}

// The report reads only through links it would follow to write: a store
// planted as a link to a root-only file is not read, so its bytes cannot be
// told from the figures or the kept keys.
TEST(LinkTrust, ReportReadsNoStoreThroughAPlantedLink) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users need root";
  machine m;
  m.link(m.secret / "shadow", m.station / "nebrika.dms", station_user);
  testing::run_options opt;
  opt.args = {"--kept"};
  testing::run_result got = testing::run_program(BIDCLEAN_REPORT_BINARY, m.station, opt);
  EXPECT_EQ(got.status, 2);
  // Nothing may be printed before the refusal, not even figures, since those would already depend
  // on the bytes of the linked file.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "bidclean-report: nebrika.dms: " + untrusted);
}
#endif

} // namespace
} // namespace bidclean
