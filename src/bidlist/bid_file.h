// The BID list as read at the start of a run: its whole text, and the state
// of the file it came from so that a change before the replacement shows.
#pragma once

#include <string>

#include "platform/posix_fs.h"

namespace bidclean {

struct bid_snapshot {
  std::string path; // the name the list was found under
  std::string text;
  sys::file_info info;
};

enum class bid_read_status { ok, not_found, read_failed };

// Anything but an ordinary file (a directory, a dangling link) is not found.
bid_read_status read_bid_file(const std::string &path, bid_snapshot &snap);

} // namespace bidclean
