// The swap's check and its undo: after the new list and the old have
// swapped names, whether the right file went out, unchanged but for appends;
// and when not, the names swapped back.
#pragma once

#include <cstdint>

#include "platform/posix_fs.h"
#include "station/bid_file.h"
#include "station/replace.h"

namespace bidclean {

// Whether the swap put the new list in the list's place and took out the
// file the run read, as it was last seen (`seen`) apart from what was
// appended since; when not, why. `fd` is the new list, `base` its size as
// made.
bool swap_holds(const bid_list &list, int fd, std::int64_t base, const sys::file_info &seen,
                replace_cause &why);

// Swaps the names back after a swap that took out the wrong file or a
// changed one. Opens of the list's name that waited on the lease go on in
// the new list (`fd`, `mine` as made), under "ZKBID$$$" again: after a moment
// it is removed, but only when nothing was written to it; otherwise the next
// run takes it in.
swap_undo swap_back(const bid_list &list, const sys::unique_fd &fd, const sys::file_info &mine,
                    sys::write_lease &lease);

// Swaps the names back after a file put in "ZKBID$$$"'s place just before
// the swap took the list's name, and the list read went under "ZKBID$$$":
// the list gets its name again, and that file its own.
swap_undo swap_back_other(const bid_list &list, sys::write_lease &lease);

} // namespace bidclean
