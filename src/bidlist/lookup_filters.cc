#include "bidlist/lookup_filters.h"

#include <bit>
#include <cassert>
#include <memory>

#include "platform/prefetch.h"

namespace bidclean::key_lookup {

namespace {

// The keys are taken in slices of this many, each thread taking its slices'
// census, filing their filter entries and taking their short found flags.
constexpr std::uint32_t keys_per_slice = 16384;

void size_filter(bit_filter &filter, std::size_t entries) {
  // A class without keys keeps no words and a count of 0, so its filter must not be tested.
  if (entries > 0) {
    // 12 bits of a 64-bit word per entry: 3/16 of a word.
    constexpr std::size_t bits_per_entry = 12;
    // The division rounds down: 100 entries get 1200 / 64 = 18 words, and 1 to 5 entries would get
    // none but for the minimum of one.
    filter.words =
        zeroed_table<std::uint64_t>(std::max<std::size_t>(1, entries * bits_per_entry / 64));
    filter.count = filter.words.size();
  }
}

// Threads that file keys side by side may meet in a word, and join their
// bits with a locked step. A thread that files every key alone stores them
// unlocked: a locked step waits for its line before the next can start, and
// the lines of a batch then arrive one after another instead of together.
template <typename T> void join_bits(T &word, T bits, bool alone) {
  std::atomic_ref<T> held(word);
  if (alone)
    held.store(static_cast<T>(held.load(std::memory_order_relaxed) | bits),
               std::memory_order_relaxed);
  else
    held.fetch_or(bits, std::memory_order_relaxed);
}

// What one thread's share of the keys holds, gathered before the filters are
// sized.
struct key_census {
  std::vector<std::uint8_t> classes_by_prefix = std::vector<std::uint8_t>(pair_count, 0);
  std::vector<std::uint8_t> short_ends = std::vector<std::uint8_t>(pair_count, 0);
  std::vector<std::uint16_t> long_ends = std::vector<std::uint16_t>(pair_count, 0);
  std::vector<std::uint64_t> windows = std::vector<std::uint64_t>(window_words, 0);
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::uint8_t> has_length;              // [n]: a key of n bytes, n >= 8
  std::array<std::size_t, length_bits> per_length{}; // long keys, by length_bit_place
  bool separators_in_long_tails = false;
};

void take_census(const key_table &keys, std::uint64_t window_mul, std::uint32_t from,
                 std::uint32_t to, key_census &c) {
  for (std::uint32_t i = from; i < to; ++i) {
    std::string_view key = key_at(keys, i);
    if (key.empty())
      continue;
    std::size_t key_class = std::min(key.size(), word_size);
    std::uint64_t word = key_word(key);
    ++c.per_class[key_class];
    if (key_class == 1) {
      // A one-byte key starts wherever its byte stands, whatever follows.
      for (std::size_t next = 0; next < 256; ++next)
        c.classes_by_prefix[prefix_of(word | next << 8)] |= class_bit(1);
    } else {
      c.classes_by_prefix[prefix_of(word)] |= class_bit(key_class);
      std::size_t end = pair_at(key.data() + key.size() - 2);
      if (key.size() < word_size)
        c.short_ends[end] |= static_cast<std::uint8_t>(1U << key.size());
      else
        c.long_ends[end] |= long_end_bit(key.size());
    }
    if (key.size() >= word_size) {
      c.short_ends[pair_at(key.data() + word_size - 2)] |= 1U << long_word_end_bit;
      c.short_ends[pair_at(key.data() + long_middle)] |= 1U << long_middle_bit;
      std::uint64_t slot = window_slot(word, window_mul);
      c.windows[slot / 64] |= std::uint64_t{1} << (slot % 64);
      if (c.has_length.size() <= key.size())
        c.has_length.resize(key.size() + 1, 0);
      c.has_length[key.size()] = 1;
      ++c.per_length[length_bit_place(key.size())];
      for (std::size_t k = word_size; k < key.size(); ++k)
        c.separators_in_long_tails =
            c.separators_in_long_tails || static_cast<unsigned char>(key[k]) < separator_end;
    }
  }
}

// Files a short key in the set, whose slots other threads fill at the same
// time: an empty slot is taken by exchange, and a taken one passed over.
void file_short(short_key_set &set, const hash_seed &seed, std::string_view key) {
  std::uint64_t word = key_word(key);
  std::uint64_t entry = short_entry(word, key.size());
  std::uint64_t hash = short_hash(seed, key.size(), word);
  assert(hash == hash_key(seed, key));
  for (std::uint64_t at = hash & set.mask;; at = (at + 1) & set.mask) {
    std::uint64_t empty = 0;
    if (std::atomic_ref<std::uint64_t>(set.slots[at])
            .compare_exchange_strong(empty, entry, std::memory_order_relaxed))
      return;
    assert(empty != entry && "the table's keys are distinct");
  }
}

// Files the filter entries of the keys [from, to); `alone` when no other
// thread files any at the same time.
void file_filters(key_filters &f, std::uint32_t from, std::uint32_t to, bool alone) {
  // A locked OR waits for its line: a batch's lines are asked for first, so
  // that their loads overlap.
  constexpr std::size_t batch = 32;
  std::array<std::uint64_t, batch> hash{};
  std::array<std::uint64_t, batch> whole_hash{};
  std::array<std::uint32_t *, batch> unfound{};
  std::array<std::uint8_t, batch> size{}; // the key's length, up to longest_own_bit
  // Threads that file keys side by side count them by length here, and add
  // the counts once.
  std::array<std::uint32_t, length_bits> by_length{};
  const hash_seed &seed = f.keys->seed;
  for (std::uint32_t at = from; at < to;) {
    std::size_t n = 0;
    for (std::uint32_t end = std::min<std::uint32_t>(to, at + batch); at < end; ++at) {
      std::string_view key = key_at(*f.keys, at);
      if (key.empty())
        continue;
      if (key.size() < word_size) {
        file_short(f.short_keys, seed, key);
        continue;
      }
      size[n] = static_cast<std::uint8_t>(std::min(key.size(), longest_own_bit));
      whole_hash[n] = whole_key_hash(hash_key(seed, key));
      hash[n] = word_hash(key_word(key), f.filter_mul);
      unfound[n] = &unfound_in_group(f, word_group(f, hash[n]), key.size());
      by_length[length_bit_place(key.size())] += alone ? 0 : 1;
      ++n;
    }
    for (std::size_t k = 0; k < n; ++k) {
      sys::prefetch(filter_word(f.long_words, hash[k]));
      sys::prefetch(counter_word(f.unfound_long, whole_hash[k], size[k]));
      sys::prefetch(&f.lengths.slots[length_slot(f.lengths, hash[k])]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      join_bits(f.long_words.words[filter_slot(f.long_words, hash[k])], filter_bits(hash[k]),
                alone);
      if (alone) {
        std::uint64_t &counters = *counter_word(f.unfound_long, whole_hash[k], size[k]);
        counters = counted(counters, counter_ones(whole_hash[k]), 1);
      } else {
        count_key(f.unfound_long, whole_hash[k], size[k], 1);
      }
      join_bits(f.lengths.slots[length_slot(f.lengths, hash[k])], long_end_bit(size[k]), alone);
      if (alone)
        ++*unfound[k];
    }
  }
  for (std::size_t k = 0; k < length_bits; ++k)
    if (by_length[k] != 0)
      std::atomic_ref<std::uint32_t>(f.unfound_by_group[k])
          .fetch_add(by_length[k], std::memory_order_relaxed);
}

} // namespace

void build_filters(key_filters &f, const key_table &keys, std::size_t threads, sys::crew *helpers) {
  f.keys = &keys;
  f.one_thread = threads == 1;
  f.filter_mul = seeded_mul(keys.seed, 0);
  f.window_mul = seeded_mul(keys.seed, 1);
  auto count = static_cast<std::uint32_t>(distinct_count(keys));
  constexpr std::uint32_t slice = keys_per_slice;
  std::size_t slices = count / slice + 1;
  auto keys_of_slice = [&](std::size_t k, auto &&does) {
    does(static_cast<std::uint32_t>(k * slice),
         std::min(count, static_cast<std::uint32_t>((k + 1) * slice)));
  };
  // Each census holds tables of 384 KiB; a few threads take it about as
  // fast as many, and many would only add to the run's memory.
  constexpr std::size_t most_censuses = 4;
  const std::size_t census_threads = std::min(threads, most_censuses);
  std::vector<std::unique_ptr<key_census>> census(census_threads);
  sys::share_out(helpers, census_threads, slices, [&](std::size_t w, std::size_t k) {
    if (!census[w])
      census[w] = std::make_unique<key_census>();
    keys_of_slice(k, [&](std::uint32_t from, std::uint32_t to) {
      take_census(keys, f.window_mul, from, to, *census[w]);
    });
  });
  std::erase(census, nullptr);

  f.classes_by_prefix = std::move(census[0]->classes_by_prefix);
  f.short_ends = std::move(census[0]->short_ends);
  f.long_ends = std::move(census[0]->long_ends);
  f.windows = std::move(census[0]->windows);
  f.roles.assign(f.classes_by_prefix.size(), 0);
  // The threads' tables are joined in pieces side by side, each piece's
  // roles worked out once it is whole.
  constexpr std::size_t pairs_per_piece = 4096;
  constexpr std::size_t pair_pieces = pair_count / pairs_per_piece;
  static_assert(pair_count % pairs_per_piece == 0 && window_words % pair_pieces == 0,
                "the pieces cover the pairs and the windows whole");
  assert(f.roles.size() == pair_count && f.windows.size() == window_words);
  constexpr std::size_t words_per_piece = window_words / pair_pieces;
  sys::share_out(helpers, threads, pair_pieces, [&](std::size_t /*worker*/, std::size_t k) {
    std::size_t from = k * pairs_per_piece;
    std::size_t to = from + pairs_per_piece;
    for (std::size_t c = 1; c < census.size(); ++c) {
      const key_census &taken = *census[c];
      for (std::size_t p = from; p < to; ++p) {
        f.classes_by_prefix[p] |= taken.classes_by_prefix[p];
        f.short_ends[p] |= taken.short_ends[p];
        f.long_ends[p] |= taken.long_ends[p];
      }
      for (std::size_t w = k * words_per_piece; w < (k + 1) * words_per_piece; ++w)
        f.windows[w] |= taken.windows[w];
    }
    for (std::size_t p = from; p < to; ++p) {
      unsigned classes = f.classes_by_prefix[p];
      unsigned ends = f.short_ends[p];
      f.roles[p] = static_cast<std::uint8_t>(
          ((classes & class_bit(word_size)) != 0 ? starts_long : 0) |
          ((ends >> long_word_end_bit & 1) != 0 ? ends_long_word : 0) |
          ((ends >> long_middle_bit & 1) != 0 ? long_middle_role : 0) |
          ((classes & ~unsigned{class_bit(word_size)}) != 0 ? starts_short : 0) |
          ((ends & short_end_bits) != 0 ? ends_short : 0));
    }
  });
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::uint8_t> has_length;
  std::array<std::size_t, length_bits> per_length{};
  for (const std::unique_ptr<key_census> &taken : census) {
    const key_census &c = *taken;
    for (std::size_t k = 0; k < length_bits; ++k)
      per_length[k] += c.per_length[k];
    for (std::size_t k = 1; k <= word_size; ++k)
      per_class[k] += c.per_class[k];
    if (has_length.size() < c.has_length.size())
      has_length.resize(c.has_length.size(), 0);
    for (std::size_t n = 0; n < c.has_length.size(); ++n)
      has_length[n] |= c.has_length[n];
    f.separators_in_long_tails = f.separators_in_long_tails || c.separators_in_long_tails;
  }
  census.clear();
  for (std::size_t n = word_size; n < has_length.size(); ++n)
    if (has_length[n] != 0) {
      f.longest = std::max(f.longest, n);
      if (long_end_bit(n) == long_end_bit(longest_own_bit))
        f.longer_lengths.push_back(n);
    }
  std::size_t short_count = 0;
  for (std::size_t k = word_size; k >= 1; --k)
    if (per_class[k] > 0) {
      f.smallest_class = k;
      f.longest = std::max(f.longest, k);
      f.any = true;
      if (k < word_size) {
        short_count += per_class[k];
        f.short_keys.keys_of_class[k] = per_class[k];
        f.short_keys.classes |= class_bit(k);
      }
    }
  size_filter(f.long_words, per_class[word_size]);
  if (per_class[word_size] > 0) {
    std::uint64_t words = 0;
    for (std::size_t k = 0; k < length_bits; ++k) {
      if (per_length[k] == 0)
        continue;
      f.unfound_long.first[k] = words;
      f.unfound_long.count[k] =
          std::max<std::size_t>(1, per_length[k] * count_filter_bits_per_key / 64);
      words += f.unfound_long.count[k];
    }
    f.unfound_long.words = zeroed_table<std::uint64_t>(words);
  }
  if (short_count > 0) {
    // Half again as many slots as keys and one, rounded up to a power of
    // two: one slot in three or more stays empty, and at least one, where
    // every probe for a key the set does not hold ends.
    f.short_keys.slots =
        zeroed_table<std::uint64_t>(std::bit_ceil(short_count + short_count / 2 + 1));
    f.short_keys.mask = f.short_keys.slots.size() - 1;
  }
  f.short_ends_known = per_class[1] == 0;
  for (std::size_t k = 2; k < word_size; ++k)
    if (per_class[k] > 0)
      f.short_end_at[f.short_end_places++] = k - 2;
  if (per_class[word_size] > 0) {
    f.lengths.slots = zeroed_table<std::uint16_t>(per_class[word_size]);
    f.lengths.count = f.lengths.slots.size();
    std::size_t groups = f.one_thread ? word_groups : 1;
    f.group_mask = groups - 1;
    f.unfound_by_group = zeroed_table<std::uint32_t>(groups * length_bits);
    f.done_by_group = zeroed_table<std::uint16_t>(groups);
  }
  sys::share_out(helpers, threads, slices, [&](std::size_t /*worker*/, std::size_t k) {
    keys_of_slice(
        k, [&](std::uint32_t from, std::uint32_t to) { file_filters(f, from, to, threads == 1); });
  });
}

void take_short_found(const key_filters &f, std::vector<std::uint8_t> &found, std::size_t threads,
                      sys::crew *helpers) {
  if (f.short_keys.slots.empty())
    return;
  const key_table &keys = *f.keys;
  auto count = static_cast<std::uint32_t>(distinct_count(keys));
  constexpr std::uint32_t slice = keys_per_slice;
  sys::share_out(helpers, threads, count / slice + 1, [&](std::size_t /*worker*/, std::size_t k) {
    auto from = static_cast<std::uint32_t>(k * slice);
    std::uint32_t to = std::min(count, from + slice);
    for (std::uint32_t i = from; i < to; ++i) {
      std::string_view key = key_at(keys, i);
      if (key.empty() || key.size() >= word_size)
        continue;
      std::uint64_t word = key_word(key);
      const std::uint64_t *slot = short_slot(f.short_keys, short_entry(word, key.size()),
                                             short_hash(keys.seed, key.size(), word));
      assert(slot != nullptr && "every short key was filed");
      if ((*slot & short_found_flag) != 0)
        found[i] = 1;
    }
  });
}

} // namespace bidclean::key_lookup
