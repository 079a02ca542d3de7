#include "report/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "bidlist/list_writer.h"
#include "bidlist/lookup.h"
#include "keys/key_hash.h"
#include "keys/key_set.h"
#include "platform/share_out.h"
#include "platform/thread_policy.h"
#include "station/file_names.h"
#include "station/leftover.h"
#include "station/replace.h"
#include "station/station_files.h"
#include "station/trusted_names.h"
#include "station/whole_append.h"

namespace bidclean {

namespace {

bool has_lower(char c) { return c >= 'a' && c <= 'z'; }
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A set of some of the run's distinct keys, or of their upper-cased copies.
struct key_subset {
  const key_table *keys;
  const std::string *bytes; // keys->bytes, or an upper-cased copy of them
  slot8_key_set set;

  std::string_view at(std::uint32_t i) const {
    return {bytes->data() + keys->starts[i], keys->starts[i + 1] - keys->starts[i]};
  }
  auto key_at() const {
    return [this](std::uint32_t i) { return at(i); };
  }
  void add(std::uint32_t i) {
    std::string_view k = at(i);
    std::uint64_t h = hash_key(keys->seed, k);
    key_probe p = probe_key(set, k, h, key_at());
    if (!p.found)
      insert_key(set, p, h, i);
  }
  key_probe find(std::string_view k) const {
    return probe_key(set, k, hash_key(keys->seed, k), key_at());
  }
};

void add_example(std::vector<std::string> &examples, std::string_view s) {
  if (examples.size() < examples_shown)
    examples.emplace_back(s);
}

// What the words of a slice of the list say.
struct word_tally {
  std::int64_t words = 0;
  std::int64_t dropped = 0;
  std::int64_t case_only = 0;
  std::vector<std::string> case_only_examples;
  std::vector<std::string_view> dropped_list;
};

struct word_judge {
  const key_table *keys;
  const std::vector<std::uint8_t> *found;
  const key_subset *lower_keys; // the keys with lower-case letters, upper-cased
  bool list_dropped;
  std::vector<std::uint8_t> *as_word; // per distinct key: a word equals it
};

// A word that misses by case only equals, upper-cased, a store key
// upper-cased. Keys other than unproto ones are upper case already, so the
// run's index finds them; the keys with lower-case letters are filed
// upper-cased apart.
bool misses_by_case(const word_judge &j, std::string_view word, std::string &upper) {
  upper.assign(word);
  std::transform(upper.begin(), upper.end(), upper.begin(), fold);
  // An exact store key that still goes is hidden from the lookup by a NUL:
  // case is not what keeps it out.
  key_probe p = j.lower_keys->find(upper);
  if (p.found && key_at(*j.keys, p.index) != word)
    return true;
  if (upper == word)
    return false;
  std::int64_t at = -1;
  std::string_view u = upper;
  find_stored_keys(*j.keys, std::span(&u, 1), std::span(&at, 1));
  return at >= 0;
}

word_tally judge_words(const word_judge &j, std::string_view text) {
  word_tally t;
  constexpr std::size_t batch = 1024;
  std::vector<std::string_view> words;
  words.reserve(batch);
  std::vector<std::int64_t> stored(batch);
  std::string upper;
  auto judge = [&]() {
    find_stored_keys(*j.keys, words, std::span(stored.data(), words.size()));
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::int64_t i = stored[k];
      if (i >= 0 && (*j.found)[static_cast<std::size_t>(i)] != 0) {
        // Slices are judged side by side; a flag is only ever set.
        std::atomic_ref<std::uint8_t>((*j.as_word)[static_cast<std::size_t>(i)])
            .store(1, std::memory_order_relaxed);
        continue;
      }
      ++t.dropped;
      if (j.list_dropped)
        t.dropped_list.push_back(words[k]);
      if (misses_by_case(j, words[k], upper)) {
        ++t.case_only;
        add_example(t.case_only_examples, words[k]);
      }
    }
    t.words += static_cast<std::int64_t>(words.size());
    words.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    if (!word_byte(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && word_byte(text[end]))
      ++end;
    words.push_back(text.substr(at, end - at));
    at = end;
    if (words.size() == batch)
      judge();
  }
  judge();
  return t;
}

// A list of a megabyte or less is not worth a thread.
constexpr std::size_t bytes_per_thread = std::size_t{1} << 20;

// The list's lines, counted by threads, each a slice of whole lines at a
// time: a slice ends just after a line feed, and one long line is one slice.
void count_lines(std::string_view text, report &r, sys::crew &helpers) {
  struct line_tally {
    std::int64_t lines = 0, longest = 0, overlong_lines = 0;
    bool nul = false, cr = false;
  };
  std::size_t threads = sys::threads_for(text.size(), bytes_per_thread);
  std::size_t size = text.size() / (threads * 8) + 1;
  std::vector<std::size_t> cuts{0};
  for (std::size_t at = size; at < text.size(); at += size) {
    std::size_t lf = text.find('\n', std::max(at, cuts.back()));
    if (lf == std::string_view::npos || lf + 1 >= text.size())
      break;
    if (lf + 1 > cuts.back())
      cuts.push_back(lf + 1);
  }
  cuts.push_back(text.size());
  std::vector<line_tally> tallies(cuts.size() - 1);
  sys::share_out(&helpers, threads, tallies.size(), [&](std::size_t /*worker*/, std::size_t p) {
    std::string_view slice = text.substr(cuts[p], cuts[p + 1] - cuts[p]);
    line_tally &t = tallies[p];
    for (std::size_t at = 0; at < slice.size();) {
      std::size_t end = slice.find('\n', at);
      std::size_t len = (end == std::string_view::npos ? slice.size() : end) - at;
      ++t.lines;
      t.longest = std::max(t.longest, static_cast<std::int64_t>(len));
      t.overlong_lines += len > overlong_line_limit ? 1 : 0;
      at = end == std::string_view::npos ? slice.size() : end + 1;
    }
    t.nul = slice.find('\0') != std::string_view::npos;
    t.cr = slice.find('\r') != std::string_view::npos;
  });
  for (const line_tally &t : tallies) {
    r.lines += t.lines;
    r.longest_line = std::max(r.longest_line, t.longest);
    r.overlong_lines += t.overlong_lines;
    r.has_nul = r.has_nul || t.nul;
    r.has_cr = r.has_cr || t.cr;
  }
}

// What a run keeps, counted by threads over slices of the keys and of the
// records side by side.
void count_kept(const key_table &keys, const std::vector<std::uint8_t> &found, report &r,
                sys::crew &helpers) {
  // At most one distinct key is empty.
  std::int64_t empty = find_stored_key(keys, {}, hash_key(keys.seed, {}));
  struct kept_tally {
    std::int64_t keys = 0, records = 0, empty_bids = 0, kept_empty_bids = 0;
  };
  constexpr std::size_t slice = 65536;
  std::size_t key_slices = distinct_count(keys) / slice + 1;
  std::size_t record_slices = keys.order.size() / slice + 1;
  std::vector<kept_tally> tallies(key_slices + record_slices);
  // A thread for every tally, as many as there are CPUs.
  std::size_t threads = sys::threads_for(tallies.size(), 1);
  sys::share_out(&helpers, threads, tallies.size(), [&](std::size_t /*worker*/, std::size_t p) {
    kept_tally &t = tallies[p];
    if (p < key_slices) {
      for (std::size_t i = p * slice; i < std::min(found.size(), (p + 1) * slice); ++i)
        t.keys += found[i] != 0 ? 1 : 0;
      return;
    }
    std::size_t from = (p - key_slices) * slice;
    for (std::size_t k = from; k < std::min(keys.order.size(), from + slice); ++k) {
      std::uint32_t i = keys.order[k];
      t.records += found[i];
      const bool empty_bid = static_cast<std::int64_t>(i) == empty;
      t.empty_bids += empty_bid ? 1 : 0;
      t.kept_empty_bids += empty_bid ? found[i] : 0;
    }
  });
  for (const kept_tally &t : tallies) {
    r.kept_keys += t.keys;
    r.kept_records += t.records;
    r.empty_bids += t.empty_bids;
    r.kept_empty_bids += t.kept_empty_bids;
  }
}

// The kept keys in store order, each where its first record is: a threaded
// walk numbers the distinct keys part by part, not in the order they came.
std::vector<std::uint32_t> kept_in_store_order(const key_table &keys,
                                               const std::vector<std::uint8_t> &found) {
  std::vector<std::uint8_t> listed(found.size(), 0);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i : keys.order)
    if (found[i] != 0 && listed[i] == 0) {
      listed[i] = 1;
      kept.push_back(i);
    }
  return kept;
}

// The file is in the station's directory, or the list's, under a name a run
// uses there.
bool station_name(const station &files, const sys::place &at) {
  sys::file_info dir, here, list_dir;
  if (!sys::stat_fd(at.dir.fd, dir))
    return false;
  bool in_station = (sys::stat_path(".", here) && sys::same_file(dir, here)) ||
                    (sys::stat_fd(files.list.at.dir.fd, list_dir) && sys::same_file(dir, list_dir));
  if (!in_station)
    return false;
  for (std::string_view n : {std::string_view(store_name), std::string_view(list_name), temp_name,
                             std::string_view(files.list.at.name)})
    if (same_name_ignoring_case(at.name, n))
      return true;
  return false;
}

} // namespace

new_list_status write_new_list(const station &files, const sys::place &at, std::string_view bytes,
                               int &err) {
  err = 0;
  if (station_name(files, at))
    return new_list_status::refused;
  // Checked by name first, so that no store is even made there.
  if (same_name_ignoring_case(at.name, store_name))
    return new_list_status::store_refused;
  sys::unique_fd fd = sys::open_for_writing_at(at.dir.fd, at.name, 0666);
  sys::file_info info;
  if (!fd.valid() || !sys::stat_fd(fd.fd, info)) {
    err = errno;
    return new_list_status::failed;
  }
  // Another name of the list or the store: checked on the open file, before
  // a byte of it changes.
  if (sys::same_file(info, files.list.info) || sys::same_file(info, files.store.info))
    return new_list_status::refused;
  if (which_store(at, info, files.store.info) != store_match::none)
    return new_list_status::store_refused;
  if (!sys::truncate_fd(fd.fd, 0) || !sys::write_all(fd.fd, bytes.data(), bytes.size()) ||
      !sys::close_fd(fd)) {
    err = errno;
    return new_list_status::failed;
  }
  return new_list_status::written;
}

bool make_report(station &files, const report_wants &wants, report &r, int &err) {
  err = 0;
  // The threads that share the report's work, kept from phase to phase.
  sys::crew helpers;
  // The report's own hash, as a run draws its own; the system's random
  // source fails only on kernels without it, which the errno then names.
  if (!draw_seed(r.keys.seed)) {
    err = errno;
    return false;
  }
  walk_result walk = walk_records(files.store, r.keys, &helpers);
  if (walk.status != walk_status::ok) {
    err = walk.err;
    return false;
  }
  const key_table &keys = r.keys;
  const std::string_view text = files.list.view();

  r.store_name = files.store_name;
  r.store_bytes = files.store.length;
  r.records = static_cast<std::int64_t>(keys.order.size());
  r.ignored_tail = walk.ignored_tail;
  r.distinct_keys = static_cast<std::int64_t>(distinct_count(keys));
  r.unproto_records = walk.unproto;
  r.list_name = files.list.name;
  r.list_bytes = static_cast<std::int64_t>(text.size());

  auto distinct = static_cast<std::uint32_t>(distinct_count(keys));
  // As a run does: only whole BIDs are looked up, and what follows the last
  // one after any NUL goes to the new list as it is.
  std::vector<std::uint8_t> found = find_keys(files.list.whole_bids(), keys, &helpers);
  r.new_list = new_list_bytes(keys, found);
  const std::string_view tail = files.list.carried_tail();
  const std::size_t made = r.new_list.bytes.size();
  r.new_list.bytes.resize(made + tail.size());
  std::copy(tail.begin(), tail.end(), r.new_list.bytes.begin() + static_cast<std::ptrdiff_t>(made));
  count_kept(keys, found, r, helpers);
  if (wants.kept)
    r.kept_list = kept_in_store_order(keys, found);
  count_lines(text, r, helpers);

  // A word that misses by case only equals, upper-cased, a store key
  // upper-cased. Keys other than unproto ones are upper case already, so the
  // run's index finds them; the keys with lower-case letters are filed
  // upper-cased apart.
  std::string upper;
  key_subset lower_keys{&keys, &upper, {}};
  if (std::any_of(keys.bytes.begin(), keys.bytes.end(), has_lower)) {
    upper.assign(keys.bytes.begin(), keys.bytes.end());
    std::transform(upper.begin(), upper.end(), upper.begin(), fold);
    std::vector<std::uint32_t> with_lower;
    for (std::uint32_t i = 0; i < distinct; ++i)
      if (std::string_view key = key_at(keys, i); std::any_of(key.begin(), key.end(), has_lower))
        with_lower.push_back(i);
    reserve_key_set(lower_keys.set, with_lower.size(), lower_keys.key_at(), keys.seed);
    for (std::uint32_t i : with_lower)
      lower_keys.add(i);
  }
  // The words are judged in slices of the text, side by side for a long list.
  // What a run carries over as it is, a BID still being written, is neither
  // looked up nor dropped: its words are only counted.
  const std::size_t carried = carried_tail_start(text, files.list.whole);
  r.words += count_words(text.substr(carried));
  const std::string_view judged = text.substr(0, carried);
  std::vector<std::uint8_t> as_word(distinct, 0);
  const word_judge judge{&keys, &found, &lower_keys, wants.dropped, &as_word};
  std::size_t threads = sys::threads_for(judged.size(), bytes_per_thread);
  // A few slices per thread, so that a thread that runs late leaves its share
  // to the others.
  std::size_t slices = threads == 1 ? 1 : threads * 8;
  std::vector<std::size_t> cuts{0};
  for (std::size_t s = 1; s < slices; ++s) {
    std::size_t at = std::max(cuts.back(), s * (judged.size() / slices));
    while (at < judged.size() && word_byte(judged[at]))
      ++at; // a slice begins at a word's start or between words
    cuts.push_back(at);
  }
  cuts.push_back(judged.size());
  std::vector<word_tally> tallies(slices);
  sys::share_out(&helpers, threads, slices, [&](std::size_t /*worker*/, std::size_t s) {
    tallies[s] = judge_words(judge, judged.substr(cuts[s], cuts[s + 1] - cuts[s]));
  });
  for (word_tally &t : tallies) {
    r.words += t.words;
    r.dropped_words += t.dropped;
    r.case_only_words += t.case_only;
    for (const std::string &e : t.case_only_examples)
      add_example(r.case_only_examples, e);
    r.dropped_list.insert(r.dropped_list.end(), t.dropped_list.begin(), t.dropped_list.end());
  }
  auto inside_only = [&](std::uint32_t i) {
    return found[i] != 0 && as_word[i] == 0 && !key_at(keys, i).empty();
  };
  for (std::uint32_t i = 0; i < distinct; ++i)
    r.inside_words_only_keys += inside_only(i) ? 1 : 0;
  // The examples in store order, whatever order the walk's threads numbered
  // the keys in.
  std::vector<std::uint8_t> shown(r.inside_words_only_keys > 0 ? distinct : 0, 0);
  for (std::size_t k = 0;
       k < keys.order.size() && r.inside_words_only_examples.size() < examples_shown &&
       r.inside_words_only_examples.size() < static_cast<std::size_t>(r.inside_words_only_keys);
       ++k)
    if (std::uint32_t i = keys.order[k]; inside_only(i) && shown[i] == 0) {
      shown[i] = 1;
      add_example(r.inside_words_only_examples, key_at(keys, i));
    }

  auto warn_if = [&r](bool c, warning_kind w) {
    if (c)
      r.warnings.push_back(w);
  };
  warn_if(r.records == 0 && r.list_bytes > 0, warning_kind::empty_store);
  warn_if(2 * r.dropped_words > r.words, warning_kind::most_words_go);
  warn_if(r.case_only_words > 0, warning_kind::case_only);
  warn_if(r.inside_words_only_keys > 0, warning_kind::inside_words_only);
  warn_if(r.overlong_lines > 0, warning_kind::overlong_lines);
  warn_if(r.ignored_tail > 0, warning_kind::store_tail);
  r.leftover_bids = files.leftover_bids;
  warn_if(files.leftover_taken, warning_kind::leftover);
  // An empty BID is found in any list that is not empty, and written as a
  // lone space: a new list of them is mostly spaces.
  warn_if(2 * r.kept_empty_bids > r.kept_records, warning_kind::empty_bids);
  return true;
}

} // namespace bidclean
