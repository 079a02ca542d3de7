#include "run/cleaning_run.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "bidlist/bid_file.h"
#include "bidlist/leftover.h"
#include "bidlist/list_writer.h"
#include "bidlist/lookup.h"
#include "bidlist/replace.h"
#include "keys/key_hash.h"
#include "keys/key_table.h"
#include "msgstore/record_walk.h"
#include "platform/share_out.h"
#include "platform/table_memory.h"
#include "platform/test_pause.h"
#include "run/console_texts.h"
#include "run/exit_status.h"
#include "run/file_names.h"
#include "run/trusted_names.h"

namespace bidclean {

namespace {

// One line on standard error: which file, and why.
void cause(std::ostream &err, std::string_view file, std::string_view why) {
  err << text::cause_prefix << file << text::cause_separator << why << '\n';
}

// The cause of a failed system call, or `other` when it set no error.
std::string os_cause(int e, std::string_view other) {
  return e != 0 ? sys::error_text(e) : std::string(other);
}

std::string_view replace_why(const replace_result &r, std::string &scratch) {
  switch (r.cause) {
  case replace_cause::os_error:
    return scratch = sys::error_text(r.err);
  case replace_cause::temp_is_link:
    return text::temp_is_link;
  case replace_cause::temp_not_file:
    return text::temp_not_file;
  case replace_cause::temp_has_links:
    return text::temp_has_links;
  case replace_cause::temp_is_list:
    return text::temp_is_list;
  case replace_cause::temp_is_store:
    return text::temp_is_store;
  case replace_cause::temp_left_unlocked:
    return text::temp_left_unlocked;
  case replace_cause::temp_appeared:
    return text::temp_appeared;
  case replace_cause::temp_replaced:
  case replace_cause::list_replaced:
    return text::replaced_meanwhile;
  case replace_cause::list_removed:
    return text::list_removed;
  case replace_cause::list_shortened:
    return text::list_shortened;
  case replace_cause::list_modified:
    return text::list_modified;
  case replace_cause::list_never_quiet:
    return text::list_never_quiet;
  case replace_cause::list_has_links:
    return text::other_names;
  }
  return {};
}

// What an open of the store that failed says. Not found at the first open
// is the store missing; at the second, once the list is read, it is one that
// could not be read again.
run_outcome store_not_opened(std::ostream &out, std::ostream &err, store_open_status s,
                             const std::string &store, int e, const sys::link_seen &link,
                             bool first) {
  switch (s) {
  case store_open_status::ok:
  case store_open_status::not_found:
    break;
  case store_open_status::link_refused:
    out << text::store_link_refused;
    cause(err, store, untrusted_link(link));
    return run_outcome::store_link_refused;
  case store_open_status::became_link:
    out << text::store_link_refused;
    cause(err, store, text::became_link);
    return run_outcome::store_link_refused;
  case store_open_status::replaced:
    out << text::store_not_read;
    cause(err, store, os_cause(e, text::replaced_meanwhile));
    return run_outcome::store_not_read;
  }
  out << (first ? text::store_not_found : text::store_not_read);
  cause(err, store, os_cause(e, text::not_a_file));
  return first ? run_outcome::store_not_found : run_outcome::store_not_read;
}

// After a swap that was undone: which file "ZKBID$$$" now is.
void tell_undo(std::ostream &err, swap_undo undo) {
  switch (undo) {
  case swap_undo::none:
    return;
  case swap_undo::new_list_kept:
    cause(err, temp_name, text::new_list_kept);
    return;
  case swap_undo::other_file_back:
    cause(err, temp_name, text::other_file_back);
    return;
  case swap_undo::not_undone:
    cause(err, temp_name, text::not_undone);
    return;
  }
}

run_outcome run(std::ostream &out, std::ostream &err, run_tables &tables) {
  out << text::banner;
  sys::set_heap_policy();
  // The threads that share the run's work, started when first needed and
  // kept from phase to phase.
  sys::crew helpers;
  // A failed write to a closed pipe or past a size limit is reported like
  // any other failure, instead of killing the run half way.
  sys::ignore_write_signals();

  int e = 0;
  std::string store = match_name(store_name);
  message_file mf;
  sys::link_seen link;
  if (store_open_status s = open_trusted_store(store, mf, e, link); s != store_open_status::ok)
    return store_not_opened(out, err, s, store, e, link, true);
  sys::test_pause("store-opened");

  bid_list &list = tables.list;
  switch (find_bid_file(match_name(list_name), list, e, trusted_links(), link)) {
  case find_status::found:
    break;
  case find_status::not_found:
    out << text::list_not_found;
    cause(err, list.name, sys::error_text(e));
    return run_outcome::list_not_found;
  case find_status::link_refused:
    out << text::list_link_refused;
    cause(err, list.name, untrusted_link(link));
    return run_outcome::list_link_refused;
  }
  std::int64_t holder = 0;
  lock_status lock = lock_list_dir(list, holder);
  if (lock == lock_status::busy) {
    out << text::list_busy;
    cause(err, list.name,
          holder > 0 ? std::string(text::locked_by) + std::to_string(holder)
                     : std::string(text::locked_by_unknown));
    return run_outcome::list_busy;
  }
  // A run that held the lock until just now may have replaced the list since
  // its name was followed: under the lock it is followed once more, and must
  // still lead into the directory locked.
  switch (refind_bid_file(list, e, trusted_links(), link)) {
  case refind_status::found:
    break;
  case refind_status::not_found:
    out << text::list_not_found;
    cause(err, list.name, sys::error_text(e));
    return run_outcome::list_not_found;
  case refind_status::link_refused:
    out << text::list_link_refused;
    cause(err, list.name, untrusted_link(link));
    return run_outcome::list_link_refused;
  case refind_status::moved:
    out << text::list_changed;
    cause(err, list.name, text::replaced_meanwhile);
    return run_outcome::list_changed;
  }
  sys::test_pause("list-found");
  switch (open_bid_file(list, e)) {
  case bid_open_status::ok:
    break;
  case bid_open_status::not_found:
    out << text::list_not_found;
    cause(err, list.name, os_cause(e, text::not_a_file));
    return run_outcome::list_not_found;
  case bid_open_status::became_link:
    out << text::list_link_refused;
    cause(err, list.name, text::became_link);
    return run_outcome::list_link_refused;
  case bid_open_status::replaced:
    out << text::list_changed;
    cause(err, list.name, text::replaced_meanwhile);
    return run_outcome::list_changed;
  }
  // Replacing a store would lose its messages, whichever station's it is.
  switch (which_store(list.at, list.info, mf.info)) {
  case store_match::none:
    break;
  case store_match::ours:
    out << text::list_is_store;
    cause(err, list.name, text::temp_is_store);
    return run_outcome::list_is_store;
  case store_match::other:
    out << text::list_is_store;
    cause(err, list.name, text::other_store);
    return run_outcome::list_is_store;
  }
  // A list of several names would be parted from the others: what a
  // station appends through them would never reach the new list.
  if (list.info.nlink > 1) {
    out << text::list_has_links;
    cause(err, list.name, text::other_names);
    return run_outcome::list_has_links;
  }
  // The old list of a run stopped half way, before anything else: its BIDs
  // go into the list, and so through this cleaning.
  leftover old;
  bool merged = false;
  if (find_leftover(list, mf.info, lock == lock_status::locked, old)) {
    switch (merge_leftover(list, old, e)) {
    case merge_status::merged:
      break;
    case merge_status::unreadable:
    case merge_status::not_removed:
      out << text::list_not_read;
      cause(err, temp_name, os_cause(e, text::replaced_meanwhile));
      return run_outcome::list_not_read;
    case merge_status::list_replaced:
      out << text::list_changed;
      cause(err, list.name, text::replaced_meanwhile);
      return run_outcome::list_changed;
    case merge_status::not_added:
      out << text::leftover_not_added;
      cause(err, list.name, sys::error_text(e));
      return run_outcome::leftover_not_added;
    case merge_status::not_cut_back:
      out << text::leftover_not_added;
      cause(err, list.name, sys::error_text(e));
      cause(err, list.name, text::not_cut_back);
      return run_outcome::leftover_not_added;
    }
    merged = true;
    cause(err, temp_name, text::leftover_merged);
    if (open_bid_file(list, e) != bid_open_status::ok) {
      out << text::list_not_found;
      cause(err, list.name, os_cause(e, text::not_a_file));
      return run_outcome::list_not_found;
    }
  }
  if (!read_bid_file(list, e, &helpers)) {
    out << text::list_not_read;
    cause(err, list.name, sys::error_text(e));
    return run_outcome::list_not_read;
  }
  sys::test_pause("list-read");

  // Only now, with the list read, is the store opened again by its name and
  // measured (see measure_message_file): a message stored meanwhile, or a
  // store put in its place, is then walked too.
  key_table &keys = tables.keys;
  // The keys' hash is drawn at random, so that the senders of messages, who
  // choose the BIDs, cannot choose keys that share its slots.
  if (!draw_seed(keys.seed)) {
    out << text::no_random_numbers;
    cause(err, text::random_source, sys::error_text(errno));
    return run_outcome::no_random_numbers;
  }
  walk_result walk;
  // Opened again as the first time: through the judged walk, whatever the
  // name now leads to.
  if (store_open_status s = open_trusted_store(store, mf, e, link); s != store_open_status::ok)
    return store_not_opened(out, err, s, store, e, link, false);
  if (!measure_message_file(mf, e)) {
    walk.status = walk_status::read_failed;
    walk.err = e;
  } else {
    sys::test_pause("measured");
    walk = walk_records(mf, keys, &helpers);
  }
  if (walk.status != walk_status::ok) {
    out << text::store_not_read;
    cause(err, store,
          os_cause(walk.err,
                   walk.status == walk_status::shrank ? text::store_shrank : text::not_a_file));
    return run_outcome::store_not_read;
  }
  sys::test_pause("walked");
  // A store moved under the walk may have had records the walk missed.
  switch (check_message_file(store, mf, e)) {
  case store_change::none:
    break;
  case store_change::unreadable:
    out << text::store_not_read;
    cause(err, store, sys::error_text(e));
    return run_outcome::store_not_read;
  case store_change::replaced:
    out << text::store_not_read;
    cause(err, store, text::replaced_meanwhile);
    return run_outcome::store_not_read;
  case store_change::shrank:
    out << text::store_not_read;
    cause(err, store, text::store_shrank);
    return run_outcome::store_not_read;
  case store_change::rewritten:
    out << text::store_not_read;
    cause(err, store, text::list_modified);
    return run_outcome::store_not_read;
  }
  if (walk.ignored_tail > 0)
    cause(err, store,
          std::string(text::tail_ignored) + std::to_string(walk.ignored_tail) +
              std::string(text::tail_ignored_end));

  std::vector<std::uint8_t> &found = tables.found;
  // Only whole BIDs are looked up: what follows the last one may be a BID
  // being written, and goes over to the new list as it is.
  found = find_keys(list.whole_bids(), keys, &helpers);
  // The new list needs only the keys, their order and what was found: the
  // index goes before the new list takes its room.
  keys.index = key_index{};
  key_layout &layout = tables.layout;
  layout = lay_out_new_list(keys, found, &helpers);
  auto start = static_cast<std::int64_t>(list.text.size());
  sys::test_pause("looked-up");

  // The new list is written as it is made, a megabyte at a time.
  new_list_source source{static_cast<std::int64_t>(layout.size()), [&](int fd) {
                           return stream_new_list(
                               layout, keys, found,
                               [fd](std::string_view bytes, std::size_t at) {
                                 return write_list_parcel(fd, bytes, static_cast<std::int64_t>(at));
                               },
                               &helpers);
                         }};
  replace_result r = replace_bid_file(list, mf.info, lock == lock_status::locked, source);
  std::string scratch;
  switch (r.status) {
  case replace_status::replaced:
    if (!r.durable)
      cause(err, list.name, text::not_durable);
    if (r.late_lost)
      cause(err, list.name, text::late_lost);
    if (r.old_still_open)
      cause(err, list.name, text::old_still_open);
    if (r.no_lease)
      cause(err, list.name, text::no_lease);
    if (r.old_kept)
      cause(err, temp_name, text::old_kept);
    if (r.unmarked)
      cause(err, list.name, text::unmarked);
    print_summary(out, start, r.ending_size);
    // Each of these says that the new list may lack BIDs, now or after a
    // power loss, or that a run died before; an ignored tail of the store
    // does not: it is a record still being written, taken by the next run.
    return !r.durable || r.late_lost || r.old_still_open || r.no_lease || r.old_kept ||
                   r.unmarked || merged
               ? run_outcome::replaced_warned
               : run_outcome::replaced;
  case replace_status::temp_not_opened:
    out << text::temp_not_opened;
    cause(err, temp_name, replace_why(r, scratch));
    return run_outcome::temp_not_opened;
  case replace_status::write_failed:
    out << text::temp_not_written;
    cause(err, temp_name, replace_why(r, scratch));
    return run_outcome::temp_not_written;
  case replace_status::access_lost:
    out << text::access_lost;
    cause(err, list.name, text::owner_cannot_write);
    return run_outcome::access_lost;
  case replace_status::changed:
    out << text::list_changed;
    cause(err, list.name, replace_why(r, scratch));
    tell_undo(err, r.undo);
    if (r.old_kept)
      cause(err, temp_name, text::old_kept);
    if (r.unmarked)
      cause(err, list.name, text::unmarked);
    return run_outcome::list_changed;
  case replace_status::rename_failed:
    out << text::list_not_replaced;
    cause(err, list.name, replace_why(r, scratch));
    print_summary(out, start, start);
    return run_outcome::list_not_replaced;
  }
  return run_outcome::list_not_replaced;
}

} // namespace

void print_summary(std::ostream &out, std::int64_t start, std::int64_t end) {
  out << text::summary << start << text::summary_ending << end << '\n';
}

run_outcome clean_bid_list(std::ostream &out, std::ostream &err,
                           std::unique_ptr<run_tables> &tables) {
  run_outcome o = run_outcome::out_of_memory;
  try {
    tables = std::make_unique<run_tables>();
    o = run(out, err, *tables);
  } catch (const past_size_limit &past) {
    // From this thread or a helper; nothing has been replaced by then.
    o = run_outcome::past_size_limit;
    err << text::cause_prefix
        << (past.which == size_limit::too_many_keys ? text::too_many_keys : text::key_too_long)
        << text::left_unchanged << '\n';
  } catch (const std::exception &e) {
    // Running out of memory, or a size past what a container can hold, from
    // this thread or a helper; nothing has been replaced by then.
    err << text::cause_prefix << e.what() << text::left_unchanged << '\n';
  }
  out.flush();
  err.flush();
  return o;
}

} // namespace bidclean
