// The fixed names of the station's files in its directory: the message
// store, the BID list, and the new list written beside the old.
#pragma once

#include <string_view>

namespace bidclean {

inline constexpr const char *store_name = "nebrika.dms";
inline constexpr const char *list_name = "ZELKO.BID";
inline constexpr std::string_view temp_name = "ZKBID$$$";

} // namespace bidclean
