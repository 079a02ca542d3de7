// A station's files, from their names to "ready to clean": the one sequence
// bidclean and bidclean-report both go through, so that what the report tells
// is what a run finds. Every open of a station's name is made here, through
// the judged walk of trusted_names, its last step never followed.
//
//   store      found by name, its links judged, opened (an ordinary file only)
//   list       found by name, its links judged
//   lock       taken by a run; looked at by the report
//   list       found again under the lock, then opened as judged
//   checks     not a message store, no other names
//   leftover   a stopped run's "ZKBID$$$" taken in (by a run into the file,
//              by the report into what it read)
//   list       read whole
//   ...        ready; the store is opened again by reopen_store once the
//              list is read, so that messages stored meanwhile are walked
#pragma once

#include <cstdint>
#include <string>

#include "msgstore/record_walk.h"
#include "platform/posix_fs.h"
#include "platform/share_out.h"
#include "station/bid_file.h"

namespace bidclean {

// Each way the sequence ends; station_failures tells, for each but `ready`,
// which file it concerns and what its cause is.
enum class station_status {
  ready,
  store_not_found,
  store_link_refused,
  store_became_link, // its name was made a symbolic link between the look and the open
  store_replaced,    // its name led to another file at the open than at the look
  store_not_reopened,
  list_not_found,
  list_link_refused,
  list_became_link,
  list_moved, // under the lock, the name leads into another directory
  list_replaced,
  list_busy,
  list_is_store,
  list_is_other_store,
  list_has_links,
  leftover_not_read,
  leftover_list_replaced,
  leftover_not_added,
  leftover_not_cut_back,
  list_not_read,
};

enum class station_file { store, list, leftover };

// What the line on standard error names as the cause. Each program words
// these its own way; the errno is the outcome's `err`.
enum class station_cause {
  os_error,
  os_error_or_not_a_file, // no errno: it is no ordinary file
  os_error_or_replaced,   // no errno: another file took its name
  untrusted_link,
  became_link,
  replaced,
  holder,
  our_store,
  other_store,
  other_names,
  os_error_then_not_cut_back,
};

struct station_failure {
  station_status status;
  station_file file;
  station_cause cause;
};

inline constexpr station_failure station_failures[] = {
    {station_status::store_not_found, station_file::store, station_cause::os_error_or_not_a_file},
    {station_status::store_link_refused, station_file::store, station_cause::untrusted_link},
    {station_status::store_became_link, station_file::store, station_cause::became_link},
    {station_status::store_replaced, station_file::store, station_cause::os_error_or_replaced},
    {station_status::store_not_reopened, station_file::store,
     station_cause::os_error_or_not_a_file},
    {station_status::list_not_found, station_file::list, station_cause::os_error_or_not_a_file},
    {station_status::list_link_refused, station_file::list, station_cause::untrusted_link},
    {station_status::list_became_link, station_file::list, station_cause::became_link},
    {station_status::list_moved, station_file::list, station_cause::replaced},
    {station_status::list_replaced, station_file::list, station_cause::replaced},
    {station_status::list_busy, station_file::list, station_cause::holder},
    {station_status::list_is_store, station_file::list, station_cause::our_store},
    {station_status::list_is_other_store, station_file::list, station_cause::other_store},
    {station_status::list_has_links, station_file::list, station_cause::other_names},
    {station_status::leftover_not_read, station_file::leftover,
     station_cause::os_error_or_replaced},
    {station_status::leftover_list_replaced, station_file::list, station_cause::replaced},
    {station_status::leftover_not_added, station_file::list, station_cause::os_error},
    {station_status::leftover_not_cut_back, station_file::list,
     station_cause::os_error_then_not_cut_back},
    {station_status::list_not_read, station_file::list, station_cause::os_error},
};

constexpr const station_failure &failure_of(station_status s) {
  for (const station_failure &f : station_failures)
    if (f.status == s)
      return f;
  return station_failures[0];
}

// Every status but `ready` has exactly one row.
constexpr bool one_failure_each() {
  for (int s = static_cast<int>(station_status::ready) + 1;
       s <= static_cast<int>(station_status::list_not_read); ++s) {
    int rows = 0;
    for (const station_failure &f : station_failures)
      rows += f.status == static_cast<station_status>(s) ? 1 : 0;
    if (rows != 1)
      return false;
  }
  return std::size(station_failures) == static_cast<std::size_t>(station_status::list_not_read);
}
static_assert(one_failure_each(), "station_failures needs one row for each way the opening fails");

// Who opens: a run takes the lock and writes a stopped run's leftover into
// the list; the report changes nothing, and takes a leftover into what it
// read, as the run would take it in.
enum class station_use { clean, report };

struct station {
  std::string store_name; // as found in the working directory
  message_file store;
  bid_list list;
  lock_status lock = lock_status::unlocked;
  // For the report: a run holds the lock, so "ZKBID$$$" is its new list.
  bool run_at_work = false;
  // A stopped run's "ZKBID$$$" was taken in, with this many BIDs.
  bool leftover_taken = false;
  std::int64_t leftover_bids = 0;
};

struct station_outcome {
  station_status status = station_status::ready;
  int err = 0;             // the errno, where the cause is one
  sys::link_seen link{};   // the link not followed, with untrusted_link
  std::int64_t holder = 0; // the lock's holder when busy, 0 when unknown
};

// Runs the sequence above in the working directory.
station_outcome open_station(station &s, station_use use, sys::crew *helpers);

// Opens the store again by its name, as judged as the first time, once the
// list is read; the file is then measured.
station_outcome reopen_store(station &s);

// The file a failure concerns, by the name found.
std::string file_named(const station &s, station_file f);

} // namespace bidclean
