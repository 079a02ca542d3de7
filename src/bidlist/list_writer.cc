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

} // namespace bidclean
