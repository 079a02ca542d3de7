// One cleaning of the BID list in the working directory, from the banner to
// the summary. The only code that prints.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "bidlist/list_writer.h"
#include "keys/key_table.h"
#include "run/exit_status.h"
#include "station/bid_file.h"
#include "station/opening.h"
#include "station/station_files.h"

namespace bidclean {

// A run's largest tables, held by the caller: the program ends without
// freeing them, so that the system takes them back with the process at
// once, rather than table by table just before it ends.
struct run_tables {
  station st;
  key_table keys;
  std::vector<std::uint8_t> found;
  key_layout layout;
};

// Console texts go to `out`, warnings to `err`. Every outcome ends normally,
// and says how: exit_status_of gives the status it ends the program with.
run_outcome clean_bid_list(std::ostream &out, std::ostream &err,
                           std::unique_ptr<run_tables> &tables);

// The closing line: the list's size in bytes before and after, in full.
void print_summary(std::ostream &out, std::int64_t start, std::int64_t end);

} // namespace bidclean
