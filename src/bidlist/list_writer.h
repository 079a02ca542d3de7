// The new BID list's bytes: each key followed by one space, and a line feed
// in front of the key that brings the running count to the break threshold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_table.h"
#include "platform/share_out.h"

namespace bidclean {

inline constexpr int break_threshold = 215;

struct list_writer {
  std::string bytes;
  // Characters of the keys written since the last line feed, not counting
  // the spaces nor the key that opened the line.
  int char_count = 0;
};

// Counts a key of this size; true when a line feed goes in front of it.
inline bool line_feed_before(int &char_count, std::size_t key_size) {
  char_count += static_cast<int>(key_size);
  if (char_count < break_threshold)
    return false;
  char_count = 0;
  return true;
}

void write_key(list_writer &w, std::string_view key);

// The bytes write_key makes of many keys in turn, made by several threads.
struct written_keys {
  fresh_vector<char> bytes;
  std::size_t size() const { return bytes.size(); }
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

// Writes, for each i in [0, n) in turn where key_of(i, key) is true, `key`;
// key_of may be called more than once for an i. The threads first note each
// key's size, a run of the i at a time, then, with where each run's bytes
// start worked out from those sizes, write the runs side by side.
template <typename KeyOf>
written_keys write_keys(std::size_t n, const KeyOf &key_of, std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, 64);
  // Size + 1 of each key written, 0 for none; a byte each, as the run's keys
  // are short, and long_key for a longer one, which is asked for again.
  constexpr std::uint8_t long_key = UINT8_MAX;
  fresh_vector<std::uint8_t> sizes = fresh_table<std::uint8_t>(n);
  // Runs of the i: a few per thread, so that a thread that runs late leaves
  // its share to the others.
  std::size_t runs = threads == 1 ? 1 : threads * 8;
  std::size_t share = n / runs + 1;
  sys::share_out(threads, runs, [&](std::size_t /*worker*/, std::size_t t) {
    for (std::size_t i = t * share; i < std::min(n, (t + 1) * share); ++i) {
      std::string_view key;
      sizes[i] = 0;
      if (!key_of(i, key))
        continue;
      sizes[i] = key.size() + 1 < long_key ? static_cast<std::uint8_t>(key.size() + 1) : long_key;
    }
  });
  std::vector<std::size_t> at(runs + 1, 0);
  std::vector<int> count_at(runs + 1, 0);
  std::size_t size = 0;
  int count = 0;
  for (std::size_t t = 0; t < runs; ++t) {
    at[t] = size;
    count_at[t] = count;
    for (std::size_t i = t * share; i < std::min(n, (t + 1) * share); ++i) {
      if (sizes[i] == 0)
        continue;
      std::string_view key;
      std::size_t key_size = sizes[i] != long_key ? sizes[i] - 1U : (key_of(i, key), key.size());
      size += key_size + 1 + (line_feed_before(count, key_size) ? 1 : 0);
    }
  }
  written_keys out{fresh_table<char>(size)};
  sys::share_out(threads, runs, [&](std::size_t /*worker*/, std::size_t t) {
    char *p = out.bytes.data() + at[t];
    int c = count_at[t];
    for (std::size_t i = t * share; i < std::min(n, (t + 1) * share); ++i) {
      std::string_view key;
      if (sizes[i] == 0 || !key_of(i, key))
        continue;
      if (line_feed_before(c, key.size()))
        *p++ = '\n';
      if (!key.empty())
        std::memcpy(p, key.data(), key.size());
      p += key.size();
      *p++ = ' ';
    }
  });
  return out;
}

// The new list: the keys of the run, in store order, whose flag in `found`
// (one per distinct key) is set; formatted by threads for large stores.
written_keys new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found);

} // namespace bidclean
