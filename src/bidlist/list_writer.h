// The new BID list's bytes: each key followed by one space, and a line feed
// in front of the key that brings the running count to the break threshold.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_table.h"
#include "platform/share_out.h"
#include "platform/share_rounds.h"
#include "platform/thread_policy.h"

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

// Where the line feeds of one slice of keys fall, whatever count the slices
// before it leave, so that the slices can be laid out side by side: only the
// keys up to the slice's first line feed depend on that count, and after a
// line feed in front of a key the rest of the slice is the same whatever
// came before.
struct slice_breaks {
  std::size_t bytes = 0; // of the slice's keys and spaces, without line feeds
  // For each key up to where a count of 0 would take the slice's first line
  // feed: the sizes of the slice's keys up to it, and, for a line feed in
  // front of it, the line feeds after it and the count at the slice's end.
  std::vector<std::size_t> sum;
  std::vector<std::uint32_t> feeds_after;
  std::vector<std::uint32_t> count_after;
};

// Room for finding a slice's breaks, reused from slice to slice.
struct break_scratch {
  std::vector<std::uint32_t> sizes; // of the slice's written keys
  std::vector<std::uint32_t> feeds; // after a line feed in front of key i
  std::vector<std::uint32_t> count; // at the slice's end, after the same
};

inline void find_breaks(break_scratch &s, slice_breaks &r) {
  constexpr std::size_t limit = break_threshold;
  const std::vector<std::uint32_t> &sizes = s.sizes;
  std::size_t m = sizes.size();
  // First the key that takes the next line feed after one in front of key
  // i (m when none does), found by a scan whose end only moves on, and the
  // sizes of the keys after i up to it; then, from the back, what follows.
  s.feeds.resize(m);
  s.count.resize(m);
  std::size_t j = 0;
  std::size_t since = 0; // sizes of keys i + 1 to j
  for (std::size_t i = 0; i < m; ++i) {
    if (j > i) {
      since -= sizes[i];
    } else {
      j = i;
      since = 0;
    }
    while (since < limit && j + 1 < m)
      since += sizes[++j];
    s.feeds[i] = since >= limit ? static_cast<std::uint32_t>(j) : static_cast<std::uint32_t>(m);
    s.count[i] = static_cast<std::uint32_t>(since);
  }
  for (std::size_t i = m; i-- > 0;) {
    std::size_t next = s.feeds[i];
    s.feeds[i] = next < m ? 1 + s.feeds[next] : 0;
    if (next < m)
      s.count[i] = s.count[next];
  }
  std::size_t sum = 0;
  for (std::size_t k = 0; k < m; ++k) {
    r.bytes += sizes[k] + std::size_t{1};
    if (sum >= limit)
      continue;
    sum += sizes[k];
    r.sum.push_back(sum);
    r.feeds_after.push_back(s.feeds[k]);
    r.count_after.push_back(s.count[k]);
  }
}

// The most keys in one slice of a key_layout: longer slices would have the
// room for finding their line feeds (12 bytes a key) grow with the list.
inline constexpr std::size_t longest_slice = 16384;

// Where the bytes of each slice of keys go, worked out before any is written:
// for each i in [0, n) in turn where key_of(i, key) is true, `key`, as
// write_key writes them. The i are taken in slices of `slice_keys`.
struct key_layout {
  std::size_t n = 0;
  std::size_t slice_keys = 1;
  fresh_vector<std::uint8_t> written; // 1 for each i whose key is written
  std::vector<std::size_t> at{0};     // where each slice's bytes start, and the end
  std::vector<int> count_at{0};       // the count the slices before it leave
  std::size_t slices() const { return at.size() - 1; }
  std::size_t size() const { return at.back(); }
};

// key_of may be called more than once for an i. The threads note each key's
// size and where their slices' line feeds fall; where each slice's bytes
// start follows from those.
template <typename KeyOf>
key_layout lay_out_keys(std::size_t n, const KeyOf &key_of, std::size_t threads,
                        sys::crew *helpers = nullptr) {
  threads = std::clamp<std::size_t>(threads, 1, sys::most_threads);
  key_layout l;
  l.n = n;
  // Asked of key_of again when the keys are written, for those written only.
  l.written = fresh_table<std::uint8_t>(n);
  // Slices of the i: a few per thread, so that a thread that runs late
  // leaves its share to the others, and none longer than longest_slice.
  std::size_t slices = std::max(threads == 1 ? 1 : threads * 8, n / longest_slice + 1);
  l.slice_keys = n / slices + 1;
  std::vector<slice_breaks> breaks(slices);
  std::vector<break_scratch> scratch(threads);
  sys::share_out(helpers, threads, slices, [&](std::size_t worker, std::size_t t) {
    break_scratch &s = scratch[worker];
    s.sizes.clear();
    for (std::size_t i = t * l.slice_keys; i < std::min(n, (t + 1) * l.slice_keys); ++i) {
      std::string_view key;
      l.written[i] = key_of(i, key) ? 1 : 0;
      if (l.written[i] == 0)
        continue;
      if (key.size() > UINT32_MAX)
        throw past_size_limit{size_limit::key_too_long};
      s.sizes.push_back(static_cast<std::uint32_t>(key.size()));
    }
    find_breaks(s, breaks[t]);
  });
  scratch.clear();
  // Each slice from the count the slices before it leave: its first line
  // feed is in front of the first key that brings that count to the threshold.
  l.at.assign(slices + 1, 0);
  l.count_at.assign(slices + 1, 0);
  for (std::size_t t = 0; t < slices; ++t) {
    const slice_breaks &r = breaks[t];
    auto count = static_cast<std::size_t>(l.count_at[t]);
    std::size_t first = 0;
    while (first < r.sum.size() && count + r.sum[first] < static_cast<std::size_t>(break_threshold))
      ++first;
    std::size_t feeds = 0;
    if (first < r.sum.size()) {
      feeds = 1 + std::size_t{r.feeds_after[first]};
      count = r.count_after[first];
    } else if (!r.sum.empty()) {
      count += r.sum.back(); // below the threshold: the slice has no line feed
    }
    l.at[t + 1] = l.at[t] + r.bytes + feeds;
    l.count_at[t + 1] = static_cast<int>(count);
  }
  return l;
}

// Writes the bytes of slice t at p.
template <typename KeyOf>
void write_slice(const key_layout &l, const KeyOf &key_of, std::size_t t, char *p) {
  int c = l.count_at[t];
  for (std::size_t i = t * l.slice_keys; i < std::min(l.n, (t + 1) * l.slice_keys); ++i) {
    std::string_view key;
    if (l.written[i] == 0 || !key_of(i, key))
      continue;
    if (line_feed_before(c, key.size()))
      *p++ = '\n';
    if (!key.empty())
      std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = ' ';
  }
}

// The bytes of all the keys, the slices written side by side.
template <typename KeyOf>
written_keys write_keys(std::size_t n, const KeyOf &key_of, std::size_t threads) {
  key_layout l = lay_out_keys(n, key_of, threads);
  written_keys out{fresh_table<char>(l.size())};
  sys::share_out(nullptr, threads, l.slices(), [&](std::size_t /*worker*/, std::size_t t) {
    write_slice(l, key_of, t, out.bytes.data() + l.at[t]);
  });
  return out;
}

// The bytes of all the keys, handed in order to put(bytes, offset) in
// parcels of about `parcel_bytes` bytes (or one slice, if that is longer). Two
// parcels' room is filled by turns: while one thread hands a parcel on, the
// others write the next, so that the list is never held whole and handing
// it on overlaps with writing it. False as soon as put returns false, with
// errno as put left it, on whichever thread put ran.
template <typename KeyOf, typename Put>
bool stream_keys(const key_layout &l, const KeyOf &key_of, std::size_t threads,
                 std::size_t parcel_bytes, const Put &put, sys::crew *helpers = nullptr) {
  std::vector<std::size_t> first{0}; // the first slice of each parcel, and the end
  for (std::size_t t = 1; t < l.slices(); ++t)
    if (l.at[t + 1] - l.at[first.back()] > parcel_bytes)
      first.push_back(t);
  first.push_back(l.slices());
  std::size_t parcels = first.size() - 1;
  std::array<fresh_vector<char>, 2> room;
  for (std::size_t k = 0; k < parcels; ++k) {
    fresh_vector<char> &r = room[k % 2];
    if (std::size_t bytes = l.at[first[k + 1]] - l.at[first[k]]; bytes > r.size())
      r = fresh_table<char>(bytes);
  }
  // Round k writes the slices of parcel k and hands parcel k - 1 on, which the
  // round before wrote into the other room.
  std::vector<std::size_t> per_round;
  for (std::size_t k = 0; k <= parcels; ++k)
    per_round.push_back((k < parcels ? first[k + 1] - first[k] : 0) + (k > 0 ? 1 : 0));
  int put_err = 0; // errno is the thread's own
  bool whole = sys::share_rounds(
      threads, per_round,
      [&](std::size_t, std::size_t k, std::size_t j) {
        if (k > 0 && j == 0) {
          std::size_t from = l.at[first[k - 1]];
          if (put(std::string_view(room[(k - 1) % 2].data(), l.at[first[k]] - from), from))
            return true;
          put_err = errno;
          return false;
        }
        std::size_t t = first[k] + j - (k > 0 ? 1 : 0);
        write_slice(l, key_of, t, room[k % 2].data() + (l.at[t] - l.at[first[k]]));
        return true;
      },
      helpers);
  if (!whole)
    errno = put_err;
  return whole;
}

// The new list: the keys of the run, in store order, whose flag in `found`
// (one per distinct key) is set; formatted by threads for large stores.
written_keys new_list_bytes(const key_table &keys, const std::vector<std::uint8_t> &found);

// The same list laid out, and then handed on in parcels, in order, as
// stream_keys does; `l` must come from lay_out_new_list with the same keys
// and flags.
// The helper threads come from `helpers` when it is not null.
key_layout lay_out_new_list(const key_table &keys, const std::vector<std::uint8_t> &found,
                            sys::crew *helpers = nullptr);
bool stream_new_list(const key_layout &l, const key_table &keys,
                     const std::vector<std::uint8_t> &found,
                     const std::function<bool(std::string_view bytes, std::size_t offset)> &put,
                     sys::crew *helpers = nullptr);

} // namespace bidclean
