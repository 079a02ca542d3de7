#include "station/list_access.h"

#include <vector>

namespace bidclean {

namespace {

// The stored ACL: a 4-byte version (2), then entries of tag (2 bytes), permission
// bits (2) and user or group id (4), little-endian.
constexpr std::uint32_t acl_version = 2;
constexpr std::size_t acl_header = 4;
constexpr std::size_t acl_entry = 8;
enum acl_tag : std::uint16_t {
  user_obj = 0x01,
  named_user = 0x02,
  group_obj = 0x04,
  named_group = 0x08,
  mask = 0x10,
  other = 0x20,
};
constexpr std::uint16_t write_bit = 2;
constexpr std::uint16_t search_bit = 1;

struct acl_entry_t {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

std::uint32_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;)
    v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool parse(std::string_view acl, std::vector<acl_entry_t> &out) {
  if (acl.size() < acl_header || (acl.size() - acl_header) % acl_entry != 0 ||
      le(acl, 0, 4) != acl_version)
    return false;
  for (std::size_t at = acl_header; at < acl.size(); at += acl_entry)
    out.push_back({static_cast<std::uint16_t>(le(acl, at, 2)),
                   static_cast<std::uint16_t>(le(acl, at + 2, 2)), le(acl, at + 4, 4)});
  return true;
}

// A permission bit (write_bit, search_bit) in the owner's, the group's and
// the others' place of a mode.
constexpr std::uint32_t owner_bit(std::uint16_t bit) { return std::uint32_t{bit} << 6; }
constexpr std::uint32_t group_bit(std::uint16_t bit) { return std::uint32_t{bit} << 3; }
constexpr std::uint32_t other_bit(std::uint16_t bit) { return bit; }
static_assert(owner_bit(write_bit) == 0200 && group_bit(write_bit) == 0020 &&
                  other_bit(search_bit) == 0001,
              "the mode's places of the ACL's bits");

bool by_mode(std::uint32_t user, const sys::file_info &f, std::uint16_t bit) {
  if (user == f.uid)
    return (f.mode & owner_bit(bit)) != 0;
  if (sys::user_in_group(user, f.gid))
    return (f.mode & group_bit(bit)) != 0;
  return (f.mode & other_bit(bit)) != 0;
}

bool may_use(std::uint32_t user, const sys::file_info &file, std::string_view acl,
             std::uint16_t bit) {
  if (user == 0)
    return true; // the superuser writes and searches whatever the bits say
  if (acl.empty())
    return by_mode(user, file, bit);
  std::vector<acl_entry_t> entries;
  if (!parse(acl, entries))
    return false;
  // The file's owner and its other users are judged by the mode, which
  // mirrors those entries; named users and groups by the ACL, through its mask.
  if (user == file.uid)
    return (file.mode & owner_bit(bit)) != 0;
  std::uint16_t allowed = 0xffff;
  for (const acl_entry_t &e : entries)
    if (e.tag == mask)
      allowed = e.perm;
  for (const acl_entry_t &e : entries)
    if (e.tag == named_user && e.id == user)
      return (e.perm & allowed & bit) != 0;
  bool in_a_group = false;
  for (const acl_entry_t &e : entries) {
    std::uint32_t gid = e.tag == group_obj ? file.gid : e.id;
    if ((e.tag == group_obj || e.tag == named_group) && sys::user_in_group(user, gid)) {
      in_a_group = true;
      if ((e.perm & allowed & bit) != 0)
        return true;
    }
  }
  if (in_a_group)
    return false;
  return (file.mode & other_bit(bit)) != 0;
}

} // namespace

bool may_write(std::uint32_t user, const sys::file_info &file, std::string_view acl) {
  return may_use(user, file, acl, write_bit);
}

bool may_search(std::uint32_t user, const sys::file_info &dir, std::string_view acl) {
  return may_use(user, dir, acl, search_bit);
}

} // namespace bidclean
