#include "run/cleaning_run.h"

#include <exception>
#include <vector>

#include "bidlist/bid_file.h"
#include "bidlist/list_writer.h"
#include "bidlist/lookup.h"
#include "bidlist/replace.h"
#include "msgstore/key_table.h"
#include "msgstore/record_walk.h"
#include "run/console_texts.h"
#include "run/file_names.h"

namespace bidclean {

namespace {

// The keys of the run, in store order, that the old list holds.
std::string new_list(const key_table &keys, const std::vector<std::uint8_t> &found) {
  list_writer w;
  for (std::uint32_t i : keys.order)
    if (found[i] != 0)
      write_key(w, key_at(keys, i));
  return std::move(w.bytes);
}

void run(std::ostream &out, std::ostream &err) {
  out << text::banner;
  std::string store = match_name(store_name);
  message_file mf;
  if (open_message_file(store, mf) != open_status::ok) {
    out << text::store_not_found;
    return;
  }
  bid_snapshot list;
  switch (read_bid_file(match_name(list_name), list)) {
  case bid_read_status::ok:
    break;
  case bid_read_status::not_found:
    out << text::list_not_found << '\n';
    return;
  case bid_read_status::read_failed:
    out << text::list_not_read;
    return;
  }

  key_table keys;
  walk_result walk = walk_records(mf, keys);
  if (walk.status != walk_status::ok) {
    out << text::store_not_read;
    return;
  }
  if (walk.ignored_tail > 0)
    err << "bidclean: " << store << ": ignored the last " << walk.ignored_tail
        << " bytes, which do not make a whole 128-byte record\n";

  std::vector<std::string_view> distinct = distinct_keys(keys);
  std::vector<std::uint8_t> found = find_keys(list.text, distinct);
  std::string bytes = new_list(keys, found);
  auto start = static_cast<std::int64_t>(list.text.size());

  replace_result r = replace_bid_file(list, bytes);
  switch (r.status) {
  case replace_status::replaced:
    if (!r.dir_synced)
      err << "bidclean: the directory of " << list.path
          << " could not be synced; the new list may not survive a power loss\n";
    print_summary(out, start, r.ending_size);
    return;
  case replace_status::temp_not_opened:
    out << text::temp_not_opened << '\n';
    return;
  case replace_status::write_failed:
    out << text::temp_not_written;
    return;
  case replace_status::changed:
    out << text::list_changed;
    return;
  case replace_status::rename_failed:
    out << text::list_not_replaced;
    print_summary(out, start, start);
    return;
  }
}

} // namespace

void print_summary(std::ostream &out, std::int64_t start, std::int64_t end) {
  out << text::summary << start << text::summary_ending << end << '\n';
}

void clean_bid_list(std::ostream &out, std::ostream &err) {
  try {
    run(out, err);
  } catch (const std::exception &e) {
    // Only running out of memory gets here, before anything was replaced.
    err << "bidclean: " << e.what() << "; ZELKO.BID left unchanged\n";
  }
  out.flush();
}

} // namespace bidclean
