// Tells what a cleaning run did, for the demo: which BIDs of the old list
// were kept, which were dropped, and which stored messages were not added,
// with a few of each. It compares the list as it was before the run with the
// list and the store in the directory after it; the keys come from the
// program's own key rule.
//
//   show_run OLD_LIST DIR
#include <cstddef>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgstore/msgrecord.h"
#include "msgstore/search_key.h"
#include "report/report.h"
#include "station/station_files.h"

namespace {

constexpr std::size_t examples_shown = 3;

std::optional<std::string> read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::nullopt;
  return bytes;
}

// The old list's words, as the report counts them.
std::vector<std::string> words_of(std::string_view list) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < list.size();) {
    if (!bidclean::word_byte(list[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < list.size() && bidclean::word_byte(list[end]))
      ++end;
    words.emplace_back(list.substr(i, end - i));
    i = end;
  }
  return words;
}

// The keys of a list as bidclean writes it: each followed by one space, some
// after a line feed; an empty key is a lone space.
std::vector<std::string> keys_written(std::string_view list) {
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < list.size()) {
    if (list[i] == '\n')
      ++i;
    std::size_t space = list.find(' ', i);
    if (space == std::string_view::npos)
      break;
    keys.emplace_back(list.substr(i, space - i));
    i = space + 1;
  }
  return keys;
}

std::string shown(const std::string &key) { return key.empty() ? "(an empty BID)" : key; }

void account(std::string_view what, std::string_view meaning, const std::vector<std::string> &all) {
  std::cout << "  " << std::left << std::setw(9) << what << std::right << std::setw(4) << all.size()
            << "  " << meaning;
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const std::string &k : all) {
    if (!seen.insert(k).second)
      continue;
    if (n++ == examples_shown) {
      std::cout << " ...";
      break;
    }
    std::cout << (n == 1 ? ": " : " ") << shown(k);
  }
  std::cout << '\n';
}

int show(const std::string &old_path, const std::string &dir) {
  const std::string store_path = dir + "/" + bidclean::store_name;
  const std::string list_path = dir + "/" + bidclean::list_name;
  std::optional<std::string> old_list = read_whole(old_path);
  std::optional<std::string> store = read_whole(store_path);
  std::optional<std::string> new_list = read_whole(list_path);
  for (const auto &[file, bytes] : {std::pair{old_path, &old_list}, std::pair{store_path, &store},
                                    std::pair{list_path, &new_list}})
    if (!*bytes) {
      std::cerr << "show_run: cannot read " << file << '\n';
      return 1;
    }

  const std::vector<std::string> kept = keys_written(*new_list);
  const std::set<std::string> in_new(kept.begin(), kept.end());
  std::vector<std::string> dropped;
  const std::vector<std::string> old_words = words_of(*old_list);
  for (const std::string &w : old_words)
    if (in_new.count(w) == 0)
      dropped.push_back(w);
  std::vector<std::string> not_added;
  std::size_t records = store->size() / bidclean::record_size;
  for (std::size_t i = 0; i < records; ++i) {
    std::span<const char, bidclean::record_size> bytes(store->data() + i * bidclean::record_size,
                                                       bidclean::record_size);
    std::string key(bidclean::derive_key(bidclean::decode_record(bytes)).view());
    if (in_new.count(key) == 0)
      not_added.push_back(std::move(key));
  }

  std::cout << "ZELKO.BID held " << old_words.size() << " BIDs in " << old_list->size()
            << " bytes and now holds " << kept.size() << " in " << new_list->size()
            << "; the store holds " << records << " messages.\n";
  account("kept", "in the old list and in the store", kept);
  account("dropped", "in the old list, not in the store", dropped);
  account("not added", "in the store, not in the old list", not_added);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: show_run OLD_LIST DIR\n";
    return 2;
  }
  try {
    return show(argv[1], argv[2]);
  } catch (const std::exception &e) {
    std::cerr << "show_run: " << e.what() << '\n';
    return 1;
  }
}
