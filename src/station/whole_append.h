// Appends to the list that happen whole or not at all: a station glues its
// next BID to whatever the list ends with, so a list must never be left
// ending in part of a BID the run wrote.
#pragma once

#include <cstdint>
#include <string_view>

namespace bidclean {

// After an append that failed part way: when the bytes from `before` to the
// file's end are the first of `ours`, the bytes being appended, they are cut
// off and the cut synced. True when the file ends at `before` again; false
// when it cannot be cut, or holds bytes that are not ours (someone else
// appended meanwhile), which are then left as they are.
bool cut_back(int fd, std::int64_t before, std::string_view ours);

// Whether a text ends between BIDs (after a space or a line feed, the only
// bytes a station writes between them), or is empty.
bool ends_between_bids(std::string_view text);
// The same for the file's bytes; false also when its last byte cannot be read.
bool ends_between_bids(int fd);

} // namespace bidclean
