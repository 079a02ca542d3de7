// Whoever could write the old list can write the new one: real users, real
// ACLs set with setfacl, and a station on a file system that keeps no ACLs.
// A run by a user who is not the list's owner makes a new list of that user,
// so the ACL's entries and mask decide whether the station keeps its access.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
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
using testing::temp_dir;
using testing::write_file;

const std::string access_lost =
    "\nZELKO.BID would lose its owner's write access, left unchanged!\n";
const std::string owner_cannot_write =
    "bidclean: ZELKO.BID: its owner could not write the new list\n";
const std::string no_lease =
    "bidclean: ZELKO.BID: no lease could be had: appends through a descriptor held open may be "
    "lost\n";

bool shell(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

std::string stored_acl(const fs::path &p) {
  std::string acl(1024, '\0');
  ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return acl;
}

// The sysop runs bidclean as nobody, in a directory everyone may write; the
// station, the list's owner, is user 1 (group 1, in the user database) unless
// a case says otherwise. User 12345 has no entry there and so is in no group.
constexpr std::uint32_t sysop = 65534;
constexpr std::uint32_t daemon_user = 1;
constexpr std::uint32_t made_up = 12345;

struct access_case {
  const char *name;
  const char *acl; // for setfacl --set, or nullptr for the mode alone
  std::uint32_t owner;
  std::uint32_t group; // the old list's
  std::uint32_t mode;
  bool replaced;
  std::vector<std::uint32_t> sysop_groups{};
};

TEST(WriteAccess, EntriesMaskAndGroupsOfTheListsAcl) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other users and a run as nobody need root";
  if (!shell("setfacl --version >/dev/null 2>&1"))
    GTEST_SKIP() << "setfacl is not installed (Debian: acl)";
  const access_case cases[] = {
      {"a named group of the owner's that may only read", "u::rw-,g::rw-,g:1:r--,m::rw-,o::r--",
       daemon_user, sysop, 0664, false},
      {"a named group of the owner's that may write", "u::rw-,g::r--,g:1:rw-,m::rw-,o::r--",
       daemon_user, sysop, 0664, true},
      {"the mask takes the named group's write away", "u::rw-,g::r--,g:1:rw-,m::r--,o::r--",
       daemon_user, sysop, 0644, false},
      {"the mask takes the named owner's write away", "u::rw-,u:1:rw-,g::r--,m::r--,o::r--",
       daemon_user, sysop, 0644, false},
      {"only some other user is named with write", "u::rw-,u:12345:rw-,g::r--,m::rw-,o::r--",
       daemon_user, sysop, 0664, false},
      {"the owner is named with write, its group may only read",
       "u::rw-,u:1:rw-,g::r--,g:1:r--,m::rw-,o::r--", daemon_user, sysop, 0664, true},
      {"the list's group, kept, may only read, others may write",
       "u::rw-,u:12345:r--,g::r--,m::r--,o::rw-",
       daemon_user,
       daemon_user,
       0646,
       false,
       {1}},
      {"a named group may only read, others may write", "u::rw-,g::r--,g:1:r--,m::r--,o::rw-",
       daemon_user, sysop, 0646, false},
      {"no ACL: the list's group, kept, may only read, others may write",
       nullptr,
       daemon_user,
       daemon_user,
       0646,
       false,
       {1}},
      {"a made-up owner is in no group, not even one that may write",
       "u::rw-,u:4321:r--,g::rw-,m::rw-,o::r--", made_up, sysop, 0664, false},
      {"root's list: root writes whatever the bits say", nullptr, 0, 0, 0644, true},
      {"root's list with an ACL that names nobody with write",
       "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--", 0, 0, 0644, true},
      {"an owner who could not write the old list either", nullptr, made_up, made_up, 0444, true},
  };
  testing::program_copy bidclean(BIDCLEAN_BINARY);
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const fs::path p = dir / "ZELKO.BID";
  for (const access_case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "nebrika.dms", make_store({{"A1"}}));
    fs::remove(p); // a fresh file, without the last case's ACL
    write_file(p, "A1 B2 ");
    ASSERT_EQ(::chown(p.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.acl != nullptr &&
        !shell(std::string("setfacl --set '") + c.acl + "' '" + p.string() + "' 2>/dev/null"))
      GTEST_SKIP() << "the scratch file system keeps no ACLs";
    const std::string acl = stored_acl(p);
    ASSERT_EQ(acl.empty(), c.acl == nullptr);
    struct stat old {};
    ASSERT_EQ(::stat(p.c_str(), &old), 0);

    testing::run_result r = testing::run_program(
        bidclean.path, dir.path, {.as_user = sysop, .further_groups = c.sysop_groups});
    // A list of another owner cannot be asked whether it is still open for
    // writing: nothing is waited for, and the run says what it could not tell,
    // which asks for a look.
    EXPECT_EQ(r.status, c.replaced ? 3 : 1);
    EXPECT_FALSE(fs::exists(dir / "ZKBID$$$"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_EQ(r.out, std::string(banner) + summary(6, 3));
      EXPECT_EQ(r.err, "bidclean: ZELKO.BID: no lease could be had: appends through a descriptor "
                       "held open may be lost\n");
      EXPECT_EQ(read_file(p), "A1 ");
      EXPECT_EQ(st.st_uid, sysop);
      EXPECT_EQ(st.st_mode & 07777, old.st_mode & 07777);
      EXPECT_EQ(stored_acl(p), acl);
    } else {
      EXPECT_EQ(r.out, std::string(banner) + access_lost);
      EXPECT_EQ(r.err, owner_cannot_write);
      EXPECT_EQ(read_file(p), "A1 B2 ");
      EXPECT_EQ(st.st_uid, c.owner);
    }
  }
}

// A station on a file system of its own: on ramfs no file has an ACL, nor
// can have one; tmpfs and ext4 may keep them. The list is replaced as on any
// other file system, its owner, group and mode kept. Where the file system
// grants no leases, whether the station still holds the old list open cannot
// be told, and the run says so.
class StationOnItsOwnFileSystem : public ::testing::TestWithParam<testing::fs_kind> {};

TEST_P(StationOnItsOwnFileSystem, ListIsReplacedWithItsOwnerGroupAndMode) {
  temp_dir d;
  testing::scratch_mount m;
  m.at = d / "station";
  fs::create_directory(m.at);
  std::string why;
  if (!testing::mount_scratch(m, GetParam(), d.path, why))
    GTEST_SKIP() << why;
  const testing::fs_grants grants = testing::probe_grants(m.at);
  write_file(m.at / "nebrika.dms", make_store({{"A1"}}));
  const fs::path p = m.at / "ZELKO.BID";
  write_file(p, "A1 B2 ");
  ASSERT_EQ(::chown(p.c_str(), daemon_user, daemon_user), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);

  testing::run_result r = testing::run_bidclean(m.at);
  EXPECT_EQ(r.out, std::string(banner) + summary(6, 3));
  if (grants.leases) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.err, no_lease);
    EXPECT_EQ(r.status, 3);
  }
  EXPECT_EQ(read_file(p), "A1 ");
  EXPECT_FALSE(fs::exists(m.at / "ZKBID$$$"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, daemon_user);
  EXPECT_EQ(st.st_gid, daemon_user);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (!grants.acls) {
    EXPECT_EQ(stored_acl(p), "");
  }
}

INSTANTIATE_TEST_SUITE_P(WriteAccess, StationOnItsOwnFileSystem,
                         ::testing::Values(testing::fs_kind::ramfs, testing::fs_kind::tmpfs,
                                           testing::fs_kind::ext4),
                         [](const auto &info) {
                           return std::string(testing::name_of(info.param));
                         });

} // namespace
} // namespace bidclean
