#include "bidlist/replace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bidlist/list_access.h"
#include "platform/test_pause.h"

namespace bidclean {

namespace {

// A station that appends faster than these rounds can carry its BIDs over is
// never quiet enough to clean its list.
constexpr int most_append_rounds = 1000;
constexpr std::size_t copy_chunk = std::size_t{1} << 20;
// A write sets the file's times before its length. Looks after 1, 2, 4, ...
// milliseconds, about a quarter of a second in all, so that a station's
// append caught in between, even on a loaded machine, shows as one.
constexpr int most_settling_looks = 8;
// How long a station that holds the old list open after the rename is waited
// for: looks after 1, 2, 4, ... milliseconds, about two seconds in all.
constexpr int most_late_looks = 11;
const std::string temp{temp_name};

bool fail(replace_result &r, replace_status s, replace_cause c = replace_cause::os_error,
          int err = 0) {
  r.status = s;
  r.cause = c;
  r.err = c == replace_cause::os_error && err == 0 ? errno : err;
  return false;
}

// Creates "ZKBID$$$" afresh. One left there by a run that died is removed
// first, but only while this run holds the directory's lock (no live run can
// be using it then), and never when it is the list, the store, a link, a
// name that some other file shares, or another user's file.
bool make_temp(const bid_list &list, const sys::file_info &store, bool locked, sys::unique_fd &fd,
               replace_result &r) {
  int dir = list.at.dir.fd;
  fd = sys::create_new_at(dir, temp, 0600);
  if (fd.valid())
    return true;
  if (errno != EEXIST)
    return fail(r, replace_status::temp_not_opened);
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
  // anybody else stays, as a sticky directory would keep it for them.
  if (there.uid != list.info.uid && there.uid != sys::running_user())
    return fail(r, replace_status::temp_not_opened, replace_cause::os_error, EPERM);
  // One this user may not write stays, as it always has: a sysop may keep a
  // read-only "ZKBID$$$" there to hold runs off.
  if (!sys::may_write_entry(dir, temp) || !sys::remove_at(dir, temp))
    return fail(r, replace_status::temp_not_opened);
  r.leftover_removed = true;
  r.leftover_bytes = there.size;
  fd = sys::create_new_at(dir, temp, 0600);
  return fd.valid() || fail(r, replace_status::temp_not_opened);
}

// Removes "ZKBID$$$" if it is still the file this run made.
void discard(const bid_list &list, const sys::unique_fd &fd) {
  sys::file_info mine;
  sys::file_info there;
  if (fd.valid() && sys::stat_fd(fd.fd, mine) && sys::stat_entry(list.at.dir.fd, temp, there) &&
      sys::same_file(mine, there))
    sys::remove_at(list.at.dir.fd, temp);
}

// Whoever could write the old list must be able to write the new one: the
// station goes on appending to it.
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

// Copies bytes [from, to) of the old list to the end of the new one.
bool copy_tail(const bid_list &list, int fd, std::int64_t from, std::int64_t to,
               replace_result &r) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(to - from, copy_chunk)));
  while (from < to) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, copy_chunk));
    if (!sys::read_exact_at(list.fd.fd, buf.data(), n, from))
      return fail(r, replace_status::changed, replace_cause::list_modified, errno);
    if (!sys::write_all(fd, buf.data(), n))
      return fail(r, replace_status::write_failed);
    from += static_cast<std::int64_t>(n);
    r.carried += static_cast<std::int64_t>(n);
  }
  return true;
}

// The old list still begins with the bytes the run read.
bool still_begins_with_snapshot(const bid_list &list) {
  std::vector<char> buf(std::min(list.text.size(), copy_chunk));
  for (std::size_t at = 0; at < list.text.size(); at += buf.size()) {
    std::size_t n = std::min(buf.size(), list.text.size() - at);
    if (!sys::read_exact_at(list.fd.fd, buf.data(), n, static_cast<std::int64_t>(at)) ||
        !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                    list.text.begin() + static_cast<std::ptrdiff_t>(at)))
      return false;
  }
  return true;
}

// Until the list is seen quiet: refuses any change but an append, and carries
// what was appended into the new list.
bool carry_appends(const bid_list &list, int fd, replace_result &r) {
  sys::file_info seen = list.info;
  int settling = 0;
  for (int round = 0;; ++round) {
    sys::file_info now;
    if (!sys::stat_entry(list.at.dir.fd, list.at.name, now))
      return fail(r, replace_status::changed, replace_cause::list_removed, errno);
    if (!sys::same_file(now, seen))
      return fail(r, replace_status::changed, replace_cause::list_replaced);
    if (now.size < seen.size)
      return fail(r, replace_status::changed, replace_cause::list_shortened);
    if (now.size == seen.size) {
      if (sys::same_file_state(now, seen))
        return true;
      // An append may be under way: give it a moment to show as one.
      if (settling < most_settling_looks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << settling++));
        continue;
      }
      return fail(r, replace_status::changed, replace_cause::list_modified);
    }
    if (round == most_append_rounds)
      return fail(r, replace_status::changed, replace_cause::list_never_quiet);
    if (!still_begins_with_snapshot(list))
      return fail(r, replace_status::changed, replace_cause::list_modified);
    if (!copy_tail(list, fd, seen.size, now.size, r) || !sys::sync_fd(fd))
      return r.status == replace_status::replaced ? fail(r, replace_status::write_failed) : false;
    seen = now;
  }
}

bool write_new_list(int fd, const new_list_source &new_list, replace_result &r) {
  sys::file_info written;
  if (!new_list.write_to(fd) || !sys::sync_fd(fd) || !sys::stat_fd(fd, written))
    return fail(r, replace_status::write_failed);
  if (written.size != new_list.size)
    return fail(r, replace_status::write_failed, replace_cause::os_error, EIO);
  return true;
}

// Copies what was appended to the old file beyond `had`; false when that
// could not be done.
bool copy_late(const bid_list &list, int fd, std::int64_t &had, replace_result &r) {
  sys::file_info old_now;
  if (!sys::stat_fd(list.fd.fd, old_now) || old_now.size <= had)
    return true;
  replace_result late;
  bool ok = copy_tail(list, fd, had, old_now.size, late) && sys::sync_fd(fd);
  r.carried += late.carried;
  had = old_now.size;
  return ok;
}

// After the rename a station may still append to the old file, through a
// descriptor it opened before. Until no process holds the old file open for
// writing, what it appends is added to the new list; where that cannot be
// known (a file system without leases, a list of another owner), what came
// until now.
void carry_late_appends(const bid_list &list, int fd, replace_result &r) {
  std::int64_t had = list.info.size + r.carried;
  // The list has been replaced by now: nothing here may end the run as if
  // it had not been, running out of memory included.
  try {
    for (int look = 0;; ++look) {
      sys::writers w = sys::writers_elsewhere(list.fd.fd);
      if (!copy_late(list, fd, had, r)) {
        r.late_lost = true;
        return;
      }
      if (w != sys::writers::some)
        return;
      if (look == most_late_looks) {
        r.old_still_open = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << look));
    }
  } catch (const std::bad_alloc &) {
    r.late_lost = true;
  }
}

} // namespace

bool write_list_piece(int fd, std::string_view bytes, std::int64_t offset) {
  if (!sys::write_all(fd, bytes.data(), bytes.size()))
    return false;
  sys::start_writeback(fd, offset, static_cast<std::int64_t>(bytes.size()));
  return true;
}

replace_result replace_bid_file(bid_list &list, const sys::file_info &store, bool locked,
                                std::string_view new_list) {
  // In pieces of a few megabytes, each sent to the disk while the next is
  // written.
  constexpr std::size_t piece = std::size_t{8} << 20;
  return replace_bid_file(
      list, store, locked,
      new_list_source{static_cast<std::int64_t>(new_list.size()), [new_list](int fd) {
                        for (std::size_t at = 0; at < new_list.size(); at += piece)
                          if (!write_list_piece(fd, new_list.substr(at, piece),
                                                static_cast<std::int64_t>(at)))
                            return false;
                        return true;
                      }});
}

replace_result replace_bid_file(bid_list &list, const sys::file_info &store, bool locked,
                                const new_list_source &new_list) {
  replace_result r;
  sys::unique_fd fd;
  if (!make_temp(list, store, locked, fd, r))
    return r;
  sys::file_info mine;
  sys::file_info there;
  bool ok = false;
  try {
    ok = keep_access(fd.fd, list, r) && write_new_list(fd.fd, new_list, r) &&
         carry_appends(list, fd.fd, r) && sys::stat_fd(fd.fd, mine);
  } catch (...) {
    // Out of memory while the new list was being made: no half list is left
    // behind for the caller to report.
    discard(list, fd);
    throw;
  }
  if (ok) {
    sys::test_pause("before-rename");
    // Only the file this run wrote may take the list's name.
    if (!sys::stat_entry(list.at.dir.fd, temp, there) || !sys::same_file(mine, there)) {
      fail(r, replace_status::write_failed, replace_cause::temp_replaced);
      return r;
    }
  }
  if (!ok) {
    discard(list, fd);
    return r;
  }
  if (!sys::rename_over_at(list.at.dir.fd, temp, list.at.name)) {
    fail(r, replace_status::rename_failed);
    return r;
  }
  r.durable = sys::sync_fd(list.at.dir.fd);
  sys::test_pause("renamed");
  carry_late_appends(list, fd.fd, r);
  sys::file_info end;
  r.ending_size = sys::stat_fd(fd.fd, end) ? end.size : mine.size + r.carried;
  if (!sys::close_fd(fd))
    r.durable = false;
  return r;
}

} // namespace bidclean
