// Carrying into the new list what a station appends to the old one: until
// the swap, everything after the bytes read; after it, what a station still
// writes through a descriptor it opened before, under the new list's lease.
#pragma once

#include <cstdint>

#include "platform/posix_fs.h"
#include "station/bid_file.h"
#include "station/replace.h"

namespace bidclean {

// Whether a file's times are whole seconds: a rewrite within the second
// then leaves them as they were, and only its bytes can tell.
bool times_cannot_tell(const sys::file_info &f);

// Whether the old list still holds, up to `upto`, what the run took from it:
// its bytes as read up to its carried tail, and after them the bytes copied
// to the new list (`fd`) from `base` on.
bool old_still_as_carried(const bid_list &list, int fd, std::int64_t base, std::int64_t upto);

// Until the list is seen quiet: refuses any change but an append, and carries
// into the new list what follows the whole BIDs that were read, as it is, and
// then what was appended. `base` is the size of the new list as made; `seen`
// ends as the old list's state when last seen.
bool carry_appends(const bid_list &list, int fd, std::int64_t base, sys::file_info &seen,
                   replace_result &r);

// After the swap a station may still append to the old file, through a
// descriptor it opened before. Until no process holds the old file open for
// writing, what it appends beyond `had` is added to the new list; where that
// cannot be known (a file system without leases, a list of another owner),
// what came until now, and the caller is told. A copy that fails part way is
// cut off the new list again, so that it never ends in part of a BID.
void carry_late_appends(const bid_list &list, int fd, std::int64_t had, replace_result &r);

} // namespace bidclean
