#include "bidlist/list_writer.h"

namespace bidclean {

void write_key(list_writer &w, std::string_view key) {
  w.char_count += static_cast<int>(key.size());
  if (w.char_count >= break_threshold) {
    w.bytes += '\n';
    w.char_count = 0;
  }
  w.bytes.append(key);
  w.bytes += ' ';
}

std::string new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found) {
  list_writer w;
  for (std::uint32_t i : keys.order)
    if (found[i] != 0)
      write_key(w, key_at(keys, i));
  return std::move(w.bytes);
}

} // namespace bidclean
