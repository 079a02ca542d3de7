// Whom a run trusts with the names it follows, as tables: the link rule
// (may_follow) on links described by their owners and modes, and the store
// check (which_store) on real files, hard links and symbolic links.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix_fs.h"
#include "station/trusted_names.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::temp_dir;
using testing::write_file;

// Users of a Debian system: nobody's only group is nogroup; daemon is in
// neither.
constexpr std::uint32_t root = 0;
constexpr std::uint32_t daemon_user = 1;
constexpr std::uint32_t nobody = 65534;
constexpr std::uint32_t nogroup = 65534;

// Fields other than these three keep their file_info defaults; link_of sets symlink itself, on the
// link alone.
sys::file_info entry(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  sys::file_info f;
  f.uid = uid;
  f.gid = gid;
  f.mode = mode;
  return f;
}

// Owner ids are unsigned, so a negative number can't be a real owner. That is why link_of takes
// target_owner as an int and tests it for >= 0 before casting it back.
constexpr int none_there = -1;

// A link of `owner` to an entry of `target_owner` (none: the entry is not
// there) in a directory of `dir_owner`:`dir_group` with `dir_mode`.
sys::link_seen link_of(std::uint32_t owner, int target_owner, std::uint32_t dir_owner,
                       std::uint32_t dir_group, std::uint32_t dir_mode) {
  // The target gets group 0 and mode 0644 in every case, so rows differ only in owners, in the
  // directory and in who runs. With no target, l.target keeps its defaults and target_exists is
  // false.
  sys::link_seen l;
  l.link = entry(owner, owner, 0777);
  l.link.symlink = true;
  l.target_exists = target_owner >= 0;
  if (l.target_exists)
    l.target = entry(static_cast<std::uint32_t>(target_owner), 0, 0644);
  l.target_dir = entry(dir_owner, dir_group, dir_mode);
  return l;
}

TEST(TrustedNames, WhichLinksAreFollowed) {
  // The expected results rest on this machine's real group membership: the row with a nogroup
  // directory of mode 0775 is followed only if nobody is in nogroup. Elsewhere the table would
  // fail for reasons unrelated to the rule, so it is skipped.
  if (!sys::user_in_group(nobody, nogroup) || sys::user_in_group(daemon_user, nogroup))
    GTEST_SKIP() << "this machine has no nobody in nogroup, or daemon is in nogroup";
  constexpr int none = -1;
  struct row {
    const char *what;
    sys::link_seen link;
    std::uint32_t running;
    bool followed;
  };
  // Rows come in near pairs that change one fact. For a link of nobody run as root, a 0775
  // directory of root:nogroup passes because the group bits (7) let nobody write. With group 1
  // instead, nobody falls to the other bits (5), which lack write, and the link is refused. In the
  // sticky 01777 directory anyone may write, so there the target's owner decides.
  const row rows[] = {
      {"root's link, run as another user", link_of(root, daemon_user, root, root, 0700), nobody,
       true},
      {"the running user's own link to anything", link_of(nobody, root, root, root, 0700), nobody,
       true},
      {"a user's link to its own file in its own directory, run as root",
       link_of(nobody, nobody, nobody, nobody, 0755), root, true},
      {"a user's link to root's file in its own directory, run as root",
       link_of(nobody, root, nobody, nobody, 0755), root, false},
      {"a user's link to another user's file, even run as that user",
       link_of(nobody, daemon_user, nobody, nobody, 0755), daemon_user, false},
      {"a user's link to its own file in root's directory it may not write",
       link_of(nobody, nobody, root, root, 0755), root, false},
      {"a user's link to a name not there, in its own directory",
       link_of(nobody, none, nobody, nobody, 0755), root, true},
      {"a user's link to a name not there, in root's directory",
       link_of(nobody, none, root, root, 0755), root, false},
      {"into a directory its group may write", link_of(nobody, nobody, root, nogroup, 0775), root,
       true},
      {"into a directory a group not its own may write",
       link_of(nobody, nobody, root, daemon_user, 0775), root, false},
      {"into a sticky directory every user may write, to its own file",
       link_of(nobody, nobody, root, root, 01777), root, true},
      {"into a sticky directory every user may write, to root's file",
       link_of(nobody, root, root, root, 01777), root, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(may_follow(r.link, r.running), r.followed) << r.what;
}

// Before the walk of a link's text enters a directory, the link's owner must
// be able to pass through it.
sys::link_seen entering(std::uint32_t owner, std::uint32_t dir_owner, std::uint32_t dir_group,
                        std::uint32_t dir_mode) {
  // The directory holding the target is root's 0755, which nobody may not write. Here the target
  // is the directory about to be entered, so when a link of nobody is run as root and passes, the
  // reason is search permission on that directory and not ownership or write access.
  sys::link_seen l = link_of(owner, none_there, root, root, 0755);
  l.entering = true;
  l.target_exists = true;
  l.target = entry(dir_owner, dir_group, dir_mode);
  return l;
}

TEST(TrustedNames, WhichDirectoriesALinkLeadsThrough) {
  if (!sys::user_in_group(nobody, nogroup) || sys::user_in_group(daemon_user, nogroup))
    GTEST_SKIP() << "this machine has no nobody in nogroup, or daemon is in nogroup";
  // Search is the execute bit of the class the link's owner falls in. For nobody, 0300 on its own
  // directory has it (3 = write and search) though it can't be read, while 0600 lacks it. 0750
  // passes through the group bits (5) for nogroup, but with group 1 nobody gets the other bits
  // (0). In the last two rows the link is root's or the running user's own, and the mode does not
  // matter.
  const struct {
    const char *what;
    sys::link_seen link;
    std::uint32_t running;
    bool entered;
  } rows[] = {
      {"a user's link through root's 0700 directory", entering(nobody, root, root, 0700), root,
       false},
      {"through root's 0755 directory", entering(nobody, root, root, 0755), root, true},
      {"through its group's 0750 directory", entering(nobody, root, nogroup, 0750), root, true},
      {"through another group's 0750 directory", entering(nobody, root, daemon_user, 0750), root,
       false},
      {"through its own 0300 directory, which it may search",
       entering(nobody, nobody, nobody, 0300), root, true},
      {"through its own 0600 directory, which it may not search",
       entering(nobody, nobody, nobody, 0600), root, false},
      {"root's link through root's 0700 directory", entering(root, root, root, 0700), nobody, true},
      {"the running user's own link through a 0700 root directory",
       entering(nobody, root, root, 0700), nobody, true},
  };
  for (const auto &r : rows)
    EXPECT_EQ(may_follow(r.link, r.running), r.entered) << r.what;
}

// A directory's access ACL that gives `user` write, through a mask that lets
// it (or not): version 2, then tag, permission bits and id per entry.
std::string acl_naming(std::uint32_t user, bool mask_writes) {
  std::string b;
  // Writes the low `width` bytes of v, least significant first: put(2, 4) appends 02 00 00 00. The
  // whole ACL is 4 bytes of version and five entries of 8 bytes, 44 in all.
  auto put = [&b](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
      b += static_cast<char>(v >> (8 * i) & 0xff);
  };
  put(2, 4);
  // Fills the id of entries that name no particular user or group; only the 0x02 entry carries a
  // real one.
  const std::uint32_t no_id = 0xffffffff;
  const struct {
    std::uint16_t tag, perm;
    // In order: owner, named user, owning group, mask, others. The mask limits the named user: 7 &
    // 7 leaves write, 7 & 5 takes it away. The group and others entries are 5, so neither can give
    // write in its place.
    std::uint32_t id;
  } entries[] = {{0x01, 7, no_id},
                 {0x02, 7, user},
                 {0x04, 5, no_id},
                 {0x10, static_cast<std::uint16_t>(mask_writes ? 7 : 5), no_id},
                 {0x20, 5, no_id}};
  for (const auto &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return b;
}

TEST(TrustedNames, ADirectorysAclDecidesForTheLinksOwner) {
  for (bool mask_writes : {true, false}) {
    SCOPED_TRACE(mask_writes ? "the mask lets the named user write" : "the mask takes it away");
    // Once an ACL has a mask, the mode's group bits show that mask, so 0775 goes with mask 7 and
    // 0755 with mask 5. The target is nobody's own file, which leaves write access to the
    // directory as the deciding fact.
    sys::link_seen l = link_of(nobody, nobody, root, root, mask_writes ? 0775 : 0755);
    l.target_dir_acl = acl_naming(nobody, mask_writes);
    EXPECT_EQ(may_follow(l, root), mask_writes);
  }
}

// The entry `name` in `dir`, as a run holds it.
sys::place place_of(const fs::path &dir, const std::string &name) {
  // The callback accepts each link, so link trust plays no part in the store tests. EXPECT is used
  // because gtest's ASSERT macros need a function returning void; a failure is recorded and `at`
  // is still returned.
  sys::place at;
  sys::link_seen refused;
  EXPECT_EQ(sys::resolve_place((dir / name).string(), at,
                               [](const sys::link_seen &) { return true; }, refused),
            sys::resolve_status::ok);
  return at;
}

sys::file_info info_of(const fs::path &p) {
  sys::file_info f;
  EXPECT_TRUE(sys::stat_path(p.string(), f)) << p;
  return f;
}

TEST(TrustedNames, WhichFilesAreAStore) {
  temp_dir d;
  const fs::path ours = d / "station";
  const fs::path other = d / "other";
  fs::create_directory(ours);
  fs::create_directory(other);
  write_file(ours / "nebrika.dms", "our store");
  write_file(ours / "list.bid", "a list");
  // Taken once for all rows. They rebuild only `other`, and removing a hard link there drops a
  // name, not the file in `ours`.
  const sys::file_info our_store = info_of(ours / "nebrika.dms");
  struct row {
    const char *what;
    std::function<void()> make; // in `other`, then the entry judged is other/x.bid
    store_match match;
  };
  // The lambdas only run inside the loop, once `other` has been emptied for their row.
  const row rows[] = {
      {"a file of its own", [&] { write_file(other / "x.bid", "a list"); }, store_match::none},
      {"a hard link to our store",
       [&] { fs::create_hard_link(ours / "nebrika.dms", other / "x.bid"); }, store_match::ours},
      {"the same file as its directory's store",
       [&] {
         write_file(other / "x.bid", "their store");
         fs::create_hard_link(other / "x.bid", other / "nebrika.dms");
       },
       store_match::other},
      {"the same file as its directory's store named in another case",
       [&] {
         write_file(other / "x.bid", "their store");
         fs::create_hard_link(other / "x.bid", other / "NEBRIKA.DMS");
       },
       store_match::other},
      {"what its directory's store, a link, leads to",
       [&] {
         // The link's text is relative, so it leads to x.bid in the same directory.
         write_file(other / "x.bid", "their store");
         fs::create_symlink("x.bid", other / "nebrika.dms");
       },
       store_match::other},
      {"beside a store that is another file",
       [&] {
         write_file(other / "x.bid", "a list");
         write_file(other / "nebrika.dms", "their store");
       },
       store_match::none},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Rows reuse the same names, and creating a link over an existing name would throw.
    fs::remove_all(other);
    fs::create_directory(other);
    r.make();
    const sys::place at = place_of(other, "x.bid");
    EXPECT_EQ(which_store(at, info_of(other / "x.bid"), our_store), r.match);
  }
  // Named as a store, in any case, a file is one, whatever it holds.
  for (const char *name : {"nebrika.dms", "NEBRIKA.DMS", "Nebrika.Dms"}) {
    SCOPED_TRACE(name);
    fs::remove_all(other);
    fs::create_directory(other);
    // The same text under the name x.bid gives none in the table above, so here the name decides.
    // The file is not the one in `ours`, hence other.
    write_file(other / name, "a list");
    EXPECT_EQ(which_store(place_of(other, name), info_of(other / name), our_store),
              store_match::other);
  }
}

} // namespace
} // namespace bidclean
