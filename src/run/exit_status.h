// How a run ends, and the exit status each ending gives: one row per
// ending, so that a new failure text is one more row.
#pragma once

#include <cstddef>
#include <string_view>

#include "run/console_texts.h"

namespace bidclean {

// One value per failure text, and two for a list that was replaced.
enum class run_outcome {
  replaced,           // the summary, and nothing that needs a look
  replaced_warned,    // the summary, with a warning that needs a look
  store_not_found,    // "File NEBRIKA.DMS not found!"
  list_not_found,     // "File ZELKO.BID not found!"
  list_busy,          // "ZELKO.BID is being cleaned by another run"
  list_not_read,      // "File ZELKO.BID could not be read!"
  store_not_read,     // "File NEBRIKA.DMS could not be read!"
  temp_not_opened,    // "E1"
  temp_not_written,   // "File ZKBID$$$ could not be written!"
  access_lost,        // "ZELKO.BID would lose its owner's write access"
  list_changed,       // "ZELKO.BID changed during the run"
  list_not_replaced,  // "ZELKO.BID could not be replaced"
  out_of_memory,      // "...; ZELKO.BID left unchanged" on standard error
  past_size_limit,    // "too many keys; ..." or "key too long; ..." on standard error
  list_is_store,      // "ZELKO.BID is a message store"
  list_link_refused,  // "ZELKO.BID is reached through a link that is not followed"
  store_link_refused, // "File NEBRIKA.DMS is reached through a link that is not followed!"
  no_random_numbers,  // "No random numbers for the key hash"
  list_has_links,     // "ZELKO.BID has other names"
  leftover_not_added, // "ZKBID$$$ could not be added to ZELKO.BID"
  outcome_count,      // not an outcome: the size of the table below
};

// The exit statuses, documented in the manual page's EXIT STATUS.
inline constexpr int exit_clean = 0;     // replaced, nothing needs a look
inline constexpr int exit_failed = 1;    // a failure text; the list is as it was
inline constexpr int exit_usage = 2;     // an argument refused; nothing opened
inline constexpr int exit_look = 3;      // replaced, but something needs a look
inline constexpr int exit_tempfail = 75; // another run is at work: try later

// Each outcome beside its exit status and the text it prints on standard
// output first (none for a replaced list, which ends with the summary, and
// for the endings told only on standard error).
struct exit_row {
  run_outcome outcome;
  int status;
  std::string_view text;
};

inline constexpr exit_row exit_statuses[] = {
    // clang-format off
    {run_outcome::replaced, exit_clean, {}},
    {run_outcome::replaced_warned, exit_look, {}},
    {run_outcome::store_not_found, exit_failed, text::store_not_found},
    {run_outcome::list_not_found, exit_failed, text::list_not_found},
    {run_outcome::list_busy, exit_tempfail, text::list_busy},
    {run_outcome::list_not_read, exit_failed, text::list_not_read},
    {run_outcome::store_not_read, exit_failed, text::store_not_read},
    {run_outcome::temp_not_opened, exit_failed, text::temp_not_opened},
    {run_outcome::temp_not_written, exit_failed, text::temp_not_written},
    {run_outcome::access_lost, exit_failed, text::access_lost},
    {run_outcome::list_changed, exit_failed, text::list_changed},
    {run_outcome::list_not_replaced, exit_failed, text::list_not_replaced},
    {run_outcome::out_of_memory, exit_failed, {}},
    {run_outcome::list_is_store, exit_failed, text::list_is_store},
    {run_outcome::list_link_refused, exit_failed, text::list_link_refused},
    {run_outcome::store_link_refused, exit_failed, text::store_link_refused},
    {run_outcome::no_random_numbers, exit_failed, text::no_random_numbers},
    {run_outcome::list_has_links, exit_failed, text::list_has_links},
    {run_outcome::past_size_limit, exit_failed, {}},
    {run_outcome::leftover_not_added, exit_failed, text::leftover_not_added},
    // clang-format on
};

// Every outcome has exactly one row.
constexpr bool one_row_each() {
  for (std::size_t o = 0; o < static_cast<std::size_t>(run_outcome::outcome_count); ++o) {
    int rows = 0;
    for (const exit_row &r : exit_statuses)
      rows += r.outcome == static_cast<run_outcome>(o) ? 1 : 0;
    if (rows != 1)
      return false;
  }
  return std::size(exit_statuses) == static_cast<std::size_t>(run_outcome::outcome_count);
}
static_assert(one_row_each(), "exit_statuses needs exactly one row for each run_outcome");

constexpr std::string_view text_of(run_outcome o) {
  for (const exit_row &r : exit_statuses)
    if (r.outcome == o)
      return r.text;
  return {};
}

constexpr int exit_status_of(run_outcome o) {
  for (const exit_row &r : exit_statuses)
    if (r.outcome == o)
      return r.status;
  return exit_failed;
}

} // namespace bidclean
