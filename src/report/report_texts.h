// The fixed texts of bidclean-report: the warnings' codes and what each line
// of a warning says around its figures. The manual page shows every one.
#pragma once

#include <string_view>

#include "report/report.h"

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
