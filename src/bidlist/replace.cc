#include "bidlist/replace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bidlist/leftover.h"
#include "bidlist/list_access.h"
#include "bidlist/station_pace.h"
#include "bidlist/whole_append.h"
#include "platform/test_pause.h"

namespace bidclean {

namespace {

// A station that appends faster than these passes can carry its BIDs over is
// never quiet enough to clean its list.
constexpr int most_append_passes = 1000;
constexpr std::size_t copy_buffer = std::size_t{1} << 20;
const std::string temp{temp_name};

bool fail(replace_result &r, replace_status s, replace_cause c = replace_cause::os_error,
          int err = 0) {
  r.status = s;
  r.cause = c;
  r.err = c == replace_cause::os_error && err == 0 ? errno : err;
  return false;
}

// Creates "ZKBID$$$" afresh. A file already there is never removed: one a
// stopped run left has been taken in by now (find_leftover), and anything
// else stays, with the reason it is no leftover to take in.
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
  // anybody else stays, as a sticky directory would keep it for them. One
  // this user may not write stays too, as it always has: a sysop may keep a
  // read-only "ZKBID$$$" there to hold runs off.
  if (!may_take_in(list, store, there) || !sys::may_write_entry(dir, temp))
    return fail(r, replace_status::temp_not_opened, replace_cause::os_error,
                there.uid != list.info.uid && there.uid != sys::running_user() ? EPERM : EACCES);
  return fail(r, replace_status::temp_not_opened, replace_cause::temp_appeared);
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
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(to - from, copy_buffer)));
  while (from < to) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, copy_buffer));
    if (sys::read_exact_at(list.fd.fd, buf.data(), n, from) != sys::exact_read::whole)
      return fail(r, replace_status::changed, replace_cause::list_modified, errno);
    if (!sys::write_all(fd, buf.data(), n))
      return fail(r, replace_status::write_failed);
    from += static_cast<std::int64_t>(n);
    r.carried += static_cast<std::int64_t>(n);
  }
  return true;
}

// Whether a file's times are whole seconds: a rewrite within the second
// then leaves them as they were, and only its bytes can tell.
bool times_cannot_tell(const sys::file_info &f) { return f.mtime_nsec == 0 && f.ctime_nsec == 0; }

// Whether the old list still holds, up to `upto`, what the run took from it:
// its bytes as read up to its carried tail, and after them the bytes copied
// to the new list (`fd`) from `base` on.
bool old_still_as_carried(const bid_list &list, int fd, std::int64_t base, std::int64_t upto) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(upto, copy_buffer)));
  std::vector<char> copied(buf.size());
  auto carried_from = static_cast<std::int64_t>(list.text.size() - list.carried_tail().size());
  for (std::int64_t at = 0; at < upto;) {
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(at < carried_from ? carried_from - at : upto - at, copy_buffer));
    if (sys::read_exact_at(list.fd.fd, buf.data(), n, at) != sys::exact_read::whole)
      return false;
    const char *want = list.text.data() + at;
    if (at >= carried_from) {
      if (sys::read_exact_at(fd, copied.data(), n, base + at - carried_from) !=
          sys::exact_read::whole)
        return false;
      want = copied.data();
    }
    if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), want))
      return false;
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

// Until the list is seen quiet: refuses any change but an append, and carries
// into the new list what follows the whole BIDs that were read, as it is, and
// then what was appended. `base` is the size of the new list as made; `seen`
// ends as the old list's state when last seen.
bool carry_appends(const bid_list &list, int fd, std::int64_t base, sys::file_info &seen,
                   replace_result &r) {
  // The snapshot's last bytes may be a BID half written: they go over as
  // they are, and the rest of that BID follows them.
  seen = list.info;
  if (static_cast<std::int64_t>(list.text.size()) < seen.size)
    return fail(r, replace_status::changed, replace_cause::list_shortened);
  std::string_view tail = list.carried_tail();
  if (!tail.empty() && (!sys::write_all(fd, tail.data(), tail.size()) || !sys::sync_fd(fd)))
    return fail(r, replace_status::write_failed);
  r.carried += static_cast<std::int64_t>(tail.size());
  int settling = 0;
  for (int pass = 0;; ++pass) {
    sys::file_info now;
    if (!sys::stat_entry(list.at.dir.fd, list.at.name, now))
      return fail(r, replace_status::changed, replace_cause::list_removed, errno);
    if (!sys::same_file(now, seen))
      return fail(r, replace_status::changed, replace_cause::list_replaced);
    if (now.nlink > 1)
      return fail(r, replace_status::changed, replace_cause::list_has_links);
    if (now.size < seen.size)
      return fail(r, replace_status::changed, replace_cause::list_shortened);
    if (now.size == seen.size) {
      if (sys::same_file_state(now, seen) &&
          (!times_cannot_tell(now) || old_still_as_carried(list, fd, base, now.size))) {
        seen = now;
        return true;
      }
      // An append may be under way: give it a moment to show as one.
      if (settling < most_settling_looks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << settling++));
        continue;
      }
      return fail(r, replace_status::changed, replace_cause::list_modified);
    }
    if (pass == most_append_passes)
      return fail(r, replace_status::changed, replace_cause::list_never_quiet);
    if (!old_still_as_carried(list, fd, base, seen.size))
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
// could not be done, and then the new list is cut back to its length before,
// so that it never ends in part of a BID the run was copying.
bool copy_late(const bid_list &list, int fd, std::int64_t &had, replace_result &r) {
  sys::file_info old_now;
  sys::file_info before;
  if (!sys::stat_fd(list.fd.fd, old_now) || old_now.size <= had)
    return true;
  if (!sys::stat_fd(fd, before))
    return false;
  replace_result late;
  if (copy_tail(list, fd, had, old_now.size, late) && sys::sync_fd(fd)) {
    r.carried += late.carried;
    had = old_now.size;
    return true;
  }
  std::string copied(static_cast<std::size_t>(old_now.size - had), '\0');
  if (sys::read_exact_at(list.fd.fd, copied.data(), copied.size(), had) == sys::exact_read::whole)
    (void)cut_back(fd, before.size, copied);
  return false;
}

// After the swap a station may still append to the old file, through a
// descriptor it opened before. Until no process holds the old file open for
// writing, what it appends beyond `had` is added to the new list; where that
// cannot be known (a file system without leases, a list of another owner),
// what came until now, and the caller is told.
void carry_late_appends(const bid_list &list, int fd, std::int64_t had, replace_result &r) {
  // The list has been replaced by now: nothing here may end the run as if
  // it had not been, running out of memory included.
  try {
    for (int look = 0;; ++look) {
      sys::writers w = sys::writers_elsewhere(list.fd.fd);
      if (w == sys::writers::unknown)
        r.no_lease = true;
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

// Whether the swap put the new list (`mine`) in the list's place and took
// out the file the run read, as it was last seen apart from what was
// appended since; when not, why.
bool swap_holds(const bid_list &list, int fd, std::int64_t base, const sys::file_info &seen,
                replace_cause &why) {
  sys::file_info displaced;
  sys::file_info old_now;
  why = replace_cause::list_modified;
  if (!sys::stat_entry(list.at.dir.fd, temp, displaced) || !sys::same_file(displaced, list.info)) {
    why = replace_cause::list_replaced;
    return false;
  }
  if (!sys::stat_fd(list.fd.fd, old_now))
    return false;
  if (old_now.nlink > 1) {
    why = replace_cause::list_has_links;
    return false;
  }
  if (old_now.size < seen.size) {
    why = replace_cause::list_shortened;
    return false;
  }
  // The swap itself sets the change time: the size and the modification
  // time tell, and where they cannot, the bytes.
  bool untouched = old_now.size == seen.size && old_now.mtime_sec == seen.mtime_sec &&
                   old_now.mtime_nsec == seen.mtime_nsec && !times_cannot_tell(seen);
  return untouched || old_still_as_carried(list, fd, base, seen.size);
}

// Swaps the names back after a swap that took out the wrong file or a
// changed one. Opens of the list's name that waited on the lease go on in
// the new list, under "ZKBID$$$" again: after a moment it is removed, but
// only when nothing was written to it; otherwise the next run takes it in.
swap_undo swap_back(const bid_list &list, const sys::unique_fd &fd, const sys::file_info &mine,
                    bool leased) {
  bool back = sys::exchange_at(list.at.dir.fd, temp, list.at.name) == sys::exchange_status::done;
  if (leased)
    sys::let_lease_go(fd.fd);
  if (!back)
    return swap_undo::not_undone;
  (void)sys::sync_fd(list.at.dir.fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << most_settling_looks));
  sys::file_info now;
  if (sys::stat_fd(fd.fd, now) && now.size == mine.size) {
    discard(list, fd);
    return swap_undo::none;
  }
  // The list's mark names it, though without the sizes a rejoin needs.
  (void)sys::set_attr(list.fd.fd, displaced_mark, mark_of(now));
  return swap_undo::new_list_kept;
}

// Swaps the names back after a file put in "ZKBID$$$"'s place just before
// the swap took the list's name, and the list read went under "ZKBID$$$":
// the list gets its name again, and that file its own.
swap_undo swap_back_other(const bid_list &list, const sys::unique_fd &fd, bool leased) {
  int dir = list.at.dir.fd;
  bool back = sys::exchange_at(dir, temp, list.at.name) == sys::exchange_status::done;
  if (leased)
    sys::let_lease_go(fd.fd);
  sys::file_info named;
  if (!back || !sys::sync_fd(dir) || !sys::stat_entry(dir, list.at.name, named) ||
      !sys::same_file(named, list.info))
    return swap_undo::not_undone;
  return swap_undo::other_file_back;
}

// The new list's last steps once it has the name: its size, and its close.
void finish(sys::unique_fd &fd, const sys::file_info &mine, replace_result &r) {
  sys::file_info end;
  r.ending_size = sys::stat_fd(fd.fd, end) ? end.size : mine.size + r.carried;
  if (!sys::close_fd(fd))
    r.durable = false;
}

// Copies what was appended to the old list late, from `had` on, then lets
// go of the new list's lease, if the run had one: from then on a station's
// open of the list goes ahead at once.
void carry_late_and_let_go(const bid_list &list, int fd, std::int64_t had, bool leased,
                           replace_result &r) {
  carry_late_appends(list, fd, had, r);
  if (leased)
    sys::let_lease_go(fd);
  else
    r.no_lease = true;
}

// Where the names cannot be swapped: a plain rename, the old file then
// reachable only through the run's own descriptor.
void rename_in_place(bid_list &list, sys::unique_fd &fd, const sys::file_info &mine,
                     const sys::file_info &seen, bool leased, replace_result &r) {
  if (!sys::rename_over_at(list.at.dir.fd, temp, list.at.name)) {
    if (leased)
      sys::let_lease_go(fd.fd);
    fail(r, replace_status::rename_failed);
    return;
  }
  r.durable = sys::sync_fd(list.at.dir.fd);
  sys::test_pause("renamed");
  carry_late_and_let_go(list, fd.fd, seen.size, leased, r);
  finish(fd, mine, r);
}

// Puts the new list (`mine`, `base` bytes as made) in the list's place. The
// old list was last seen as `seen`.
void put_in_place(bid_list &list, sys::unique_fd &fd, const sys::file_info &mine, std::int64_t base,
                  const sys::file_info &seen, replace_result &r) {
  int dir = list.at.dir.fd;
  // While the lease is held, an open of the new list waits: a station that
  // wrote half a BID to the old list writes the rest of it after what is
  // carried over from there.
  bool leased = sys::lease_for_writing(fd.fd);
  sys::test_pause("before-swap");
  switch (sys::exchange_at(dir, temp, list.at.name)) {
  case sys::exchange_status::unsupported:
    rename_in_place(list, fd, mine, seen, leased, r);
    return;
  case sys::exchange_status::failed:
    if (leased)
      sys::let_lease_go(fd.fd);
    fail(r, replace_status::rename_failed);
    return;
  case sys::exchange_status::done:
    break;
  }
  sys::test_pause("exchanged");
  r.durable = sys::sync_fd(dir);
  sys::file_info placed;
  if (!sys::stat_entry(dir, list.at.name, placed) || !sys::same_file(placed, mine)) {
    r.undo = swap_back_other(list, fd, leased);
    fail(r, replace_status::changed, replace_cause::list_replaced);
    return;
  }
  replace_cause why = replace_cause::os_error;
  if (!swap_holds(list, fd.fd, base, seen, why)) {
    r.undo = swap_back(list, fd, mine, leased);
    fail(r, replace_status::changed, why);
    return;
  }
  sys::test_pause("renamed");
  carry_late_and_let_go(list, fd.fd, seen.size, leased, r);
  sys::test_pause("late-copied");
  // The old list goes only once all it added to the new list is on disk;
  // until then it is what a run stopped here leaves for the next.
  sys::file_info there;
  if (r.late_lost || r.old_still_open || !r.durable) {
    r.old_kept = true;
  } else if (sys::stat_entry(dir, temp, there) && sys::same_file(there, list.info)) {
    r.durable = sys::remove_at(dir, temp) && sys::sync_fd(dir);
    r.old_kept = !r.durable;
    if (r.durable)
      sys::remove_attr(fd.fd, displaced_mark);
  }
  finish(fd, mine, r);
}

} // namespace

bool write_list_parcel(int fd, std::string_view bytes, std::int64_t offset) {
  if (!sys::write_all(fd, bytes.data(), bytes.size()))
    return false;
  sys::start_writeback(fd, offset, static_cast<std::int64_t>(bytes.size()));
  return true;
}

replace_result replace_bid_file(bid_list &list, const sys::file_info &store, bool locked,
                                std::string_view new_list) {
  // In parcels of a few megabytes, each sent to the disk while the next is
  // written.
  constexpr std::size_t parcel_bytes = std::size_t{8} << 20;
  return replace_bid_file(
      list, store, locked,
      new_list_source{static_cast<std::int64_t>(new_list.size()), [new_list](int fd) {
                        for (std::size_t at = 0; at < new_list.size(); at += parcel_bytes)
                          if (!write_list_parcel(fd, new_list.substr(at, parcel_bytes),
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
  sys::file_info seen;
  bool ok = false;
  try {
    ok = keep_access(fd.fd, list, r) && write_new_list(fd.fd, new_list, r) &&
         carry_appends(list, fd.fd, new_list.size, seen, r) && sys::stat_fd(fd.fd, mine);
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
  // The mark tells a next run where a BID parted by a stop was parted; the
  // old list is taken in whether it holds or not. It is synced before the
  // swap, so that a swap on the disk comes with it. Where the file system
  // keeps no marks that part is lost quietly; where setting it failed, the
  // run says so.
  switch (sys::set_attr(fd.fd, displaced_mark,
                        mark_of(list.info) + ":" + std::to_string(mine.size) + ":" +
                            std::to_string(seen.size))) {
  case sys::attr_set_status::set:
    if (!sys::sync_fd(fd.fd)) {
      fail(r, replace_status::write_failed);
      discard(list, fd);
      return r;
    }
    break;
  case sys::attr_set_status::unsupported:
    break;
  case sys::attr_set_status::failed:
    r.unmarked = true;
    break;
  }
  // From the swap until the old list is done with, a signal to stop waits.
  sys::hold_stop_signals(true);
  put_in_place(list, fd, mine, new_list.size, seen, r);
  sys::hold_stop_signals(false);
  return r;
}

} // namespace bidclean
