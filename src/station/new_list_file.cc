#include "station/new_list_file.h"

#include <cerrno>
#include <optional>
#include <string>

#include "station/leftover.h"
#include "station/list_access.h"
#include "station/replace_fail.h"
#include "station/station_files.h"

namespace bidclean {

namespace {

const std::string temp{temp_name};

} // namespace

namespace {

// Why a file already named "ZKBID$$$" stays, and the run cannot make its own.
bool already_there(const bid_list &list, const sys::file_info &store, bool locked,
                   replace_result &r) {
  int dir = list.at.dir.fd;
  sys::file_info there;
  if (!sys::stat_entry(dir, temp, there))
    return fail(r, replace_status::temp_not_opened);
  if (there.symlink)
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_is_link);
  if (!there.regular)
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_not_file);
  if (sys::same_file(there, list.info))
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_is_list);
  if (sys::same_file(there, store))
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_is_store);
  if (there.nlink > 1)
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_has_links);
  if (!locked)
    return fail(r, replace_status::temp_not_opened, replace_cause::temp_left_unlocked);
  // A run leaves a file of the list's owner or of the user it ran as; one of
  // anybody else stays, as a sticky directory would keep it for them. One
  // this user may not write stays too, as it always has: a sysop may keep a
  // read-only "ZKBID$$$" there to hold runs off.
  if (!may_take_in(list, store, there) || !sys::may_write_entry(dir, temp))
    return fail(r, replace_status::temp_not_opened, replace_cause::os_error,
                there.uid != list.info.uid && there.uid != sys::running_user() ? EPERM : EACCES);
  return fail(r, replace_status::temp_not_opened, replace_cause::temp_appeared);
}

} // namespace

bool make_temp(const bid_list &list, const sys::file_info &store, bool locked, sys::unique_fd &fd,
               std::optional<sys::write_lease> &lease, replace_result &r) {
  int dir = list.at.dir.fd;
  // Made without a name and leased before it gets one, so that no other
  // process can open it first and keep the lease from the run.
  fd = sys::create_unnamed_at(dir, 0600);
  if (fd.valid()) {
    lease.emplace(fd.fd);
    sys::name_status named = sys::give_name_at(fd.fd, dir, temp);
    if (named == sys::name_status::named)
      return true;
    lease.reset();
    fd = sys::unique_fd{};
    if (named == sys::name_status::exists)
      return already_there(list, store, locked, r);
  }
  // Where the file system makes no file without a name: made by its name,
  // and leased at once.
  fd = sys::create_new_at(dir, temp, 0600);
  if (fd.valid()) {
    lease.emplace(fd.fd);
    return true;
  }
  if (errno != EEXIST)
    return fail(r, replace_status::temp_not_opened);
  return already_there(list, store, locked, r);
}

void discard(const bid_list &list, const sys::unique_fd &fd) {
  sys::file_info mine;
  sys::file_info there;
  if (fd.valid() && sys::stat_fd(fd.fd, mine) && sys::stat_entry(list.at.dir.fd, temp, there) &&
      sys::same_file(mine, there))
    sys::remove_at(list.at.dir.fd, temp);
}

bool keep_access(int fd, const bid_list &list, replace_result &r) {
  const sys::file_info &old = list.info;
  std::string acl;
  if (!sys::get_acl(list.fd.fd, acl))
    return fail(r, replace_status::write_failed);
  if (sys::running_as_root()) {
    // Owner first: changing it may clear set-id bits that the mode then restores.
    if (!sys::set_owner(fd, old.uid, old.gid))
      return fail(r, replace_status::write_failed);
  } else {
    // Allowed when this user belongs to the group; when not, the check
    // below tells whether that matters.
    (void)sys::set_owner(fd, static_cast<std::uint32_t>(-1), old.gid);
  }
  // The ACL comes after the mode, which would otherwise overwrite its mask.
  if (!sys::set_mode(fd, old.mode) || (!acl.empty() && !sys::set_acl(fd, acl)))
    return fail(r, replace_status::write_failed);
  sys::file_info now;
  if (!sys::stat_fd(fd, now))
    return fail(r, replace_status::write_failed);
  if (may_write(old.uid, old, acl) && !may_write(old.uid, now, acl))
    return fail(r, replace_status::access_lost, replace_cause::os_error, EACCES);
  return true;
}

bool write_new_list(int fd, const new_list_source &new_list, replace_result &r) {
  sys::file_info written;
  if (!new_list.write_to(fd) || !sys::sync_fd(fd) || !sys::stat_fd(fd, written))
    return fail(r, replace_status::write_failed);
  if (written.size != new_list.size)
    return fail(r, replace_status::write_failed, replace_cause::os_error, EIO);
  return true;
}

} // namespace bidclean
