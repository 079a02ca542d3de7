#include "bidlist/list_writer.h"

namespace bidclean {

void write_key(list_writer &w, std::string_view key) {
  if (line_feed_before(w.char_count, key.size()))
    w.bytes += '\n';
  w.bytes.append(key);
  w.bytes += ' ';
}

namespace {

// The keys of the new list: record r's, when its key was found.
struct found_keys {
  const key_table &keys;
  const std::vector<std::uint8_t> &found;
  bool operator()(std::size_t r, std::string_view &key) const {
    std::uint32_t i = keys.order[r];
    if (found[i] == 0)
      return false;
    key = key_at(keys, i);
    return true;
  }
};

std::size_t threads_for(const key_table &keys) {
  // Below this many records one thread formats the list.
  constexpr std::size_t records_per_thread = 65536;
  return sys::threads_for(keys.order.size(), records_per_thread);
}

} // namespace

written_keys new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found) {
  return write_keys(keys.order.size(), found_keys{keys, found}, threads_for(keys));
}

key_layout lay_out_new_list(const key_table &keys, const std::vector<std::uint8_t> &found,
                            sys::crew *helpers) {
  return lay_out_keys(keys.order.size(), found_keys{keys, found}, threads_for(keys), helpers);
}

bool stream_new_list(const key_layout &l, const key_table &keys,
                     const std::vector<std::uint8_t> &found,
                     const std::function<bool(std::string_view bytes, std::size_t offset)> &put,
                     sys::crew *helpers) {
  // A megabyte: small enough to stay in cache between being written and
  // being handed on, and that the last parcel, handed on by one thread while
  // the others have nothing left to do, is short; large enough that handing
  // on costs little.
  constexpr std::size_t parcel_bytes = std::size_t{1} << 20;
  return stream_keys(l, found_keys{keys, found}, threads_for(keys), parcel_bytes, put, helpers);
}

} // namespace bidclean
