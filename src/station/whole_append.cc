/*
 * Undoes a partial append only after matching the bytes past the old end, and judges a list's
 * ending by its last byte alone.
 */
#include "station/whole_append.h"

#include <algorithm>
#include <vector>

#include "platform/posix_fs.h"

namespace bidclean {

bool cut_back(int fd, std::int64_t before, std::string_view ours) {
  sys::file_info now;
  if (!sys::stat_fd(fd, now) || now.size < before)
    return false;
  auto added = static_cast<std::size_t>(now.size - before);
  if (added == 0)
    return true;
  // Checked first, since std::equal below would otherwise read past the end of `ours`.
  if (added > ours.size())
    return false;
  std::vector<char> got(added);
  // With `before` 100, `ours` "AB12 " and size 103, the cut happens only if those three bytes read
  // "AB1".
  return sys::read_exact_at(fd, got.data(), added, before) == sys::exact_read::whole &&
         std::equal(got.begin(), got.end(), ours.begin()) && sys::truncate_fd(fd, before) &&
         sys::sync_fd(fd);
}

bool ends_between_bids(std::string_view text) {
  return text.empty() || text.back() == ' ' || text.back() == '\n';
}

bool ends_between_bids(int fd) {
  sys::file_info now;
  char last = 0;
  if (!sys::stat_fd(fd, now))
    return false;
  // An empty file is settled first, so the offset never becomes -1.
  return now.size == 0 ||
         (sys::read_exact_at(fd, &last, 1, now.size - 1) == sys::exact_read::whole &&
          ends_between_bids(std::string_view(&last, 1)));
}

} // namespace bidclean
