// The BID list as read at the start of a run: where it lives, its whole text,
// and the state of the file it came from, so that a change before the
// replacement shows. The file stays open for the whole run: what a station
// appends to it, even after the new list has taken its name, is read from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keys/fresh_vector.h"
#include "platform/posix_fs.h"
#include "platform/share_out.h"

namespace bidclean {

// Where the whole BIDs of a text end: just after its last space or line
// feed, the only bytes a station writes between BIDs; 0 when it has none.
// What follows may be a BID still being written.
std::size_t whole_bids_end(std::string_view text);

// Where the bytes after the whole BIDs that go over to the new list as they
// are begin: after the last NUL among them, if any. No station writes a NUL
// inside a BID; a power loss that kept a file's size and not its bytes, or
// room a station reserved, leaves them, and a BID written behind them in the
// same line would be hidden from every later lookup.
std::size_t carried_tail_start(std::string_view text, std::size_t whole);

// A word of the list: a maximal span of bytes other than space, line feed,
// carriage return and NUL.
inline bool word_byte(char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\0'; }

// How many words a text holds.
std::int64_t count_words(std::string_view text);

struct bid_list {
  std::string name; // as found in the working directory
  sys::place at;    // the entry the name leads to, through any symbolic links
  // What the last link followed led to, as it was judged; open_bid_file
  // checks that the list it opens is still that file.
  bool judged = false;
  sys::file_info judged_target;
  sys::unique_fd fd;
  sys::file_info info; // taken before the read
  fresh_vector<char> text;
  std::size_t whole = 0; // whole_bids_end of the text, set by read_bid_file
  std::string_view view() const { return {text.data(), text.size()}; }
  // The part that is looked up; of the rest, carried_tail goes over as it is.
  std::string_view whole_bids() const { return {text.data(), whole}; }
  std::string_view carried_tail() const { return view().substr(carried_tail_start(view(), whole)); }
};

enum class find_status { found, not_found, link_refused };

// Follows the name through any symbolic links that `may_follow` lets it
// follow to the directory that holds the list. Not found when a link or a
// directory on the way cannot be read, with `err` the errno; refused with
// `refused` the link that was not followed.
find_status find_bid_file(const std::string &name, bid_list &list, int &err,
                          const sys::link_judge &may_follow, sys::link_seen &refused);

enum class refind_status { found, not_found, link_refused, moved };

// Follows the list's name again, as find_bid_file did, and takes what its
// last link now leads to: done under the lock, since another run may have
// replaced the list since. `moved` when the name now leads into another
// directory than the one held.
refind_status refind_bid_file(bid_list &list, int &err, const sys::link_judge &may_follow,
                              sys::link_seen &refused);

enum class bid_open_status {
  ok,
  not_found,
  became_link, // the name found was made a symbolic link before it was opened
  replaced,    // what a link led to was replaced by another file meanwhile
};

enum class lock_status { locked, unlocked, busy };

// One run at a time on the directory that holds the list, and so its
// "ZKBID$$$": the lock ends with the process, however it ends. Where the file
// system keeps no locks the run goes on unlocked. When busy, `holder` is the
// process at work, or 0 when that cannot be known.
lock_status lock_list_dir(const bid_list &list, std::int64_t &holder);

// Opens the list and takes its state; done under the lock, so that no other
// run replaces it between the open and the read. Anything but an ordinary
// file (a directory, a dangling link, a FIFO) is not found. The name found
// is opened as it is, never followed: a link put there meanwhile is refused.
// On failure `err` is the errno, or 0 when the file is of another kind.
bid_open_status open_bid_file(bid_list &list, int &err);

// Reads the whole text; false on a read error, with `err` the errno.
bool read_bid_file(bid_list &list, int &err, sys::crew *helpers = nullptr);

// Reads from the file's position to its end, however long it is by then;
// `expected` bytes are made room for first. False on a read error, with
// errno set and `text` holding what was read.
bool read_whole(int fd, fresh_vector<char> &text, std::size_t expected);

} // namespace bidclean
