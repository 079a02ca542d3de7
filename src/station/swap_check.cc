/*
 * Judges a finished swap by the displaced file's identity, link count, size and times, and
 * compares bytes only where those leave doubt. Either undo exchanges the two names a second time
 * and lets the lease go only afterwards, whether or not the exchange worked.
 */
#include "station/swap_check.h"

#include <chrono>
#include <string>
#include <thread>

#include "station/carry_appends.h"
#include "station/leftover.h"
#include "station/new_list_file.h"
#include "station/station_files.h"
#include "station/station_pace.h"

namespace bidclean {

namespace {

const std::string temp{temp_name};

} // namespace

bool swap_holds(const bid_list &list, int fd, std::int64_t base, const sys::file_info &seen,
                replace_cause &why) {
  sys::file_info displaced;
  sys::file_info old_now;
  // Stands as the cause when the old list cannot be examined or its bytes differ; the other
  // failures overwrite it.
  why = replace_cause::list_modified;
  if (!sys::stat_entry(list.at.dir.fd, temp, displaced) || !sys::same_file(displaced, list.info)) {
    why = replace_cause::list_replaced;
    return false;
  }
  if (!sys::stat_fd(list.fd.fd, old_now))
    return false;
  // Any name beyond "ZKBID$$$" would go on leading to the old file, parted from the new list.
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
  // Growth alone is no failure: with 100 bytes seen and 107 now, `untouched` is false and
  // old_still_as_carried decides.
  return untouched || old_still_as_carried(list, fd, base, seen.size);
}

swap_undo swap_back(const bid_list &list, const sys::unique_fd &fd, const sys::file_info &mine,
                    sys::write_lease &lease) {
  bool back = sys::exchange_at(list.at.dir.fd, temp, list.at.name) == sys::exchange_status::done;
  lease.let_go();
  if (!back)
    return swap_undo::not_undone;
  (void)sys::sync_fd(list.at.dir.fd);
  // 1 << 8 gives 256 milliseconds for opens released with the lease to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << most_settling_looks));
  sys::file_info now;
  // A failed stat counts as written to, so the file is kept.
  if (sys::stat_fd(fd.fd, now) && now.size == mine.size) {
    discard(list, fd);
    return swap_undo::none;
  }
  // The list's mark names it, though without the sizes a rejoin needs.
  (void)sys::set_attr(list.fd.fd, displaced_mark, mark_of(now));
  return swap_undo::new_list_kept;
}

swap_undo swap_back_other(const bid_list &list, sys::write_lease &lease) {
  int dir = list.at.dir.fd;
  bool back = sys::exchange_at(dir, temp, list.at.name) == sys::exchange_status::done;
  lease.let_go();
  sys::file_info named;
  // A successful exchange does not prove which file came back, so the name is looked up again.
  if (!back || !sys::sync_fd(dir) || !sys::stat_entry(dir, list.at.name, named) ||
      !sys::same_file(named, list.info))
    return swap_undo::not_undone;
  return swap_undo::other_file_back;
}

} // namespace bidclean
