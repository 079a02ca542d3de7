// Putting the new list in place of the old: written beside it as "ZKBID$$$",
// synced, and swapped with it in one step, so there is always a BID file and
// it is never a shortened one. After the swap the old list sits under
// "ZKBID$$$" until what a station appended to it has been carried into the
// new one and synced; a run stopped before that leaves it there, and the
// next run adds its BIDs to the list before it cleans it (merge_leftover).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "station/bid_file.h"
#include "station/station_files.h"

namespace bidclean {

enum class replace_status {
  replaced,
  temp_not_opened, // "ZKBID$$$" cannot be created, or something else has the name
  write_failed,    // a write, sync or close failed; "ZKBID$$$" was removed
  access_lost,     // the new list would not let the list's owner write it
  changed,         // the list changed since it was read, not by an append
  rename_failed,   // the new list stays in "ZKBID$$$"
};

// Why, where errno does not say it all.
enum class replace_cause {
  os_error, // see `err`
  temp_is_link,
  temp_not_file,
  temp_has_links,
  temp_is_list,
  temp_is_store,
  temp_left_unlocked, // a leftover that, without a lock, might be another run's
  temp_appeared,      // a file took the name after the run had taken in what was there
  temp_replaced,      // our "ZKBID$$$" was replaced by another file
  list_removed,
  list_replaced,
  list_shortened,
  list_modified,
  list_never_quiet,
  list_has_links, // the list has other names, which a replacement would part
};

// A swap that put the wrong file in the list's place, or took out a changed
// list, is undone; what then lies under "ZKBID$$$" is for the next run to
// take in.
enum class swap_undo {
  none,
  new_list_kept,   // the list as it is back in its place; under "ZKBID$$$" the
                   // new list, written to while it had the list's name
  other_file_back, // the list back in its place; under "ZKBID$$$" the file that
                   // took the new list's place before the swap
  not_undone,      // the swap could not be undone: the list that was read is
                   // under "ZKBID$$$", and the list's name leads to another file
};

struct replace_result {
  replace_status status = replace_status::replaced;
  replace_cause cause = replace_cause::os_error;
  int err = 0;
  std::int64_t ending_size = 0;
  std::int64_t carried = 0;    // bytes appended by a station, taken into the new list
  bool durable = true;         // false: replaced, but a sync or close failed, so the
                               // new list may not survive a crash
  bool late_lost = false;      // bytes appended just after the rename could not be added
  bool old_still_open = false; // a process still held the old list open for writing
  bool no_lease = false;       // whether a process held the old list open could not be
                               // known: what it appends through that descriptor may be lost
  bool old_kept = false;       // the old list stays under "ZKBID$$$" for the next run
  bool unmarked = false;       // the new list could not be marked with the old list's name
  // After a swap that was undone, which file has which name.
  swap_undo undo = swap_undo::none;
};

// The temporary file sits beside the file the list's name leads to, so that a
// list reached through a symbolic link is replaced where it lives and the
// link stays a link. It gets the old file's permissions and ACL, and as root
// its owner and group, so the station can go on writing to it. `locked` says
// whether this run holds the lock of the list's directory: only then is a
// "ZKBID$$$" found there known to be a dead run's, and removed.
replace_result replace_bid_file(bid_list &list, const sys::file_info &store, bool locked,
                                std::string_view new_list);

// The new list, written by write_to into the temporary file from its start,
// in parcels through write_list_parcel; false when a write failed, with errno
// set. `size` is how many bytes it writes in all.
struct new_list_source {
  std::int64_t size = 0;
  std::function<bool(int fd)> write_to;
};
replace_result replace_bid_file(bid_list &list, const sys::file_info &store, bool locked,
                                const new_list_source &new_list);

// Writes the bytes that go at `offset` of the new list, the file's end so
// far, and sends them on their way to the disk, so that the sync at the end
// waits for the last parcels only. False with errno set.
bool write_list_parcel(int fd, std::string_view bytes, std::int64_t offset);

} // namespace bidclean
