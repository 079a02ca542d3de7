#include "bidlist/bid_file.h"

#include <cerrno>

namespace bidclean {

bool find_bid_file(const std::string &name, bid_list &list, int &err) {
  list.name = name;
  err = 0;
  if (!sys::resolve_place(name, list.at)) {
    err = errno;
    return false;
  }
  return true;
}

bid_open_status open_bid_file(bid_list &list, int &err) {
  err = 0;
  list.fd = sys::open_read_at(list.at.dir.fd, list.at.name);
  if (!list.fd.valid() || !sys::stat_fd(list.fd.fd, list.info)) {
    err = errno;
    return bid_open_status::not_found;
  }
  return list.info.regular ? bid_open_status::ok : bid_open_status::not_found;
}

lock_status lock_list_dir(const bid_list &list, std::int64_t &holder) {
  holder = 0;
  switch (sys::lock_exclusive(list.at.dir.fd)) {
  case sys::lock_status::locked:
    return lock_status::locked;
  case sys::lock_status::busy: {
    sys::file_info dir;
    if (sys::stat_fd(list.at.dir.fd, dir))
      holder = sys::lock_holder(dir);
    return lock_status::busy;
  }
  case sys::lock_status::unsupported:
  case sys::lock_status::failed:
    break;
  }
  return lock_status::unlocked;
}

bool read_bid_file(bid_list &list, int &err) {
  auto size = static_cast<std::size_t>(list.info.size);
  if (!sys::read_to_end(list.fd.fd, list.text, size)) {
    err = errno;
    return false;
  }
  // The list is what it held when its state was taken. Bytes a station
  // appended since are carried over at the replacement; a list that shrank
  // shows there as changed.
  if (list.text.size() > size)
    list.text.resize(size);
  return true;
}

} // namespace bidclean
