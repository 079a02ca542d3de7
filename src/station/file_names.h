// Finding the program's fixed file names in the working directory.
#pragma once

#include <string>
#include <string_view>

namespace bidclean {

// The name itself when an entry of that name exists; otherwise the first entry
// in byte order whose name matches it with ASCII case ignored; otherwise the
// name itself (which then is not found).
std::string match_name(const std::string &name);

// Whether two names are the same with ASCII case ignored, as match_name
// compares them.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

} // namespace bidclean
