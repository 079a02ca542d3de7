#include "bidlist/lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <memory>

#include "keys/fresh_vector.h"
#include "keys/key_hash.h"
#include "platform/prefetch.h"
#include "platform/share_out.h"

// How the lookup stays linear and fast.
//
// A key's word is its first min(length, 8) bytes read as one number; keys of
// 1 to 7 bytes make a class of their own length, longer keys class 8. A key
// can only start where the next `class` bytes of the text equal the word of
// some key. Most keys and most candidates are of class 8. For them the scan
// reads, at every position, one byte from a 64 KiB table of the roles of its
// two bytes (whether keys of class 8 start with them, have them as their
// bytes 5 and 6, or as their bytes 7 and 8); the three roles a start needs
// are then asked of 64 positions at once, as bits, and only the positions
// that have them all, and whose bytes 4 to 8 some word has (by a table of
// one bit per such window), become candidates, whose word is tested against
// the class's bit filter, sized so that it stays in cache as far as it can. A
// word that passes is tried at the lengths that a table of long keys'
// lengths, by word, holds for it, where a key of that length ends with the
// two bytes found there. The classes below 8 are tried where the role byte
// says keys of theirs start and, a class's length on, some key of theirs
// could end: by a table of the classes that start with the two bytes, one
// of the pairs they end with, and their own filters.
// Tables and filters may say yes wrongly, never no wrongly: what passes is
// hashed whole and looked up in the key table's own index, which compares
// the bytes.
//
// So the lookup builds nothing but small tables and filters, a few bits per
// key, and finds every hit through the index that the walk built anyway.
// Candidates are collected in batches, and each stage asks for its table
// lines ahead of using them, so that the cache misses of a batch overlap
// instead of queueing. The text is cut into slices, one per thread.

namespace bidclean {

namespace {

constexpr std::size_t word_size = 8;

std::uint64_t low_bytes(std::size_t n) {
  return n >= word_size ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

std::uint64_t key_word(std::string_view key) {
  return load_word(key.data(), std::min(key.size(), word_size));
}

// Odd 64-bit multipliers of well-mixed bits, one per use, so that what one
// table's slot is chosen by does not choose another's: the class's salt, the
// filter bits within a word, and the slot of lengths.
constexpr std::uint64_t salt_mul = 0x2545f4914f6cdd1dULL;
constexpr std::uint64_t filter_bits_mul = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t length_slot_mul = 0xd6e8feb86659fd93ULL;

// Each class hashes its words differently, so that they do not share filter
// bits. The top bits of the product depend on every byte of the word; they
// choose the filter word.
std::uint64_t word_hash(std::uint64_t word, std::uint64_t salt) {
  return (word ^ salt * salt_mul) * hash_mul;
}

// Two bits of one 64-bit word per entry: one memory access per test, and at
// 12 bits per entry about one word in forty passes wrongly. The word is chosen
// by the hash's top half, by multiply and shift so that any number of words
// will do; the bits by the top of the hash multiplied again, which all of
// its bits reach.
struct bit_filter {
  fresh_vector<std::uint64_t> words;
  std::uint64_t count = 0; // of the words, kept at hand for the tests
};

// A bit's place in a filter word takes this many bits of the product: the
// top ones choose the first bit, the next ones the second.
constexpr unsigned bit_place_bits = 6;
constexpr std::uint64_t bit_place_mask = (std::uint64_t{1} << bit_place_bits) - 1;
static_assert(bit_place_mask == 63, "a place among the 64 bits of a filter word");

std::uint64_t filter_bits(std::uint64_t hash) {
  std::uint64_t m = hash * filter_bits_mul;
  return (std::uint64_t{1} << (m >> (64 - bit_place_bits))) |
         (std::uint64_t{1} << (m >> (64 - 2 * bit_place_bits) & bit_place_mask));
}

// The filter word of a hash among `count` words: its top half, multiplied and
// shifted, so that any number of words will do.
std::size_t filter_slot(std::uint64_t hash, std::uint64_t count) {
  return static_cast<std::size_t>(((hash >> 32) * count) >> 32);
}

std::size_t filter_slot(const bit_filter &filter, std::uint64_t hash) {
  return filter_slot(hash, filter.count);
}

const std::uint64_t *filter_word(const bit_filter &filter, std::uint64_t hash) {
  return &filter.words[filter_slot(filter, hash)];
}

void size_filter(bit_filter &filter, std::size_t entries) {
  if (entries > 0) {
    // 12 bits of a 64-bit word per entry: 3/16 of a word.
    constexpr std::size_t bits_per_entry = 12;
    filter.words =
        zeroed_table<std::uint64_t>(std::max<std::size_t>(1, entries * bits_per_entry / 64));
    filter.count = filter.words.size();
  }
}

// Threads file keys side by side, and may meet in a filter word.
void add_entry(bit_filter &filter, std::uint64_t hash) {
  std::atomic_ref<std::uint64_t>(filter.words[filter_slot(filter, hash)])
      .fetch_or(filter_bits(hash), std::memory_order_relaxed);
}

// The lengths of the long keys, by their word: for each slot, the bits
// (long_end_bit) of the lengths of the keys whose word falls in it. One slot
// per long key: of the keys a word of a long key shares its slot with, about
// one, few end at a place where a key of that length could.
struct length_table {
  fresh_vector<std::uint16_t> slots;
  std::uint64_t count = 0;
};

std::size_t length_slot(const length_table &t, std::uint64_t hash) {
  // Apart from the bits that choose the class filter's word, so that words
  // that share that do not share this too.
  return static_cast<std::size_t>(((hash * length_slot_mul >> 32) * t.count) >> 32);
}

// The tables by a word's first two bytes have one entry for each pair.
constexpr std::size_t pair_count = std::size_t{1} << 16;
std::size_t prefix_of(std::uint64_t word) {
  return static_cast<std::size_t>(word & (pair_count - 1));
}

// The tables of end pairs. For each two bytes, in the table of short ends,
// bit n (2 <= n < 8) when a key of n bytes ends with them, bit 0 when a key
// of 8 bytes or more has them as its bytes 7 and 8, and bit 1 when one has
// them as its bytes 5 and 6; in the table of long
// ends, bit n - 8 (8 <= n < 23) when a key of n bytes ends with them, bit 15
// when a key of 23 bytes or more does. Looked up before a filter, they turn
// away most runs that start like a key but end like none, at the price of a
// load that stays in cache.
constexpr unsigned wide_word_bit = 0;
constexpr unsigned wide_middle_bit = 1;
constexpr std::size_t wide_middle = 4;                  // where the bytes 5 and 6 are
constexpr std::size_t longest_own_bit = word_size + 15; // and longer: bit 15
// The bits of a slot of lengths (and of long_ends) for 8 to 22 bytes, each its
// own, and the one that 23 bytes and more share.
constexpr unsigned own_length_bits = 0x7fffU;
constexpr unsigned longer_lengths_bit = 0x8000U;
static_assert(own_length_bits + 1 == longer_lengths_bit &&
              longer_lengths_bit == 1U << (longest_own_bit - word_size));
std::uint16_t long_end_bit(std::size_t n) {
  return static_cast<std::uint16_t>(1U << (std::min(n, longest_own_bit) - word_size));
}

std::size_t pair_at(const char *p) { return prefix_of(load_word(p, 2)); }
constexpr std::uint8_t class_bit(std::size_t key_class) {
  return static_cast<std::uint8_t>(1U << (key_class - 1));
}

// What the scan asks of the two bytes at each place, gathered from the two
// tables above into one byte, so that it reads one table per place: whether
// keys of class 8 start with them, have them as their bytes 7 and 8, or as
// their bytes 5 and 6, whether keys of a class below 8 start with them, and
// whether keys of 2 to 7 bytes end with them.
// Each role is one bit of the byte; the scan shifts each to bit 0 by its
// number.
enum role_bit : unsigned {
  starts_wide_bit,
  ends_wide_word_bit,
  wide_middle_role_bit,
  starts_short_bit,
  ends_short_bit,
  role_bits // how many there are
};
static_assert(role_bits <= 8, "the roles of a pair are one byte");
constexpr std::uint8_t role(role_bit b) { return static_cast<std::uint8_t>(1U << b); }
constexpr std::uint8_t starts_wide = role(starts_wide_bit);
constexpr std::uint8_t ends_wide_word = role(ends_wide_word_bit);
constexpr std::uint8_t wide_middle_role = role(wide_middle_role_bit);
constexpr std::uint8_t starts_short = role(starts_short_bit);
constexpr std::uint8_t ends_short = role(ends_short_bit);
// Where, from a place, the roles of a key of class 8 are read: its bytes 5
// and 6, and its bytes 7 and 8; and the farthest any role is read from, which
// an end of a short key (class 7: bytes 6 and 7) does not pass.
constexpr std::size_t wide_end_pair = word_size - 2;
constexpr std::size_t role_reach = std::max(wide_middle, wide_end_pair);
static_assert(word_size - 1 - 2 <= role_reach);
constexpr unsigned short_end_bits = 0xfc; // of short_ends: keys of 2 to 7 bytes

// The words of class 8 by their bytes 4 to 8: one bit per 5-byte window, by
// its hash, set when a word has it. Looked up for every start that has the
// three roles, it turns away about half of them on stores of BIDs (the
// windows of a serial number's end, the underscore and the call are far
// fewer than the keys), before their word's filter line is asked for.
constexpr unsigned window_bits = 20;
constexpr std::size_t window_words = (std::size_t{1} << window_bits) / 64;
std::uint64_t window_slot(std::uint64_t word) {
  return ((word >> 24) * hash_mul) >> (64 - window_bits);
}
bool has_window(const std::uint64_t *windows, std::uint64_t word) {
  std::uint64_t slot = window_slot(word);
  return (windows[slot / 64] >> (slot % 64) & 1) != 0;
}

struct key_filters {
  const key_table *keys = nullptr;
  // For each possible first two bytes, a bit for each class (bit c - 1 for
  // class c) that has a key starting with them.
  std::vector<std::uint8_t> classes_by_prefix;
  std::vector<std::uint8_t> short_ends; // see wide_word_bit
  std::vector<std::uint16_t> long_ends;
  std::vector<std::uint8_t> roles;                // see starts_wide
  std::vector<std::uint64_t> windows;             // see window_bits
  std::array<bit_filter, word_size + 1> by_class; // [c] for class c
  length_table lengths;                           // of the long keys, by word
  // The lengths of 23 bytes or more, which share a bit, ascending.
  std::vector<std::size_t> longer_lengths;
  std::size_t smallest_class = word_size;
  // Where, from its start, a key of a class from 2 to 7 that has keys ends:
  // class - 2, for each such class. Unless there are keys of one byte, which
  // end where they start, a start of a short key needs one of these places
  // to end some short key.
  std::array<std::size_t, word_size> short_end_at{};
  std::size_t short_end_places = 0;
  bool short_ends_known = false;
  std::size_t longest = 0; // the longest key's length
  bool any = false;
};

// What one thread's share of the keys holds, gathered before the filters are
// sized.
struct key_census {
  std::vector<std::uint8_t> classes_by_prefix = std::vector<std::uint8_t>(pair_count, 0);
  std::vector<std::uint8_t> short_ends = std::vector<std::uint8_t>(pair_count, 0);
  std::vector<std::uint16_t> long_ends = std::vector<std::uint16_t>(pair_count, 0);
  std::vector<std::uint64_t> windows = std::vector<std::uint64_t>(window_words, 0);
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::uint8_t> has_length; // [n]: a key of n bytes, n >= 8
};

void take_census(const key_table &keys, std::uint32_t from, std::uint32_t to, key_census &c) {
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
      c.short_ends[pair_at(key.data() + word_size - 2)] |= 1U << wide_word_bit;
      c.short_ends[pair_at(key.data() + wide_middle)] |= 1U << wide_middle_bit;
      std::uint64_t slot = window_slot(word);
      c.windows[slot / 64] |= std::uint64_t{1} << (slot % 64);
      if (c.has_length.size() <= key.size())
        c.has_length.resize(key.size() + 1, 0);
      c.has_length[key.size()] = 1;
    }
  }
}

void file_filters(key_filters &f, std::uint32_t from, std::uint32_t to) {
  // A locked OR waits for its line: a batch's lines are asked for first, so
  // that their loads overlap.
  constexpr std::size_t batch = 32;
  std::array<bit_filter *, batch> filter{};
  std::array<std::uint64_t, batch> hash{};
  std::array<std::uint16_t, batch> length_bit{}; // 0 for a short key
  for (std::uint32_t at = from; at < to;) {
    std::size_t n = 0;
    for (std::uint32_t end = std::min<std::uint32_t>(to, at + batch); at < end; ++at) {
      std::string_view key = key_at(*f.keys, at);
      if (key.empty())
        continue;
      std::size_t key_class = std::min(key.size(), word_size);
      filter[n] = &f.by_class[key_class];
      length_bit[n] = key_class == word_size ? long_end_bit(key.size()) : 0;
      hash[n++] = word_hash(key_word(key), key_class);
    }
    for (std::size_t k = 0; k < n; ++k) {
      sys::prefetch(filter_word(*filter[k], hash[k]));
      if (length_bit[k] != 0)
        sys::prefetch(&f.lengths.slots[length_slot(f.lengths, hash[k])]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      add_entry(*filter[k], hash[k]);
      if (length_bit[k] != 0)
        std::atomic_ref<std::uint16_t>(f.lengths.slots[length_slot(f.lengths, hash[k])])
            .fetch_or(length_bit[k], std::memory_order_relaxed);
    }
  }
}

void build(key_filters &f, const key_table &keys, std::size_t threads, sys::crew *helpers) {
  f.keys = &keys;
  auto count = static_cast<std::uint32_t>(distinct_count(keys));
  // The keys are taken in runs of this many, each thread gathering its
  // runs' census and filing their filter entries.
  constexpr std::uint32_t run = 16384;
  std::size_t runs = count / run + 1;
  auto run_keys = [&](std::size_t k, auto &&does) {
    does(static_cast<std::uint32_t>(k * run),
         std::min(count, static_cast<std::uint32_t>((k + 1) * run)));
  };
  std::vector<std::unique_ptr<key_census>> census(threads);
  sys::share_out(helpers, threads, runs, [&](std::size_t w, std::size_t k) {
    if (!census[w])
      census[w] = std::make_unique<key_census>();
    run_keys(
        k, [&](std::uint32_t from, std::uint32_t to) { take_census(keys, from, to, *census[w]); });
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
          ((classes & class_bit(word_size)) != 0 ? starts_wide : 0) |
          ((ends >> wide_word_bit & 1) != 0 ? ends_wide_word : 0) |
          ((ends >> wide_middle_bit & 1) != 0 ? wide_middle_role : 0) |
          ((classes & ~unsigned{class_bit(word_size)}) != 0 ? starts_short : 0) |
          ((ends & short_end_bits) != 0 ? ends_short : 0));
    }
  });
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::uint8_t> has_length;
  for (const std::unique_ptr<key_census> &taken : census) {
    const key_census &c = *taken;
    for (std::size_t k = 1; k <= word_size; ++k)
      per_class[k] += c.per_class[k];
    if (has_length.size() < c.has_length.size())
      has_length.resize(c.has_length.size(), 0);
    for (std::size_t n = 0; n < c.has_length.size(); ++n)
      has_length[n] |= c.has_length[n];
  }
  census.clear();
  for (std::size_t n = word_size; n < has_length.size(); ++n)
    if (has_length[n] != 0) {
      f.longest = std::max(f.longest, n);
      if (long_end_bit(n) == long_end_bit(longest_own_bit))
        f.longer_lengths.push_back(n);
    }
  for (std::size_t k = word_size; k >= 1; --k)
    if (per_class[k] > 0) {
      f.smallest_class = k;
      f.longest = std::max(f.longest, k);
      f.any = true;
      size_filter(f.by_class[k], per_class[k]);
    }
  f.short_ends_known = per_class[1] == 0;
  for (std::size_t k = 2; k < word_size; ++k)
    if (per_class[k] > 0)
      f.short_end_at[f.short_end_places++] = k - 2;
  if (per_class[word_size] > 0) {
    f.lengths.slots = zeroed_table<std::uint16_t>(per_class[word_size]);
    f.lengths.count = f.lengths.slots.size();
  }
  sys::share_out(helpers, threads, runs, [&](std::size_t /*worker*/, std::size_t k) {
    run_keys(k, [&](std::uint32_t from, std::uint32_t to) { file_filters(f, from, to); });
  });
}

struct candidate {
  std::size_t pos;
  const std::uint64_t *line; // its word's in the class filter, asked for
  std::uint64_t hash;
  std::uint32_t room;      // bytes to the end of its segment, at most 2^32 - 1
  std::uint32_t key_class; // 1 to 8
};

std::uint32_t room_of(std::size_t pos, std::size_t end) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(end - pos, UINT32_MAX));
}

// A run of text bytes that passed the filters, to be looked up whole in the
// index by its hash_key.
struct pending {
  std::size_t pos;
  std::size_t len;
  std::uint64_t hash;
  std::uint32_t tagged; // see first_tagged
};

// Candidates are gathered across segments until a batch is full, and each
// stage is done for the whole batch before the next starts. Every table line
// is asked for a stage before it is used, and the filters' stages do not
// branch on what their loads bring, so the loads of a batch overlap.
constexpr std::size_t batch_size = 2048;
// The scan takes the positions in blocks of this many, a bit of a word each,
// and sees whether a batch is full once a block; each position adds at most
// one candidate per class.
constexpr std::size_t scan_block = 64;
constexpr std::size_t batch_room = batch_size + scan_block * word_size;
static_assert(scan_block == 64, "a block's places are the bits of one 64-bit mask");
static_assert(batch_room <= std::size_t{1} << 16, "a candidate's place in a batch fits `passed`");
// The roles a block reads: from the start of each group of 8 places (the
// last at scan_block - word_size), a word of roles role_reach places on.
constexpr std::size_t role_window = scan_block - word_size + role_reach + word_size;
static_assert(role_window >= scan_block + role_reach, "the roles a block reads are all gathered");

struct candidate_batch {
  std::array<candidate, batch_room> cand;
  std::array<std::uint16_t, batch_room> passed; // by the class filter
  std::size_t held = 0;
  std::array<pending, batch_size> whole; // runs to look up in the index
  std::size_t whole_held = 0;
};

// Slices of the text are scanned at the same time; a flag is only ever set,
// so relaxed stores suffice.
void mark(std::vector<std::uint8_t> &found, std::size_t i) {
  std::atomic_ref<std::uint8_t>(found[i]).store(1, std::memory_order_relaxed);
}

// hash_key of the text's n bytes from pos. A run of 8 to 16 bytes, the most
// common, with 16 bytes of text from its start, is read as two words, the
// second masked, instead of its tail in pieces chosen by its length.
std::uint64_t hash_in_text(const hash_seed &seed, std::string_view text, std::size_t pos,
                           std::size_t n) {
  if (n < word_size || n > 2 * word_size || text.size() - pos < 2 * word_size)
    return hash_key(seed, text.substr(pos, n));
  const char *p = text.data() + pos;
  return hash_two_words(seed, n, load_word(p, word_size),
                        load_word(p + word_size, word_size) & low_bytes(n - word_size));
}

void look_up_whole(const key_filters &f, std::string_view text, candidate_batch &b,
                   std::vector<std::uint8_t> &found) {
  const key_table &t = *f.keys;
  std::size_t n = b.whole_held;
  // A lookup reads the run's first slot, the start of the key tagged there
  // and that key's bytes, each found from the one before. Each is asked for
  // for the whole batch before any is read, so that the loads of the batch
  // overlap, and has arrived by the time it is read.
  for (std::size_t k = 0; k < n; ++k) {
    pending &p = b.whole[k];
    p.hash = hash_in_text(t.seed, text, p.pos, p.len);
    if (const std::uint32_t *slot = first_slot(t, p.hash))
      sys::prefetch(slot);
  }
  for (std::size_t k = 0; k < n; ++k) {
    pending &p = b.whole[k];
    p.tagged = first_tagged(t, p.hash);
    if (p.tagged != none_tagged)
      sys::prefetch(&t.starts[p.tagged]);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (const pending &p = b.whole[k]; p.tagged != none_tagged)
      sys::prefetch(t.bytes.data() + t.starts[p.tagged]);
  for (std::size_t k = 0; k < n; ++k) {
    const pending &p = b.whole[k];
    if (p.tagged == none_tagged)
      continue;
    std::string_view run = text.substr(p.pos, p.len);
    // The tagged key is the run's, unless another has its tag by chance.
    std::int64_t i =
        key_at(t, p.tagged) == run ? std::int64_t{p.tagged} : find_stored_key(t, run, p.hash);
    if (i >= 0)
      mark(found, static_cast<std::size_t>(i));
  }
  b.whole_held = 0;
}

void add_whole(const key_filters &f, std::string_view text, candidate_batch &b, std::size_t pos,
               std::size_t len, std::vector<std::uint8_t> &found) {
  if (b.whole_held == b.whole.size())
    look_up_whole(f, text, b, found);
  b.whole[b.whole_held++] = {pos, len, 0, none_tagged};
}

void examine_batch(const key_filters &f, std::string_view text, candidate_batch &b,
                   std::vector<std::uint8_t> &found) {
  assert(b.held <= b.cand.size());
  // Those the class filter lets through.
  std::size_t passed = 0;
  for (std::size_t k = 0; k < b.held; ++k) {
    const candidate &cand = b.cand[k];
    b.passed[passed] = static_cast<std::uint16_t>(k);
    std::uint64_t bits = filter_bits(cand.hash);
    passed += (*cand.line & bits) == bits ? 1 : 0;
  }
  // Those of class 8 are tried at the lengths their word's slot of lengths
  // holds, where a key of that length could end.
  for (std::size_t k = 0; k < passed; ++k)
    if (const candidate &cand = b.cand[b.passed[k]]; cand.key_class == word_size)
      sys::prefetch(&f.lengths.slots[length_slot(f.lengths, cand.hash)]);
  for (std::size_t k = 0; k < passed; ++k) {
    const candidate &cand = b.cand[b.passed[k]];
    if (cand.key_class < word_size) {
      add_whole(f, text, b, cand.pos, cand.key_class, found);
      continue;
    }
    std::size_t room = cand.room;
    auto try_length = [&](std::size_t n) {
      if (n <= room &&
          (f.long_ends[pair_at(text.data() + cand.pos + n - 2)] & long_end_bit(n)) != 0)
        add_whole(f, text, b, cand.pos, n, found);
    };
    unsigned lengths = f.lengths.slots[length_slot(f.lengths, cand.hash)];
    for (unsigned own = lengths & own_length_bits; own != 0; own &= own - 1)
      try_length(word_size + static_cast<std::size_t>(std::countr_zero(own)));
    if ((lengths & longer_lengths_bit) != 0)
      for (std::size_t n : f.longer_lengths)
        try_length(n);
  }
  look_up_whole(f, text, b, found);
  b.held = 0;
}

// Gathers the candidates of the segment [begin, end) that start before
// `limit`: at each position, the word for each class that fits and has keys
// starting with the position's first two bytes.
void scan(const key_filters &f, std::string_view text, std::size_t begin, std::size_t end,
          std::size_t limit, candidate_batch &b, std::vector<std::uint8_t> &found) {
  // Held in locals: the compiler cannot tell that the stores to the batch
  // leave the tables and the count alone, and would load them again for
  // every candidate.
  const char *bytes = text.data();
  const std::uint8_t *classes_by_prefix = f.classes_by_prefix.data();
  const std::uint8_t *short_ends = f.short_ends.data();
  std::size_t held = b.held;
  // The classes below 8 of `classes` (those that have keys starting with the
  // first two bytes of `here`, the word at i cut to the segment, which has
  // `room` bytes from i).
  auto try_classes = [&](std::size_t i, std::uint64_t here, std::size_t room, unsigned classes) {
    for (; classes != 0; classes &= classes - 1) {
      std::size_t key_class = static_cast<std::size_t>(std::countr_zero(classes)) + 1;
      if (key_class > room)
        break;
      // The two bytes where a key of this class ends.
      if (key_class > 1 &&
          (short_ends[prefix_of(here >> (8 * (key_class - 2)))] >> key_class & 1) == 0)
        continue;
      std::uint64_t word = here & low_bytes(key_class);
      std::uint64_t hash = word_hash(word, key_class);
      const std::uint64_t *line = filter_word(f.by_class[key_class], hash);
      sys::prefetch(line);
      b.cand[held++] = {i, line, hash, room_of(i, end), static_cast<std::uint32_t>(key_class)};
    }
  };
  auto examine_when_full = [&] {
    // A block adds at most one candidate per class at each of its places.
    assert(held <= batch_room);
    if (held >= batch_size) {
      b.held = held;
      examine_batch(f, text, b, found);
      held = b.held;
    }
  };
  std::size_t stop = std::min(limit, end + 1 - std::min(end + 1, f.smallest_class));
  // Where a whole word fits in the segment, it is read as it stands.
  std::size_t whole = std::min(stop, end + 1 - std::min(end + 1, word_size));
  std::size_t i = begin;
  // Most keys are of class 8, and most candidates: that class is tried first,
  // with its filter and salt at hand, and the other classes only where the
  // first two bytes start keys of theirs.
  constexpr unsigned wide = class_bit(word_size);
  const std::uint64_t *wide_words = f.by_class[word_size].words.data();
  std::uint64_t wide_count = f.by_class[word_size].count;
  const std::uint8_t *roles = f.roles.data();
  const std::uint64_t *windows = f.windows.data();
  // The roles of the pairs at a block's positions and the six after them,
  // read eight at a time; what lies past those is masked off.
  std::array<std::uint8_t, role_window> role_at{};
  constexpr std::uint64_t low_of_bytes = 0x0101010101010101ULL;
  // Bit k of the result is bit 0 of byte k of `bytes`, the others being 0.
  auto gather = [](std::uint64_t bytes_low) { return (bytes_low * 0x0102040810204080ULL) >> 56; };
  while (i < whole) {
    std::size_t n = std::min(whole - i, scan_block);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < n + role_reach; ++j)
      role_at[j] = roles[pair_at(bytes + i + j)];
    std::uint64_t wide_starts = 0;
    std::uint64_t short_starts = 0;
    for (std::size_t g = 0; g < n; g += 8) {
      std::uint64_t here = load_word(reinterpret_cast<const char *>(role_at.data() + g), 8);
      std::uint64_t middle =
          load_word(reinterpret_cast<const char *>(role_at.data() + g + wide_middle), 8);
      std::uint64_t end_pair =
          load_word(reinterpret_cast<const char *>(role_at.data() + g + wide_end_pair), 8);
      wide_starts |= gather(here >> starts_wide_bit & middle >> wide_middle_role_bit &
                            end_pair >> ends_wide_word_bit & low_of_bytes)
                     << g;
      std::uint64_t shorts = here >> starts_short_bit;
      if (f.short_ends_known) {
        std::uint64_t ends = 0;
        for (std::size_t k = 0; k < f.short_end_places; ++k)
          ends |=
              load_word(reinterpret_cast<const char *>(role_at.data() + g + f.short_end_at[k]), 8);
        shorts &= ends >> ends_short_bit;
      }
      short_starts |= gather(shorts & low_of_bytes) << g;
    }
    if (n < scan_block) {
      wide_starts &= (std::uint64_t{1} << n) - 1;
      short_starts &= (std::uint64_t{1} << n) - 1;
    }
    // About half the starts have a word's window, at random: which do is
    // gathered as bits first, so that their lookups in the table of windows
    // do not wait for each other.
    std::uint64_t windowed = 0;
    for (std::uint64_t left = wide_starts; left != 0; left &= left - 1) {
      auto k = static_cast<unsigned>(std::countr_zero(left));
      windowed |= std::uint64_t{has_window(windows, load_word(bytes + i + k, word_size))} << k;
    }
    for (; windowed != 0; windowed &= windowed - 1) {
      std::size_t at = i + static_cast<std::size_t>(std::countr_zero(windowed));
      std::uint64_t hash = word_hash(load_word(bytes + at, word_size), word_size);
      const std::uint64_t *line = wide_words + filter_slot(hash, wide_count);
      sys::prefetch(line);
      b.cand[held++] = {at, line, hash, room_of(at, end), word_size};
    }
    for (; short_starts != 0; short_starts &= short_starts - 1) {
      std::size_t at = i + static_cast<std::size_t>(std::countr_zero(short_starts));
      std::uint64_t here = load_word(bytes + at, word_size);
      try_classes(at, here, word_size, classes_by_prefix[prefix_of(here)] & ~wide);
    }
    i += n;
    examine_when_full();
  }
  for (; i < stop; ++i) {
    std::size_t room = end - i;
    std::uint64_t here = load_word(bytes + i, room); // the bytes past the segment read as 0
    try_classes(i, here, room, classes_by_prefix[prefix_of(here)] & ~wide); // no word fits
    examine_when_full();
  }
  b.held = held;
}

// Where a slice of the text begins, which may be inside a line.
struct slice_start {
  std::size_t at;
  bool hidden; // by a NUL earlier in its line
};

// Cuts the text into slices, several per thread so that a thread that runs
// late leaves its share to the others. A slice begins at the start of a line
// where one is near; inside a long line otherwise. Each cut looks at no more
// than the bytes around it, so that even one long line is cut in linear time.
std::vector<slice_start> plan_slices(std::string_view text, std::size_t threads) {
  constexpr std::size_t slices_per_thread = 8;
  std::vector<slice_start> starts{{0, false}};
  if (threads <= 1)
    return starts;
  std::size_t size = std::max<std::size_t>(1, text.size() / (threads * slices_per_thread));
  for (std::size_t at = size; at < text.size(); at += size) {
    slice_start last = starts.back();
    if (at <= last.at)
      continue;
    if (std::size_t lf = text.substr(at, size).find('\n'); lf != std::string_view::npos) {
      if (at + lf + 1 < text.size())
        starts.push_back({at + lf + 1, false});
      continue;
    }
    // Inside a line: hidden if a NUL stands between the line's start and the cut.
    std::string_view before = text.substr(last.at, at - last.at);
    std::size_t lf = before.rfind('\n');
    bool hidden = lf == std::string_view::npos
                      ? last.hidden || before.find('\0') != std::string_view::npos
                      : before.find('\0', lf + 1) != std::string_view::npos;
    starts.push_back({at, hidden});
  }
  return starts;
}

// Scans the key starts in the slice [from.at, to) of the text. The segments
// are those of the whole text, cut to the slice; a key that starts in it may
// reach past its end by up to the longest key's length, no further.
void scan_slice(const key_filters &f, std::string_view text, slice_start from, std::size_t to,
                candidate_batch &batch, std::vector<std::uint8_t> &found) {
  std::size_t reach_end = std::min(text.size(), to + f.longest);
  std::size_t at = from.at;
  if (from.hidden) {
    std::size_t lf = text.substr(at, to - at).find('\n');
    at = lf == std::string_view::npos ? to : at + lf + 1;
  }
  // The first NUL at or after `at` (reach_end for none), looked for again
  // only once passed: most lists have none, and their lines are short.
  auto nul_from = [&](std::size_t from) {
    std::size_t nul = text.substr(from, reach_end - from).find('\0');
    return nul == std::string_view::npos ? reach_end : from + nul;
  };
  std::size_t nul = nul_from(at);
  while (at < to) {
    std::size_t lf = text.substr(at, reach_end - at).find('\n');
    std::size_t line_end = lf == std::string_view::npos ? reach_end : at + lf + 1;
    if (nul < at)
      nul = nul_from(at);
    scan(f, text, at, std::min(line_end, nul), to, batch, found);
    at = line_end;
  }
  examine_batch(f, text, batch, found);
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    std::size_t threads, sys::crew *helpers) {
  std::vector<std::uint8_t> found(distinct_count(keys), 0);
  if (found.empty() || text.empty())
    return found;
  constexpr std::size_t most_threads = 64; // as the walk has at most
  threads = std::clamp<std::size_t>(threads, 1, most_threads);
  key_filters f;
  build(f, keys, threads, helpers);
  if (f.any) {
    std::vector<slice_start> from = plan_slices(text, threads);
    std::vector<std::unique_ptr<candidate_batch>> batches(threads);
    sys::share_out(helpers, threads, from.size(), [&](std::size_t worker, std::size_t slice) {
      if (!batches[worker])
        batches[worker] = std::make_unique<candidate_batch>();
      std::size_t to = slice + 1 < from.size() ? from[slice + 1].at : text.size();
      scan_slice(f, text, from[slice], to, *batches[worker], found);
    });
  }
  // An empty key occurs in every non-empty text.
  if (std::int64_t empty = find_stored_key(keys, {}, hash_key(keys.seed, {})); empty >= 0)
    found[static_cast<std::size_t>(empty)] = 1;
  return found;
}

namespace {

// A list of a megabyte or less is not worth a thread; beyond that, every CPU
// the process may use shares the work.
std::size_t lookup_threads(std::string_view text) {
  constexpr std::size_t bytes_per_thread = std::size_t{1} << 20;
  return std::min(sys::usable_cpus(), 1 + text.size() / bytes_per_thread);
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    sys::crew *helpers) {
  return find_keys(text, keys, lookup_threads(text), helpers);
}

namespace {

std::vector<std::uint8_t> by_given_key(const key_table &t, const std::vector<std::uint8_t> &found) {
  std::vector<std::uint8_t> each(t.order.size());
  for (std::size_t i = 0; i < each.size(); ++i)
    each[i] = found[t.order[i]];
  return each;
}

key_table table_of(std::span<const std::string_view> keys, std::size_t threads) {
  key_table t;
  if (threads <= 1) {
    add_keys(t, keys);
    return t;
  }
  // In parts by hash, as a walk by several threads leaves its table, so that
  // a lookup shared by threads meets the index a large run has.
  auto bits = static_cast<unsigned>(std::bit_width(threads - 1));
  std::vector<key_table> parts(std::size_t{1} << bits);
  fresh_vector<std::uint32_t> order(keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) {
    std::uint64_t hash = hash_key(t.seed, keys[r]);
    std::size_t p = part_of(hash, bits);
    order[r] = part_code(file_in_part(parts[p], keys[r], hash), p, bits);
  }
  join_parts(t, parts, bits, std::move(order), {}, threads);
  return t;
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys) {
  key_table t = table_of(keys, 1);
  return by_given_key(t, find_keys(text, t));
}

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys,
                                    std::size_t threads) {
  key_table t = table_of(keys, threads);
  return by_given_key(t, find_keys(text, t, threads));
}

} // namespace bidclean
