// Whom a run trusts with the names it follows. Whoever may write a directory
// may put a symbolic link there, and a run as root or as another user must
// not let that link turn it against a file its owner could not change; nor
// may any name lead the run to write a message store.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix_fs.h"

namespace bidclean {

// A link is followed when it belongs to root or to the user running, or when
// its owner owns what it leads to and may write the directory that holds it.
// Anything less and its owner could not have changed that file themselves.
// Its text is walked only through directories its owner may search: a run
// enters no directory on its behalf that it could not enter itself.
bool may_follow(const sys::link_seen &link, std::uint32_t running_user);

// The judge resolve_place takes, for the user running this process.
sys::link_judge trusted_links();

// What a refused link is told as on standard error: the owner's user id
// between link_untrusted and link_untrusted_end.
std::string untrusted_link(const sys::link_seen &link);

enum class store_match {
  none,
  ours,  // the same file as this station's store
  other, // its directory's store: named like one, case ignored, or the same file
};

// Whether `file`, the entry `at` in its directory, is a message store. A
// station's store is the entry "nebrika.dms", case ignored, of its directory.
store_match which_store(const sys::place &at, const sys::file_info &file,
                        const sys::file_info &our_store);

enum class store_open_status {
  ok,
  not_found,    // errno in `err`, or 0 when it is no ordinary file
  link_refused, // `link` is the link not followed
  became_link,  // its name was made a symbolic link while it was opened
  replaced,     // its name led to another file when it was opened
};

struct message_file;

// Opens the store by its name, following only links that may_follow trusts;
// the file opened is checked to be the one the name then names.
store_open_status open_trusted_store(const std::string &name, message_file &mf, int &err,
                                     sys::link_seen &link);

} // namespace bidclean
