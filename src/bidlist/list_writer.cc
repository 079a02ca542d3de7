#include "bidlist/list_writer.h"

namespace bidclean {

void write_key(list_writer &w, std::string_view key) {
  if (line_feed_before(w.char_count, key.size()))
    w.bytes += '\n';
  w.bytes.append(key);
  w.bytes += ' ';
}

} // namespace bidclean
