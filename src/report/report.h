// The account of what a cleaning run would keep and drop, taken without
// changing anything: both files read-only, no lock, nothing written. The
// figures come from the run's own walk, keys, lookup and list writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bidlist/list_writer.h"
#include "keys/key_table.h"
#include "msgstore/record_walk.h"
#include "station/bid_file.h"
#include "station/opening.h"

namespace bidclean {

// Why a report can warn. The order is the order of the printed lines.
enum class warning_kind {
  empty_store,       // no record, but the list is not empty
  most_words_go,     // more than half the list's words would go
  case_only,         // words that equal a store key with case ignored
  inside_words_only, // kept keys that are no whole word of the list
  overlong_lines,    // lines longer than overlong_line_limit bytes
  store_tail,        // a piece shorter than a record ends the store
  leftover,          // a "ZKBID$$$" a run takes in first
  empty_bids,        // most kept records have an empty BID, each a lone space
};

inline constexpr std::size_t overlong_line_limit = 255;
// How many examples a warning shows at most.
inline constexpr std::size_t examples_shown = 3;

struct report {
  // The store.
  std::string store_name;
  std::int64_t store_bytes = 0;
  std::int64_t records = 0;
  std::int64_t ignored_tail = 0;
  std::int64_t distinct_keys = 0;
  std::int64_t unproto_records = 0;
  std::int64_t empty_bids = 0;
  // The list.
  std::string list_name;
  std::int64_t list_bytes = 0;
  std::int64_t lines = 0;
  std::int64_t words = 0;
  std::int64_t longest_line = 0; // in bytes, its line feed not counted
  bool has_nul = false;
  bool has_cr = false;
  // What a run would do now.
  std::int64_t kept_records = 0;
  std::int64_t kept_keys = 0;
  std::int64_t kept_empty_bids = 0; // kept records whose BID is empty
  std::int64_t dropped_words = 0;
  written_keys new_list; // the bytes a run would write
  // What the warnings count.
  std::int64_t case_only_words = 0;
  std::vector<std::string> case_only_examples;
  std::int64_t inside_words_only_keys = 0;
  std::vector<std::string> inside_words_only_examples;
  std::int64_t overlong_lines = 0;
  std::int64_t leftover_bids = 0; // the BIDs a stopped run's "ZKBID$$$" adds
  std::vector<warning_kind> warnings;
  // The run's keys; the kept ones (distinct, in store order) and the words
  // that go (in list order, each as often as it occurs, viewing the list's
  // text) are filled only when asked for.
  key_table keys;
  std::vector<std::uint32_t> kept_list;
  std::vector<std::string_view> dropped_list;
};

struct report_wants {
  bool kept = false;
  bool dropped = false;
};

// Walks the store, opened as open_station left it, and looks its keys up in
// the list, as a run does. False when the store cannot be read whole; `err`
// is then the errno, or 0 when it shrank.
bool make_report(station &files, const report_wants &wants, report &r, int &err);

enum class new_list_status { written, refused, store_refused, failed };

// Writes the new list to the file `at` leads to, which was resolved before
// any change of directory. Refused, with nothing changed, when that is the
// list's or the store's own file, or an entry of the working directory or of
// the list's directory under one of the station's names, case ignored; and
// when it is a message store of any station (see which_store). On failure
// `err` is the errno.
new_list_status write_new_list(const station &files, const sys::place &at, std::string_view bytes,
                               int &err);

} // namespace bidclean
