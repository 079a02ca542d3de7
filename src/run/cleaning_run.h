// One cleaning of the BID list in the working directory, from the banner to
// the summary. The only code that prints.
#pragma once

#include <cstdint>
#include <ostream>

namespace bidclean {

inline constexpr const char *store_name = "nebrika.dms";
inline constexpr const char *list_name = "ZELKO.BID";

// Console texts go to `out`, warnings to `err`. Every outcome ends normally:
// callers rely on the exit status being 0.
void clean_bid_list(std::ostream &out, std::ostream &err);

// The closing line: the list's size in bytes before and after, in full.
void print_summary(std::ostream &out, std::int64_t start, std::int64_t end);

} // namespace bidclean
