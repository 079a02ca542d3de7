#include "msgstore/record_walk.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "msgstore/search_key.h"

namespace bidclean {

namespace {
// 4096 records: large enough that reads cost little, small enough to stay in
// cache.
constexpr std::size_t buffer_size = 4096 * record_size;
} // namespace

open_status open_message_file(const std::string &path, message_file &mf, int &err) {
  err = 0;
  mf.fd = sys::open_read(path);
  if (!mf.fd.valid() || !sys::stat_fd(mf.fd.fd, mf.info)) {
    err = errno;
    return open_status::not_found;
  }
  return mf.info.regular ? open_status::ok : open_status::not_found;
}

bool measure_message_file(message_file &mf, int &err) {
  if (!sys::stat_fd(mf.fd.fd, mf.info)) {
    err = errno;
    return false;
  }
  mf.length = mf.info.size;
  return true;
}

walk_result walk_records(message_file &mf, key_table &keys) {
  walk_result result;
  std::int64_t whole = mf.length - mf.length % static_cast<std::int64_t>(record_size);
  result.ignored_tail = mf.length - whole;
  reserve_keys(keys, static_cast<std::size_t>(whole / static_cast<std::int64_t>(record_size)));

  std::vector<char> buf(buffer_size);
  std::vector<search_key> derived(buffer_size / record_size);
  std::vector<std::string_view> views(derived.size());
  std::int64_t left = mf.length; // the tail is read too, so that a shrunken file shows
  std::size_t held = 0;          // bytes in buf not yet dealt with
  while (left > 0) {
    std::size_t want = buf.size() - held;
    if (static_cast<std::int64_t>(want) > left)
      want = static_cast<std::size_t>(left);
    std::int64_t got = sys::read_some(mf.fd.fd, buf.data() + held, want);
    if (got <= 0) {
      result.status = got == 0 ? walk_status::shrank : walk_status::read_failed;
      result.err = got == 0 ? 0 : errno;
      return result;
    }
    left -= got;
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    std::size_t n = 0;
    for (; held - at >= record_size; at += record_size, ++n) {
      std::span<const char, record_size> rec(buf.data() + at, record_size);
      derived[n] = derive_key(decode_record(rec));
      views[n] = derived[n].view();
      result.unproto += derived[n].unproto ? 1 : 0;
    }
    add_keys(keys, std::span(views.data(), n));
    // Keep a partial record at the front for the next read.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
              buf.begin() + static_cast<std::ptrdiff_t>(held), buf.begin());
    held -= at;
  }
  return result;
}

} // namespace bidclean
