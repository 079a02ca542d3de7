// The walk over the message store: every whole record within the length
// measured at the start, read once through a bounded buffer.
#pragma once

#include <cstdint>
#include <string>

#include "msgstore/key_table.h"
#include "platform/posix_fs.h"

namespace bidclean {

struct message_file {
  sys::unique_fd fd;
  std::int64_t length = 0; // taken from the open file before the walk
};

enum class open_status { ok, not_found };

// Opens the store and measures it. Anything but a readable ordinary file is
// not found.
open_status open_message_file(const std::string &path, message_file &mf);

enum class walk_status { ok, read_failed };

struct walk_result {
  walk_status status = walk_status::ok;
  std::int64_t ignored_tail = 0; // bytes after the last whole record
};

// Adds the key of every whole record in the first `length` bytes to `keys`.
// A read error, or the file ending before `length` bytes, fails the walk.
walk_result walk_records(message_file &mf, key_table &keys);

} // namespace bidclean
