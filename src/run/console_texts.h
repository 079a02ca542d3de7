// Everything the run prints on standard output, each text written once here.
#pragma once

#include <string_view>

namespace bidclean::text {

inline constexpr std::string_view banner = "\nGORVATIK <ZELKO v1.7_8> server to clean ZELKO.BID\n";
inline constexpr std::string_view store_not_found = "\nFile NEBRIKA.DMS not found!\n";
inline constexpr std::string_view store_not_read = "\nFile NEBRIKA.DMS could not be read!\n";
// The next two are printed as a line: one more line break follows them.
inline constexpr std::string_view list_not_found = "\nFile ZELKO.BID not found!\n";
inline constexpr std::string_view temp_not_opened = "\nE1\n";
inline constexpr std::string_view list_not_read = "\nFile ZELKO.BID could not be read!\n";
inline constexpr std::string_view temp_not_written = "\nFile ZKBID$$$ could not be written!\n";
inline constexpr std::string_view list_changed =
    "\nZELKO.BID changed during the run, left unchanged!\n";
inline constexpr std::string_view list_not_replaced =
    "\nZELKO.BID could not be replaced, the new list stays in ZKBID$$$!\n";
// Followed by the starting size, ", ending ", the ending size and a line feed.
inline constexpr std::string_view summary = "\nZELKO.BID: starting byte ";
inline constexpr std::string_view summary_ending = ", ending ";

// Every text above, for checks that each one is documented.
inline constexpr std::string_view all_texts[] = {
    banner,         store_not_found,  store_not_read, list_not_found,    temp_not_opened,
    list_not_read,  temp_not_written, list_changed,   list_not_replaced, summary,
    summary_ending,
};

} // namespace bidclean::text
