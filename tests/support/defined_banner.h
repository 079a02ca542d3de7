// What the program prints when it starts, as the tests define it: written
// apart from the product's console texts, and shared by the tests and the
// per-record rescan.
#pragma once

#include <string_view>

namespace bidclean::testing {

inline constexpr std::string_view banner = "\nGORVATIK <ZELKO v1.7_8> server to clean ZELKO.BID\n";

} // namespace bidclean::testing
