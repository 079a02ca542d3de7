// Putting the new list in place of the old: written beside it as "ZKBID$$$",
// synced, and renamed over it in one step, so there is always a BID file and
// it is never a shortened one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bidlist/bid_file.h"

namespace bidclean {

inline constexpr std::string_view temp_name = "ZKBID$$$";

enum class replace_status {
  replaced,
  temp_not_opened, // "ZKBID$$$" cannot be created or emptied
  write_failed,    // a write, sync or close failed; "ZKBID$$$" was removed
  changed,         // the list changed since it was read; "ZKBID$$$" was removed
  rename_failed,   // the new list stays in "ZKBID$$$"
};

struct replace_result {
  replace_status status = replace_status::replaced;
  std::int64_t ending_size = 0;
  bool dir_synced = true; // false: replaced, but the rename may not survive a crash
  std::string temp_path;
};

// The temporary file sits beside the file the list's name leads to, so that a
// list reached through a symbolic link is replaced where it lives and the
// link stays a link. It gets the old file's permissions, and as root its
// owner and group, so the station can go on writing to it.
replace_result replace_bid_file(const bid_snapshot &old_list, std::string_view new_list);

} // namespace bidclean
