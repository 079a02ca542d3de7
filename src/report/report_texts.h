// The fixed texts of bidclean-report: the warnings' codes and what each line
// of a warning says around its figures. The manual page shows every one.
#pragma once

#include <string_view>

#include "report/report.h"
#include "station/opening.h"

namespace bidclean::report_text {

struct warning_text {
  warning_kind kind;
  std::string_view code; // the same in the printed line and in the JSON
  std::string_view text; // what the printed line says before its figures
};

inline constexpr warning_text warnings[] = {
    {warning_kind::empty_store, "empty-store",
     "the store holds no record but the list is not empty: a run empties the list"},
    {warning_kind::most_words_go, "most-words-go", "more than half of the list's words would go"},
    {warning_kind::case_only, "case-only",
     "words that would be kept if case were ignored (keys are upper case, the lookup is not)"},
    {warning_kind::inside_words_only, "inside-words", "kept keys found only inside longer words"},
    {warning_kind::overlong_lines, "long-lines", "lines longer than 255 bytes"},
    {warning_kind::store_tail, "store-tail",
     "bytes ending the store, a piece shorter than a record that a run ignores"},
    {warning_kind::leftover, "leftover",
     "ZKBID$$$ was left by a run that stopped: a run first adds its BIDs to the list"},
    {warning_kind::empty_bids, "empty-bids",
     "most records a run keeps have an empty BID, which the new list holds as a lone space"},
};

inline constexpr const warning_text &text_of(warning_kind k) {
  for (const warning_text &w : warnings)
    if (w.kind == k)
      return w;
  return warnings[0];
}

// The error code a report gives, in its JSON, for each way the station's
// files could not be made ready.
struct station_code {
  station_status status;
  std::string_view code;
};

inline constexpr station_code station_codes[] = {
    {station_status::store_not_found, "store-not-found"},
    {station_status::store_link_refused, "link-refused"},
    {station_status::store_became_link, "link-refused"},
    {station_status::store_replaced, "store-not-read"},
    {station_status::store_not_reopened, "store-not-read"},
    {station_status::list_not_found, "list-not-found"},
    {station_status::list_link_refused, "link-refused"},
    {station_status::list_became_link, "link-refused"},
    {station_status::list_moved, "list-not-read"},
    {station_status::list_replaced, "list-not-read"},
    {station_status::list_busy, "list-busy"},
    {station_status::list_is_store, "list-is-store"},
    {station_status::list_is_other_store, "list-is-store"},
    {station_status::list_has_links, "list-has-links"},
    {station_status::leftover_not_read, "list-not-read"},
    {station_status::leftover_list_replaced, "list-not-read"},
    {station_status::leftover_not_added, "list-not-read"},
    {station_status::leftover_not_cut_back, "list-not-read"},
    {station_status::list_not_read, "list-not-read"},
};
static_assert(std::size(station_codes) == std::size(station_failures),
              "each way the opening fails has its code");

inline constexpr std::string_view code_of(station_status s) {
  for (const station_code &c : station_codes)
    if (c.status == s)
      return c.code;
  return "list-not-read";
}

// The causes on standard error that a report shares with no other program;
// those it shares with bidclean (a refused link, a link made meanwhile, a
// size past the tables) are bidclean's own texts (run/console_texts.h).
inline constexpr std::string_view replaced = "replaced by another file while it was opened";
inline constexpr std::string_view station_file =
    "is one of the station's files; the new list is not written there";
inline constexpr std::string_view store_file =
    "is a message store; the new list is not written there";

inline constexpr std::string_view usage =
    "usage: bidclean-report [-C DIR] [--kept] [--dropped] [--new-list FILE|-] [--json]\n"
    "                       [--figures] [--help] [--version]\n";

} // namespace bidclean::report_text
