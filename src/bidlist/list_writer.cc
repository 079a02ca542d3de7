#include "bidlist/list_writer.h"

namespace bidclean {

void write_key(list_writer &w, std::string_view key) {
  if (line_feed_before(w.char_count, key.size()))
    w.bytes += '\n';
  w.bytes.append(key);
  w.bytes += ' ';
}

written_keys new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found) {
  // Below this many records one thread formats the list.
  constexpr std::size_t records_per_thread = 65536;
  std::size_t n = keys.order.size();
  return write_keys(
      n,
      [&](std::size_t r, std::string_view &key) {
        std::uint32_t i = keys.order[r];
        if (found[i] == 0)
          return false;
        key = key_at(keys, i);
        return true;
      },
      std::min(sys::usable_cpus(), 1 + n / records_per_thread));
}

} // namespace bidclean
