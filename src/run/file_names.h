// Finding the program's fixed file names in the working directory.
#pragma once

#include <string>

namespace bidclean {

// The name itself when an entry of that name exists; otherwise the first entry
// in byte order whose name matches it with ASCII case ignored; otherwise the
// name itself (which then is not found).
std::string match_name(const std::string &name);

} // namespace bidclean
