// Whether a user may write a file, by its owner, group, permission bits and
// access ACL: the new list must leave the station what the old list gave it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/posix_fs.h"

namespace bidclean {

// `acl` is the file's access ACL as stored ("system.posix_acl_access"), or
// empty for none. An ACL that cannot be parsed grants nothing.
bool may_write(std::uint32_t user, const sys::file_info &file, std::string_view acl);

// Whether a user may search a directory (pass through it to a name inside),
// by the same rules.
bool may_search(std::uint32_t user, const sys::file_info &dir, std::string_view acl);

} // namespace bidclean
