// may_write, the rule that decides whether the new list leaves the station
// the write access the old list gave it: the owner by the mode, named users
// and groups by the access ACL through its mask, the others by the mode, and
// an ACL that cannot be read granting nothing. The ACLs are built here byte
// by byte, as the file system stores them; the users and groups are the
// machine's own (daemon, nobody and their groups).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/posix_fs.h"
#include "station/list_access.h"

namespace bidclean {
namespace {

// Users and groups of a Debian system: nobody's only group is nogroup;
// daemon is in neither. An id nobody has.
constexpr std::uint32_t root = 0;
constexpr std::uint32_t daemon_user = 1;
constexpr std::uint32_t daemon_group = 1;
constexpr std::uint32_t nobody = 65534;
constexpr std::uint32_t nogroup = 65534;
constexpr std::uint32_t unused_id = 4242;

// The stored ACL's tags and permission bits; entries that name nobody carry
// the undefined id.
enum tag : std::uint16_t {
  user_obj = 0x01,
  named_user = 0x02,
  group_obj = 0x04,
  named_group = 0x08,
  mask = 0x10,
  other = 0x20,
};
constexpr std::uint16_t r = 4;
constexpr std::uint16_t rw = 6;
constexpr std::uint32_t no_id = 0xffffffff;

struct acl_entry {
  tag t;
  std::uint16_t perm;
  std::uint32_t id = no_id;
};

void put_le(std::string &out, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i)
    out += static_cast<char>(v >> (8 * i) & 0xff);
}

// Version 2, then each entry as tag, permission bits and id, little-endian.
std::string acl_bytes(std::initializer_list<acl_entry> entries, std::uint32_t version = 2) {
  std::string b;
  put_le(b, version, 4);
  for (const acl_entry &e : entries) {
    put_le(b, e.t, 2);
    put_le(b, e.perm, 2);
    put_le(b, e.id, 4);
  }
  return b;
}

sys::file_info file_of(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  sys::file_info f;
  f.regular = true;
  f.uid = uid;
  f.gid = gid;
  f.mode = mode;
  return f;
}

struct access_case {
  const char *what;
  std::uint32_t user;
  sys::file_info file;
  std::string acl;
  bool may;
};

// With an ACL the mode's group bits show the mask and its other bits the
// other entry, as the file system keeps them; the cases keep them so.
std::vector<access_case> access_cases() {
  // daemon owns it read-only; nobody is named with write; mask rw.
  std::string names_nobody =
      acl_bytes({{user_obj, r}, {named_user, rw, nobody}, {group_obj, r}, {mask, rw}, {other, r}});
  std::string whole_owner = acl_bytes({{user_obj, rw}, {group_obj, r}, {other, r}});
  return {
      // No ACL: the mode, by the class the user falls in first.
      {"owner, mode gives write", daemon_user, file_of(daemon_user, daemon_group, 0644), "", true},
      {"owner, mode read-only", daemon_user, file_of(daemon_user, daemon_group, 0444), "", false},
      {"owner, only the group and others may write", daemon_user,
       file_of(daemon_user, daemon_group, 0466), "", false},
      {"group member by primary group, group may write", nobody,
       file_of(daemon_user, nogroup, 0464), "", true},
      {"group member, group read-only, others may write", nobody,
       file_of(daemon_user, nogroup, 0446), "", false},
      {"neither owner nor member, others may write", nobody,
       file_of(daemon_user, daemon_group, 0446), "", true},
      {"neither owner nor member, only the group may write", nobody,
       file_of(daemon_user, daemon_group, 0464), "", false},
      // The superuser, whatever the bits and the ACL say.
      {"root, mode read-only", root, file_of(daemon_user, daemon_group, 0444), "", true},
      {"root, ACL that cannot be read", root, file_of(daemon_user, daemon_group, 0444),
       acl_bytes({{user_obj, r}}, 1), true},
      // With an ACL, the owner still by the mode.
      {"owner with an ACL, mode gives write", daemon_user, file_of(daemon_user, daemon_group, 0644),
       whole_owner, true},
      {"owner, read-only, while the ACL names another user with write", daemon_user,
       file_of(daemon_user, daemon_group, 0464), names_nobody, false},
      {"owner, read-only, named in its own ACL with write", daemon_user,
       file_of(daemon_user, daemon_group, 0464),
       acl_bytes(
           {{user_obj, r}, {named_user, rw, daemon_user}, {group_obj, r}, {mask, rw}, {other, r}}),
       false},
      // Named users, through the mask.
      {"named user with write", nobody, file_of(daemon_user, daemon_group, 0464), names_nobody,
       true},
      {"named user with write, mask read-only", nobody, file_of(daemon_user, daemon_group, 0444),
       acl_bytes({{user_obj, r}, {named_user, rw, nobody}, {group_obj, r}, {mask, r}, {other, r}}),
       false},
      {"named user read-only, others may write", nobody, file_of(daemon_user, daemon_group, 0466),
       acl_bytes({{user_obj, r}, {named_user, r, nobody}, {group_obj, r}, {mask, rw}, {other, rw}}),
       false},
      {"another user named with write", nobody, file_of(daemon_user, daemon_group, 0464),
       acl_bytes(
           {{user_obj, r}, {named_user, rw, unused_id}, {group_obj, r}, {mask, rw}, {other, r}}),
       false},
      // Groups: the owning group's entry, not the mode's group bits (the mask).
      {"owning group's entry read-only, mask rw", nobody, file_of(daemon_user, nogroup, 0464),
       acl_bytes(
           {{user_obj, r}, {named_user, r, unused_id}, {group_obj, r}, {mask, rw}, {other, r}}),
       false},
      {"owning group's entry with write", nobody, file_of(daemon_user, nogroup, 0464),
       acl_bytes(
           {{user_obj, r}, {named_user, r, unused_id}, {group_obj, rw}, {mask, rw}, {other, r}}),
       true},
      {"owning group's entry with write, mask read-only", nobody,
       file_of(daemon_user, nogroup, 0444),
       acl_bytes(
           {{user_obj, r}, {named_user, r, unused_id}, {group_obj, rw}, {mask, r}, {other, r}}),
       false},
      {"named group with write", nobody, file_of(daemon_user, daemon_group, 0464),
       acl_bytes(
           {{user_obj, r}, {group_obj, r}, {named_group, rw, nogroup}, {mask, rw}, {other, r}}),
       true},
      {"named group with write, mask read-only", nobody, file_of(daemon_user, daemon_group, 0444),
       acl_bytes(
           {{user_obj, r}, {group_obj, r}, {named_group, rw, nogroup}, {mask, r}, {other, r}}),
       false},
      {"one of two matching groups with write", nobody, file_of(daemon_user, nogroup, 0464),
       acl_bytes(
           {{user_obj, r}, {group_obj, r}, {named_group, rw, nogroup}, {mask, rw}, {other, r}}),
       true},
      {"matching group read-only, others may write", nobody, file_of(daemon_user, nogroup, 0466),
       acl_bytes(
           {{user_obj, r}, {group_obj, r}, {named_group, r, unused_id}, {mask, rw}, {other, rw}}),
       false},
      // No entry names the user or a group of the user's: the others.
      {"no group matches, others may write", nobody, file_of(daemon_user, daemon_group, 0666),
       acl_bytes(
           {{user_obj, r}, {group_obj, rw}, {named_group, rw, unused_id}, {mask, rw}, {other, rw}}),
       true},
      {"no group matches, others read-only", nobody, file_of(daemon_user, daemon_group, 0664),
       acl_bytes(
           {{user_obj, r}, {group_obj, rw}, {named_group, rw, unused_id}, {mask, rw}, {other, r}}),
       false},
      // An ACL that cannot be read grants nothing, not even to an owner the
      // mode lets write.
      {"owner, ACL of another version", daemon_user, file_of(daemon_user, daemon_group, 0644),
       acl_bytes({{user_obj, rw}, {group_obj, r}, {other, r}}, 1), false},
      {"owner, ACL cut inside an entry", daemon_user, file_of(daemon_user, daemon_group, 0644),
       whole_owner.substr(0, whole_owner.size() - 1), false},
      {"owner, ACL shorter than its version", daemon_user, file_of(daemon_user, daemon_group, 0644),
       whole_owner.substr(0, 3), false},
      {"named user, ACL of another version", nobody, file_of(daemon_user, daemon_group, 0666),
       acl_bytes({{user_obj, r}, {named_user, rw, nobody}, {group_obj, r}, {mask, rw}, {other, rw}},
                 3),
       false},
  };
}

TEST(ListAccess, MayWriteByModeAclMaskAndGroups) {
  // The table leans on the machine's users and groups being as above.
  if (!sys::user_in_group(nobody, nogroup) || sys::user_in_group(nobody, daemon_group) ||
      sys::user_in_group(daemon_user, nogroup))
    GTEST_SKIP() << "this machine has no nobody in nogroup alone, or daemon is in nogroup";
  for (const access_case &c : access_cases())
    EXPECT_EQ(may_write(c.user, c.file, c.acl), c.may) << c.what;
}

} // namespace
} // namespace bidclean
