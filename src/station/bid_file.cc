#include "station/bid_file.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/share_out.h"
#include "platform/thread_policy.h"

namespace bidclean {

std::int64_t count_words(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++at)
    n += word_byte(text[at]) && (at == 0 || !word_byte(text[at - 1])) ? 1 : 0;
  return n;
}

std::size_t whole_bids_end(std::string_view text) {
  std::size_t last = text.find_last_of(" \n");
  return last == std::string_view::npos ? 0 : last + 1;
}

std::size_t carried_tail_start(std::string_view text, std::size_t whole) {
  // Only the bytes after the whole BIDs are looked at: a few, at the end.
  std::size_t nul = text.substr(whole).find_last_of('\0');
  return nul == std::string_view::npos ? whole : whole + nul + 1;
}

find_status find_bid_file(const std::string &name, bid_list &list, int &err,
                          const sys::link_judge &may_follow, sys::link_seen &refused) {
  list.name = name;
  err = 0;
  sys::link_seen last;
  auto judge = [&](const sys::link_seen &link) {
    last = link;
    return may_follow(link);
  };
  list.judged = false;
  switch (sys::resolve_place(name, list.at, judge, refused)) {
  case sys::resolve_status::ok:
    list.judged = last.target_exists;
    list.judged_target = last.target;
    return find_status::found;
  case sys::resolve_status::refused:
    return find_status::link_refused;
  case sys::resolve_status::failed:
    break;
  }
  err = errno;
  return find_status::not_found;
}

refind_status refind_bid_file(bid_list &list, int &err, const sys::link_judge &may_follow,
                              sys::link_seen &refused) {
  bid_list again;
  switch (find_bid_file(list.name, again, err, may_follow, refused)) {
  case find_status::found:
    break;
  case find_status::not_found:
    return refind_status::not_found;
  case find_status::link_refused:
    return refind_status::link_refused;
  }
  sys::file_info held;
  sys::file_info now;
  if (!sys::stat_fd(list.at.dir.fd, held) || !sys::stat_fd(again.at.dir.fd, now)) {
    err = errno;
    return refind_status::not_found;
  }
  if (!sys::same_file(held, now) || again.at.name != list.at.name)
    return refind_status::moved;
  // The directory held, and so its lock, stays; what the link now leads to is
  // what the open must find.
  list.judged = again.judged;
  list.judged_target = again.judged_target;
  return refind_status::found;
}

bid_open_status open_bid_file(bid_list &list, int &err) {
  err = 0;
  list.fd = sys::open_entry_read_at(list.at.dir.fd, list.at.name);
  if (!list.fd.valid() && errno == ELOOP) {
    sys::file_info there;
    if (sys::stat_entry(list.at.dir.fd, list.at.name, there) && there.symlink)
      return bid_open_status::became_link;
    errno = ELOOP;
  }
  if (!list.fd.valid() || !sys::stat_fd(list.fd.fd, list.info)) {
    err = errno;
    return bid_open_status::not_found;
  }
  if (!list.info.regular)
    return bid_open_status::not_found;
  // Whoever may write where a link led could have put another file there
  // since the link was judged.
  if (list.judged && !sys::same_file(list.info, list.judged_target))
    return bid_open_status::replaced;
  return bid_open_status::ok;
}

lock_status lock_list_dir(const bid_list &list, std::int64_t &holder) {
  holder = 0;
  switch (sys::lock_exclusive(list.at.dir.fd)) {
  case sys::lock_attempt::locked:
    return lock_status::locked;
  case sys::lock_attempt::busy: {
    sys::file_info dir;
    if (sys::stat_fd(list.at.dir.fd, dir))
      holder = sys::lock_holder(dir);
    return lock_status::busy;
  }
  case sys::lock_attempt::unsupported:
  case sys::lock_attempt::failed:
    break;
  }
  return lock_status::unlocked;
}

bool read_whole(int fd, fresh_vector<char> &text, std::size_t expected) {
  // One byte more than expected, so that a file of the expected length ends
  // without the text having to grow just to see the end.
  text = fresh_table<char>(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size())
      text.resize(used + std::max<std::size_t>(65536, used));
    std::int64_t got = sys::read_some(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      int e = errno;
      text.resize(used);
      errno = e;
      return false;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return true;
}

namespace {

// Below this many bytes per thread a list is read by one thread.
constexpr std::size_t bytes_per_thread = std::size_t{1} << 20;

} // namespace

bool read_bid_file(bid_list &list, int &err, sys::crew *helpers) {
  auto size = static_cast<std::size_t>(list.info.size);
  // A long list is read by threads, a slice at a time at its offset, so that
  // the text's fresh pages are touched side by side. Should the file have
  // grown shorter meanwhile, it is read again by one thread, to its end: the
  // reads at offsets left the file's own position at the start.
  std::size_t threads = sys::threads_for(size, bytes_per_thread);
  if (threads > 1) {
    list.text = fresh_table<char>(size);
    std::size_t slices = threads * 8;
    std::vector<sys::exact_read> ends(slices, sys::exact_read::whole);
    std::vector<int> errors(slices, 0);
    sys::share_out(helpers, threads, slices, [&](std::size_t /*worker*/, std::size_t t) {
      std::size_t from = size * t / slices;
      std::size_t to = size * (t + 1) / slices;
      ends[t] = sys::read_exact_at(list.fd.fd, list.text.data() + from, to - from,
                                   static_cast<std::int64_t>(from));
      if (ends[t] == sys::exact_read::failed)
        errors[t] = errno;
    });
    auto first = std::find_if(ends.begin(), ends.end(),
                              [](sys::exact_read e) { return e != sys::exact_read::whole; });
    if (first == ends.end()) {
      list.whole = whole_bids_end(list.view());
      return true;
    }
    if (*first == sys::exact_read::failed) {
      err = errors[static_cast<std::size_t>(first - ends.begin())];
      return false;
    }
  }
  if (!read_whole(list.fd.fd, list.text, size)) {
    err = errno;
    return false;
  }
  // The list is what it held when its state was taken. Bytes a station
  // appended since are carried over at the replacement; a list that shrank
  // shows there as changed.
  if (list.text.size() > size)
    list.text.resize(size);
  list.whole = whole_bids_end(list.view());
  return true;
}

} // namespace bidclean
