#include "bidlist/bid_file.h"

namespace bidclean {

bid_read_status read_bid_file(const std::string &path, bid_snapshot &snap) {
  snap.path = path;
  sys::unique_fd fd = sys::open_read(path);
  if (!fd.valid() || !sys::stat_fd(fd.fd, snap.info) || !snap.info.regular)
    return bid_read_status::not_found;
  // The state is taken before the read: bytes a station appends while we read
  // make the file differ from it, so the replacement refuses rather than
  // dropping them.
  if (!sys::read_to_end(fd.fd, snap.text, static_cast<std::size_t>(snap.info.size)))
    return bid_read_status::read_failed;
  return bid_read_status::ok;
}

} // namespace bidclean
