#include "station/opening.h"

#include <string_view>

#include "platform/test_pause.h"
#include "station/file_names.h"
#include "station/leftover.h"
#include "station/station_files.h"
#include "station/trusted_names.h"
#include "station/whole_append.h"

namespace bidclean {

namespace {

station_outcome ended(station_status s, int err = 0) {
  station_outcome o;
  o.status = s;
  o.err = err;
  return o;
}

// The store by its name, the first time or again; `missing` is what not
// finding it means then.
station_outcome open_store(station &s, station_status missing) {
  station_outcome o;
  switch (open_trusted_store(s.store_name, s.store, o.err, o.link)) {
  case store_open_status::ok:
    return o;
  case store_open_status::not_found:
    o.status = missing;
    return o;
  case store_open_status::link_refused:
    o.status = station_status::store_link_refused;
    return o;
  case store_open_status::became_link:
    o.status = station_status::store_became_link;
    return o;
  case store_open_status::replaced:
    o.status = station_status::store_replaced;
    return o;
  }
  return o;
}

station_outcome find_list(station &s) {
  station_outcome o;
  switch (find_bid_file(match_name(list_name), s.list, o.err, trusted_links(), o.link)) {
  case find_status::found:
    return o;
  case find_status::not_found:
    o.status = station_status::list_not_found;
    return o;
  case find_status::link_refused:
    o.status = station_status::list_link_refused;
    return o;
  }
  return o;
}

// A run that held the lock until just now may have replaced the list since
// its name was followed: under the lock it is followed once more, and must
// still lead into the directory locked.
station_outcome find_list_again(station &s) {
  station_outcome o;
  switch (refind_bid_file(s.list, o.err, trusted_links(), o.link)) {
  case refind_status::found:
    return o;
  case refind_status::not_found:
    o.status = station_status::list_not_found;
    return o;
  case refind_status::link_refused:
    o.status = station_status::list_link_refused;
    return o;
  case refind_status::moved:
    o.status = station_status::list_moved;
    return o;
  }
  return o;
}

station_outcome open_list(station &s) {
  station_outcome o;
  switch (open_bid_file(s.list, o.err)) {
  case bid_open_status::ok:
    return o;
  case bid_open_status::not_found:
    o.status = station_status::list_not_found;
    return o;
  case bid_open_status::became_link:
    o.status = station_status::list_became_link;
    return o;
  case bid_open_status::replaced:
    o.status = station_status::list_replaced;
    return o;
  }
  return o;
}

// What a run refuses to replace: a store would lose its messages, whichever
// station's it is; a list of several names would be parted from the others,
// and what a station appends through them would never reach the new list.
station_outcome check_list(const station &s) {
  switch (which_store(s.list.at, s.list.info, s.store.info)) {
  case store_match::none:
    break;
  case store_match::ours:
    return ended(station_status::list_is_store);
  case store_match::other:
    return ended(station_status::list_is_other_store);
  }
  if (s.list.info.nlink > 1)
    return ended(station_status::list_has_links);
  return {};
}

station_outcome from_merge(merge_status m, int err) {
  switch (m) {
  case merge_status::merged:
    return {};
  case merge_status::unreadable:
  case merge_status::not_removed:
    return ended(station_status::leftover_not_read, err);
  case merge_status::list_replaced:
    return ended(station_status::leftover_list_replaced, err);
  case merge_status::not_added:
    return ended(station_status::leftover_not_added, err);
  case merge_status::not_cut_back:
    return ended(station_status::leftover_not_cut_back, err);
  }
  return {};
}

// A run writes the leftover's BIDs into the list and opens the list again.
station_outcome merge_into_list(station &s, leftover &old) {
  int err = 0;
  merge_status m = merge_leftover(s.list, old, err);
  if (m != merge_status::merged)
    return from_merge(m, err);
  s.leftover_taken = true;
  return open_list(s);
}

// The report adds them to what it read, behind a line feed unless the list
// ends between BIDs, as a run adds them to the file.
station_outcome merge_into_text(station &s, leftover &old) {
  std::string bids;
  int err = 0;
  if (merge_status m = read_leftover(s.list, old, bids, err); m != merge_status::merged)
    return from_merge(m, err);
  s.leftover_taken = true;
  s.leftover_bids = count_words(bids);
  if (!bids.empty()) {
    fresh_vector<char> &text = s.list.text;
    if (!ends_between_bids(s.list.view()))
      text.push_back('\n');
    text.insert(text.end(), bids.begin(), bids.end());
    s.list.whole = whole_bids_end(s.list.view());
  }
  return {};
}

} // namespace

station_outcome open_station(station &s, station_use use, sys::crew *helpers) {
  s.store_name = match_name(store_name);
  if (station_outcome o = open_store(s, station_status::store_not_found);
      o.status != station_status::ready)
    return o;
  sys::test_pause("store-opened");

  if (station_outcome o = find_list(s); o.status != station_status::ready)
    return o;
  if (use == station_use::clean) {
    station_outcome o;
    s.lock = lock_list_dir(s.list, o.holder);
    if (s.lock == lock_status::busy) {
      o.status = station_status::list_busy;
      return o;
    }
    if (o = find_list_again(s); o.status != station_status::ready)
      return o;
  } else {
    // While a run is at work, "ZKBID$$$" is its new list, no leftover.
    sys::file_info dir;
    s.run_at_work = sys::stat_fd(s.list.at.dir.fd, dir) && sys::lock_holder(dir) > 0;
  }
  sys::test_pause("list-found");
  if (station_outcome o = open_list(s); o.status != station_status::ready)
    return o;
  if (station_outcome o = check_list(s); o.status != station_status::ready)
    return o;

  // The old list of a run stopped half way, before anything else: its BIDs
  // go into the list, and so through this cleaning. Only under the lock,
  // where no live run can be using it.
  const bool locked = use == station_use::clean ? s.lock == lock_status::locked : !s.run_at_work;
  leftover old;
  const bool take_in = find_leftover(s.list, s.store.info, locked, old);
  if (take_in && use == station_use::clean) {
    if (station_outcome o = merge_into_list(s, old); o.status != station_status::ready)
      return o;
  }
  int err = 0;
  if (!read_bid_file(s.list, err, helpers))
    return ended(station_status::list_not_read, err);
  if (take_in && use == station_use::report) {
    if (station_outcome o = merge_into_text(s, old); o.status != station_status::ready)
      return o;
  }
  return {};
}

station_outcome reopen_store(station &s) {
  station_outcome o = open_store(s, station_status::store_not_reopened);
  if (o.status != station_status::ready)
    return o;
  if (!measure_message_file(s.store, o.err))
    o.status = station_status::store_not_reopened;
  return o;
}

std::string file_named(const station &s, station_file f) {
  switch (f) {
  case station_file::store:
    return s.store_name;
  case station_file::list:
    return s.list.name;
  case station_file::leftover:
    break;
  }
  return std::string(temp_name);
}

} // namespace bidclean
