#include "run/cleaning_run.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "bidlist/list_writer.h"
#include "bidlist/lookup.h"
#include "keys/key_hash.h"
#include "keys/key_table.h"
#include "msgstore/record_walk.h"
#include "platform/share_out.h"
#include "platform/table_memory.h"
#include "platform/test_pause.h"
#include "run/console_texts.h"
#include "run/exit_status.h"
#include "station/bid_file.h"
#include "station/leftover.h"
#include "station/opening.h"
#include "station/replace.h"
#include "station/trusted_names.h"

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

// How a run ends when the station's files could not be made ready: the
// outcome, whose text the exit table holds, for each way the opening fails.
struct station_ending {
  station_status status;
  run_outcome outcome;
};

constexpr station_ending station_endings[] = {
    {station_status::store_not_found, run_outcome::store_not_found},
    {station_status::store_link_refused, run_outcome::store_link_refused},
    {station_status::store_became_link, run_outcome::store_link_refused},
    {station_status::store_replaced, run_outcome::store_not_read},
    {station_status::store_not_reopened, run_outcome::store_not_read},
    {station_status::list_not_found, run_outcome::list_not_found},
    {station_status::list_link_refused, run_outcome::list_link_refused},
    {station_status::list_became_link, run_outcome::list_link_refused},
    {station_status::list_moved, run_outcome::list_changed},
    {station_status::list_replaced, run_outcome::list_changed},
    {station_status::list_busy, run_outcome::list_busy},
    {station_status::list_is_store, run_outcome::list_is_store},
    {station_status::list_is_other_store, run_outcome::list_is_store},
    {station_status::list_has_links, run_outcome::list_has_links},
    {station_status::leftover_not_read, run_outcome::list_not_read},
    {station_status::leftover_list_replaced, run_outcome::list_changed},
    {station_status::leftover_not_added, run_outcome::leftover_not_added},
    {station_status::leftover_not_cut_back, run_outcome::leftover_not_added},
    {station_status::list_not_read, run_outcome::list_not_read},
};
static_assert(std::size(station_endings) == std::size(station_failures),
              "each way the opening fails ends a run in one way");

// The outcome's text on standard output.
run_outcome ending(std::ostream &out, run_outcome o) {
  out << text_of(o);
  return o;
}

// The outcome's text, then on standard error which file and why.
run_outcome fail(std::ostream &out, std::ostream &err, run_outcome o, std::string_view file,
                 std::string_view why) {
  ending(out, o);
  cause(err, file, why);
  return o;
}

run_outcome station_not_ready(std::ostream &out, std::ostream &err, const station &s,
                              const station_outcome &o) {
  const station_failure &f = failure_of(o.status);
  const std::string file = file_named(s, f.file);
  run_outcome ends = run_outcome::list_not_read;
  for (const station_ending &e : station_endings)
    if (e.status == o.status)
      ends = e.outcome;
  ending(out, ends);
  switch (f.cause) {
  case station_cause::os_error:
    cause(err, file, sys::error_text(o.err));
    break;
  case station_cause::os_error_or_not_a_file:
    cause(err, file, os_cause(o.err, text::not_a_file));
    break;
  case station_cause::os_error_or_replaced:
    cause(err, file, os_cause(o.err, text::replaced_meanwhile));
    break;
  case station_cause::untrusted_link:
    cause(err, file, untrusted_link(o.link));
    break;
  case station_cause::became_link:
    cause(err, file, text::became_link);
    break;
  case station_cause::replaced:
    cause(err, file, text::replaced_meanwhile);
    break;
  case station_cause::holder:
    cause(err, file,
          o.holder > 0 ? std::string(text::locked_by) + std::to_string(o.holder)
                       : std::string(text::locked_by_unknown));
    break;
  case station_cause::our_store:
    cause(err, file, text::temp_is_store);
    break;
  case station_cause::other_store:
    cause(err, file, text::other_store);
    break;
  case station_cause::other_names:
    cause(err, file, text::other_names);
    break;
  case station_cause::os_error_then_not_cut_back:
    cause(err, file, sys::error_text(o.err));
    cause(err, file, text::not_cut_back);
    break;
  }
  return ends;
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

  station &st = tables.st;
  const station_outcome opened = open_station(st, station_use::clean, &helpers);
  // Told even when the run then fails: the list holds the leftover's BIDs.
  if (st.leftover_taken)
    cause(err, temp_name, text::leftover_merged);
  if (opened.status != station_status::ready)
    return station_not_ready(out, err, st, opened);
  bid_list &list = st.list;
  message_file &mf = st.store;
  const std::string &store = st.store_name;
  sys::test_pause("list-read");

  // Only now, with the list read, is the store opened again by its name and
  // measured (see measure_message_file): a message stored meanwhile, or a
  // store put in its place, is then walked too.
  key_table &keys = tables.keys;
  // The keys' hash is drawn at random, so that the senders of messages, who
  // choose the BIDs, cannot choose keys that share its slots.
  if (!draw_seed(keys.seed))
    return fail(out, err, run_outcome::no_random_numbers, text::random_source,
                sys::error_text(errno));
  // Opened again as the first time: through the judged walk, whatever the
  // name now leads to.
  if (station_outcome o = reopen_store(st); o.status != station_status::ready)
    return station_not_ready(out, err, st, o);
  sys::test_pause("measured");
  walk_result walk = walk_records(mf, keys, &helpers);
  if (walk.status != walk_status::ok)
    return fail(out, err, run_outcome::store_not_read, store,
                os_cause(walk.err, walk.status == walk_status::shrank ? text::store_shrank
                                                                      : text::not_a_file));
  sys::test_pause("walked");
  // A store moved under the walk may have had records the walk missed.
  int e = 0;
  switch (check_message_file(store, mf, e)) {
  case store_change::none:
    break;
  case store_change::unreadable:
    return fail(out, err, run_outcome::store_not_read, store, sys::error_text(e));
  case store_change::replaced:
    return fail(out, err, run_outcome::store_not_read, store, text::replaced_meanwhile);
  case store_change::shrank:
    return fail(out, err, run_outcome::store_not_read, store, text::store_shrank);
  case store_change::rewritten:
    return fail(out, err, run_outcome::store_not_read, store, text::list_modified);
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
  replace_result r = replace_bid_file(list, mf.info, st.lock == lock_status::locked, source);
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
                   r.unmarked || st.leftover_taken
               ? run_outcome::replaced_warned
               : run_outcome::replaced;
  case replace_status::temp_not_opened:
    return fail(out, err, run_outcome::temp_not_opened, temp_name, replace_why(r, scratch));
  case replace_status::write_failed:
    return fail(out, err, run_outcome::temp_not_written, temp_name, replace_why(r, scratch));
  case replace_status::access_lost:
    return fail(out, err, run_outcome::access_lost, list.name, text::owner_cannot_write);
  case replace_status::changed:
    fail(out, err, run_outcome::list_changed, list.name, replace_why(r, scratch));
    tell_undo(err, r.undo);
    if (r.old_kept)
      cause(err, temp_name, text::old_kept);
    if (r.unmarked)
      cause(err, list.name, text::unmarked);
    return run_outcome::list_changed;
  case replace_status::rename_failed:
    fail(out, err, run_outcome::list_not_replaced, list.name, replace_why(r, scratch));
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
