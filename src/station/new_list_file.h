// The new list while it is made: "ZKBID$$$" created afresh beside the old
// list, given the access the old one gave, written whole and synced, and
// removed again when it is not put in place.
#pragma once

#include <optional>

#include "platform/posix_fs.h"
#include "station/bid_file.h"
#include "station/replace.h"

namespace bidclean {

// Creates "ZKBID$$$" afresh in `fd`, with a write lease on it in `lease`
// from before any other process can open it, where the file system allows
// (else taken at once, where it can be had). A file already there is never
// removed: one a stopped run left has been taken in by now (find_leftover),
// and anything else stays, with the reason it is no leftover to take in.
bool make_temp(const bid_list &list, const sys::file_info &store, bool locked, sys::unique_fd &fd,
               std::optional<sys::write_lease> &lease, replace_result &r);

// Removes "ZKBID$$$" if it is still the file this run made.
void discard(const bid_list &list, const sys::unique_fd &fd);

// Whoever could write the old list must be able to write the new one: the
// station goes on appending to it.
bool keep_access(int fd, const bid_list &list, replace_result &r);

// Writes the new list from the start of `fd` and syncs it.
bool write_new_list(int fd, const new_list_source &new_list, replace_result &r);

} // namespace bidclean
