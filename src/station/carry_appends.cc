#include "station/carry_appends.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "station/replace_fail.h"
#include "station/station_pace.h"
#include "station/whole_append.h"

namespace bidclean {

namespace {

// A station that appends faster than these passes can carry its BIDs over is
// never quiet enough to clean its list.
constexpr int most_append_passes = 1000;
constexpr std::size_t copy_buffer = std::size_t{1} << 20;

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

} // namespace

bool times_cannot_tell(const sys::file_info &f) { return f.mtime_nsec == 0 && f.ctime_nsec == 0; }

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

} // namespace bidclean
