// What a stopped run leaves under "ZKBID$$$", and taking it in. A run
// stopped after its swap leaves the old list there, which may hold BIDs a
// station appended late; one stopped before it leaves part of a new list;
// an undone swap may leave the new list or a file put in its place. Each is
// evidence, never rubbish: the next run adds its whole BIDs to the list
// before it reads it, and only then removes it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix_fs.h"
#include "station/bid_file.h"

namespace bidclean {

// Set on a new list before it takes the list's name: the old list's device
// and inode, which then sits under "ZKBID$$$", then the new list's size at
// the swap and the old list's when the run last looked at it. It serves only
// to put a BID parted by a stop back together.
inline constexpr const char *displaced_mark = "user.bidclean.displaced";

// The mark's start, which names the file `f`.
std::string mark_of(const sys::file_info &f);

struct leftover {
  sys::unique_fd fd;
  sys::file_info info;
  // From the list's mark, where it names the leftover (else -1): the new
  // list's size when it took the name, and the old list's when last seen.
  std::int64_t placed = -1;
  std::int64_t seen = -1;
};

// Whether a file found under "ZKBID$$$" is one a run of this user may have
// left: an ordinary file of one name, neither the list nor the store, of the
// list's owner (whose ids a run as root gives it) or of the running user.
bool may_take_in(const bid_list &list, const sys::file_info &store, const sys::file_info &there);

// Whether "ZKBID$$$" is a file to take in: only under the lock (no live run
// can be using it then), one may_take_in allows, and one this user may
// write (a sysop may keep a read-only one there to hold runs off). Whatever
// it holds, taking it in loses nothing and brings nothing back: the new list
// is made from the store, so a BID it holds twice is written once and one
// whose message is gone is dropped again. Anything else is kept, and the
// run's make_temp tells why.
bool find_leftover(const bid_list &list, const sys::file_info &store, bool locked, leftover &lo);

enum class merge_status {
  merged,
  unreadable,    // the leftover could not be opened or read (`err`, or 0 when it
                 // was replaced since it was looked at)
  list_replaced, // the list's name led to another file when it was opened again
  not_added,     // writing or syncing its BIDs failed (`err`); the list is cut
                 // back to what it held and the leftover kept
  not_cut_back,  // as not_added, but the list could not be cut back
  not_removed,   // added, but the leftover could not be removed (`err`); the
                 // next run adds its BIDs again, which loses nothing
};

// Opens the leftover, as it was looked at and never through a link, waits
// for a station still writing to it, and reads it: `bids` becomes what
// taking it in adds to the list, its whole BIDs, and a BID the stop parted
// put back together (its first piece at the leftover's end, its rest in the
// list, found through the mark's sizes). Merged or unreadable.
merge_status read_leftover(const bid_list &list, leftover &lo, std::string &bids, int &err);

// Reads the leftover and appends its BIDs to the list, as a station
// appends, syncs it, and only then removes the leftover and syncs the
// directory. All or nothing: when the write or the sync fails the list is cut
// back to its length before. BIDs the list holds already are then there
// twice, until the cleaning that follows. The list is closed for it and must
// be opened again afterwards.
merge_status merge_leftover(bid_list &list, leftover &lo, int &err);

} // namespace bidclean
