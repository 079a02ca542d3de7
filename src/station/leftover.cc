#include "station/leftover.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/test_pause.h"
#include "station/station_files.h"
#include "station/station_pace.h"
#include "station/whole_append.h"

namespace bidclean {

namespace {

const std::string temp{temp_name};

// Whether `mark` names the file `f`; the sizes that may follow go to `lo`.
bool mark_names(const std::string &mark, const sys::file_info &f, leftover &lo) {
  const std::string name = mark_of(f);
  if (mark.compare(0, name.size(), name) != 0 ||
      (mark.size() > name.size() && mark[name.size()] != ':'))
    return false;
  long long placed = -1;
  long long seen = -1;
  if (mark.size() > name.size() &&
      std::sscanf(mark.c_str() + name.size(), ":%lld:%lld", &placed, &seen) == 2 && placed >= 0 &&
      seen >= 0) {
    lo.placed = placed;
    lo.seen = seen;
  }
  return true;
}

enum class rejoin_state { none, joined, pending };

// A BID parted by a stop: the station wrote its first piece to the old list
// after the run's last look, and the rest, by the list's name, to the new
// list once the run had stopped, where the run's copy of late bytes ended.
// Joined gives that BID put together with its space in `bid`; pending, that
// the rest may still be on its way (nothing, or no whole rest, is there yet).
rejoin_state rejoin(int list_fd, std::string_view old, const leftover &lo, std::string &bid) {
  std::size_t whole = whole_bids_end(old);
  sys::file_info now;
  if (lo.placed < 0 || lo.seen < 0 || whole == old.size() ||
      static_cast<std::size_t>(lo.seen) > old.size() || !sys::stat_fd(list_fd, now))
    return rejoin_state::none;
  if (now.size <= lo.placed)
    return rejoin_state::pending;
  // What the old list got after the last look; the run copied some of it.
  std::string_view late = old.substr(static_cast<std::size_t>(lo.seen));
  constexpr std::size_t longest_bid = 256;
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(
      now.size - lo.placed, static_cast<std::int64_t>(late.size() + longest_bid))));
  if (sys::read_exact_at(list_fd, buf.data(), buf.size(), lo.placed) != sys::exact_read::whole)
    return rejoin_state::none;
  std::size_t copied = 0;
  while (copied < late.size() && copied < buf.size() && buf[copied] == late[copied])
    ++copied;
  if (copied == late.size())
    return rejoin_state::none; // all of it was copied: nothing was parted
  std::string_view rest(buf.data() + copied, buf.size() - copied);
  std::size_t end = rest.find_first_of(" \n");
  if (end == std::string_view::npos)
    return rejoin_state::pending;
  bid = std::string(old.substr(carried_tail_start(old, whole))) +
        std::string(rest.substr(0, end + 1));
  return rejoin_state::joined;
}

} // namespace

std::string mark_of(const sys::file_info &f) {
  return std::to_string(f.dev) + ":" + std::to_string(f.ino);
}

bool may_take_in(const bid_list &list, const sys::file_info &store, const sys::file_info &there) {
  return !there.symlink && there.regular && there.nlink == 1 && !sys::same_file(there, list.info) &&
         !sys::same_file(there, store) &&
         (there.uid == list.info.uid || there.uid == sys::running_user());
}

bool find_leftover(const bid_list &list, const sys::file_info &store, bool locked, leftover &lo) {
  int dir = list.at.dir.fd;
  sys::file_info there;
  if (!locked || !sys::stat_entry(dir, temp, there) || !may_take_in(list, store, there) ||
      !sys::may_write_entry(dir, temp))
    return false;
  lo.info = there;
  // A mark that is missing, foreign or unreadable costs only the rejoin.
  std::string mark;
  if (sys::get_attr(list.fd.fd, displaced_mark, mark) == sys::attr_status::found)
    (void)mark_names(mark, there, lo);
  return true;
}

merge_status read_leftover(const bid_list &list, leftover &lo, std::string &bids, int &err) {
  err = 0;
  lo.fd = sys::open_entry_read_at(list.at.dir.fd, temp);
  sys::file_info opened;
  if (!lo.fd.valid() || !sys::stat_fd(lo.fd.fd, opened)) {
    err = errno;
    return merge_status::unreadable;
  }
  if (!sys::same_file(opened, lo.info))
    return merge_status::unreadable;
  lo.info = opened;
  // A station may still write to the old list through a descriptor it held
  // across the swap: it is waited for as after a replacement.
  for (int look = 0;
       look < most_late_looks && sys::writers_elsewhere(lo.fd.fd) == sys::writers::some; ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << look));
  fresh_vector<char> text_read;
  if (!read_whole(lo.fd.fd, text_read, static_cast<std::size_t>(lo.info.size))) {
    err = errno;
    return merge_status::unreadable;
  }
  const std::string_view old(text_read.data(), text_read.size());
  // A BID the old list ends with that was still being written is no whole
  // BID: it goes in only put together with its rest. A run may start the
  // moment the one before it was stopped, before the station, held up by
  // that run's lease until then, has written the rest: it is given a moment.
  std::string bid;
  rejoin_state joined = rejoin(list.fd.fd, old, lo, bid);
  for (int look = 0; joined == rejoin_state::pending && look < most_settling_looks; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << look));
    joined = rejoin(list.fd.fd, old, lo, bid);
  }
  bids = std::string(old.substr(0, whole_bids_end(old))) + bid;
  return merge_status::merged;
}

merge_status merge_leftover(bid_list &list, leftover &lo, int &err) {
  std::string text;
  if (merge_status s = read_leftover(list, lo, text, err); s != merge_status::merged)
    return s;
  int dir = list.at.dir.fd;
  // The list is open only once from here on, so that a lease can be had on it.
  (void)sys::close_fd(list.fd);
  sys::unique_fd out = sys::open_append_at(dir, list.at.name);
  sys::file_info before;
  if (!out.valid() || !sys::stat_fd(out.fd, before)) {
    err = errno;
    return merge_status::unreadable;
  }
  if (!sys::same_file(before, list.info))
    return merge_status::list_replaced;
  if (!text.empty()) {
    // Added between a station's BIDs, never inside one it is writing: while
    // the lease is held no station can open the list to go on with it. One
    // that has the list open when the lease is asked for may be about to
    // write the first piece of a BID after the bytes looked at, so the list's
    // end tells nothing then. A list that ends in anything else, NULs a power
    // loss left included, gets a line feed first.
    std::optional<sys::write_lease> lease;
    bool between = false;
    for (int look = 0; !between && look < most_settling_looks; ++look) {
      lease.emplace(out.fd);
      between = lease->answer != sys::lease_answer::busy && ends_between_bids(out.fd);
      if (!between) {
        lease.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << look));
      }
    }
    if (!between)
      text.insert(text.begin(), '\n');
    sys::test_pause("leftover-judged");
    bool ok = sys::stat_fd(out.fd, before) && sys::write_all(out.fd, text.data(), text.size()) &&
              sys::sync_fd(out.fd);
    int e = errno;
    // Under the lease nobody else appends, so what follows `before` is ours.
    bool cut = ok || cut_back(out.fd, before.size, text);
    lease.reset();
    if (!ok) {
      err = e;
      return cut ? merge_status::not_added : merge_status::not_cut_back;
    }
    if (!sys::close_fd(out)) {
      err = errno;
      return merge_status::not_added;
    }
  }
  sys::file_info there;
  if (sys::stat_entry(dir, temp, there) && sys::same_file(there, lo.info) &&
      (!sys::remove_at(dir, temp) || !sys::sync_fd(dir))) {
    err = errno;
    return merge_status::not_removed;
  }
  return merge_status::merged;
}

} // namespace bidclean
