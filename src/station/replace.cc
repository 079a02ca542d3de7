#include "station/replace.h"

#include <optional>
#include <string>

#include "platform/test_pause.h"
#include "station/carry_appends.h"
#include "station/leftover.h"
#include "station/new_list_file.h"
#include "station/replace_fail.h"
#include "station/station_files.h"
#include "station/swap_check.h"

namespace bidclean {

namespace {

const std::string temp{temp_name};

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
void carry_late_and_let_go(const bid_list &list, int fd, std::int64_t had, sys::write_lease &lease,
                           replace_result &r) {
  carry_late_appends(list, fd, had, r);
  if (!lease.held)
    r.no_lease = true;
  lease.let_go();
}

// Where the names cannot be swapped: a plain rename, the old file then
// reachable only through the run's own descriptor.
void rename_in_place(bid_list &list, sys::unique_fd &fd, const sys::file_info &mine,
                     const sys::file_info &seen, sys::write_lease &lease, replace_result &r) {
  if (!sys::rename_over_at(list.at.dir.fd, temp, list.at.name)) {
    lease.let_go();
    fail(r, replace_status::rename_failed);
    return;
  }
  r.durable = sys::sync_fd(list.at.dir.fd);
  sys::test_pause("renamed");
  carry_late_and_let_go(list, fd.fd, seen.size, lease, r);
  finish(fd, mine, r);
}

// Puts the new list (`mine`, `base` bytes as made) in the list's place. The
// old list was last seen as `seen`.
void put_in_place(bid_list &list, sys::unique_fd &fd, const sys::file_info &mine, std::int64_t base,
                  const sys::file_info &seen, std::optional<sys::write_lease> &made_with,
                  replace_result &r) {
  int dir = list.at.dir.fd;
  // While the lease is held, an open of the new list waits: a station that
  // wrote half a BID to the old list writes the rest of it after what is
  // carried over from there. It is the one taken when the new list was made;
  // where none could be had then, one taken now, where it can be. (An open
  // that waits takes the lease away only after the system's lease break
  // time, 45 seconds by default, long after a run is done with it.)
  if (!made_with || !made_with->held)
    made_with.emplace(fd.fd);
  sys::write_lease &lease = *made_with;
  sys::test_pause("before-swap");
  switch (sys::exchange_at(dir, temp, list.at.name)) {
  case sys::exchange_status::unsupported:
    rename_in_place(list, fd, mine, seen, lease, r);
    return;
  case sys::exchange_status::failed:
    fail(r, replace_status::rename_failed);
    return;
  case sys::exchange_status::done:
    break;
  }
  sys::test_pause("exchanged");
  r.durable = sys::sync_fd(dir);
  sys::file_info placed;
  if (!sys::stat_entry(dir, list.at.name, placed) || !sys::same_file(placed, mine)) {
    r.undo = swap_back_other(list, lease);
    fail(r, replace_status::changed, replace_cause::list_replaced);
    return;
  }
  replace_cause why = replace_cause::os_error;
  if (!swap_holds(list, fd.fd, base, seen, why)) {
    r.undo = swap_back(list, fd, mine, lease);
    fail(r, replace_status::changed, why);
    return;
  }
  sys::test_pause("renamed");
  carry_late_and_let_go(list, fd.fd, seen.size, lease, r);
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
  // Let go before the new list is closed.
  std::optional<sys::write_lease> lease;
  if (!make_temp(list, store, locked, fd, lease, r))
    return r;
  sys::file_info mine;
  sys::file_info there;
  sys::file_info seen;
  bool ok = false;
  sys::attr_set_status marked = sys::attr_set_status::unsupported;
  try {
    ok = write_new_list(fd.fd, new_list, r) && carry_appends(list, fd.fd, new_list.size, seen, r) &&
         sys::stat_fd(fd.fd, mine);
    if (ok) {
      // The mark tells a next run where a BID parted by a stop was parted;
      // the old list is taken in whether it holds or not. It is set while
      // the new list is still this run's own file, which even an owner who
      // may not write the list's mode may mark, and the old list's access
      // comes after it; one sync takes them to the disk before the swap.
      // Where the file system keeps no marks that part is lost quietly;
      // where setting one failed, the run says so.
      marked = sys::set_attr(fd.fd, displaced_mark,
                             mark_of(list.info) + ":" + std::to_string(mine.size) + ":" +
                                 std::to_string(seen.size));
      ok = keep_access(fd.fd, list, r) &&
           (sys::sync_fd(fd.fd) || fail(r, replace_status::write_failed));
    }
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
  r.unmarked = marked == sys::attr_set_status::failed;
  // From the swap until the old list is done with, a signal to stop waits.
  {
    sys::stop_signals_held held;
    put_in_place(list, fd, mine, new_list.size, seen, lease, r);
  }
  return r;
}

} // namespace bidclean
