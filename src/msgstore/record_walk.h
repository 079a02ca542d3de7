// The walk over the message store: every whole record within the length
// measured before it, read once through a bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "keys/key_table.h"
#include "platform/posix_fs.h"
#include "platform/share_out.h"

namespace bidclean {

struct message_file {
  sys::unique_fd fd;
  sys::file_info info;
  std::int64_t length = 0; // measured just before the walk
};

enum class open_status { ok, not_found };

// Opens the store. Anything but a readable ordinary file is not found; `err`
// is then the errno, or 0 when the file is of another kind.
open_status open_message_file(const std::string &path, message_file &mf, int &err);
// The same for the entry `at`, never following a link it may be.
open_status open_message_file_at(const sys::place &at, message_file &mf, int &err);

// Takes the store's length for the walk. It is measured after the BID list
// was read: every message whose BID the list held by then is in the store by
// then, since a station stores the message before it lists its BID.
bool measure_message_file(message_file &mf, int &err);

enum class store_change { none, unreadable, replaced, shrank, rewritten };

// After the walk: whether the store's name still leads to the file walked,
// and that file is still as long as measured or longer, not written to where
// it was not longer (an append makes it longer; a rewrite in place does
// not). With `unreadable`, `err` is the errno.
store_change check_message_file(const std::string &path, const message_file &mf, int &err);
// A store of many records is walked by threads a chunk of this many records
// at a time: the derived keys of two chunks are held at once.
inline constexpr std::size_t chunk_records = 262144;

enum class walk_status { ok, read_failed, shrank };

struct walk_result {
  walk_status status = walk_status::ok;
  int err = 0;                   // with read_failed
  std::int64_t ignored_tail = 0; // bytes after the last whole record
  std::int64_t unproto = 0;      // records whose key is an unproto key
};

// Adds the key of every whole record in the first `length` bytes to `keys`.
// A read error, or the file ending before `length` bytes, fails the walk.
// Stores of many records are walked by as many threads as the process has
// CPUs; the second form sets the number of threads. The helper threads are
// taken from `helpers` when it is not null.
// The table keeps its index, for finding keys by their bytes.
walk_result walk_records(message_file &mf, key_table &keys, sys::crew *helpers = nullptr);
walk_result walk_records(message_file &mf, key_table &keys, std::size_t threads,
                         sys::crew *helpers = nullptr);

} // namespace bidclean
