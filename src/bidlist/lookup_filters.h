// The filters of the lookup (see bidlist/lookup.h), built by
// build_filters, and the tables and numbers that the building and the scan
// must agree on.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_hash.h"
#include "keys/key_table.h"
#include "platform/share_out.h"

namespace bidclean::key_lookup {

constexpr std::size_t word_size = 8;

inline std::uint64_t low_bytes(std::size_t n) {
  return n >= word_size ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

inline std::uint64_t key_word(std::string_view key) {
  return load_word(key.data(), std::min(key.size(), word_size));
}

// Odd 64-bit multipliers of well-mixed bits, one per use, so that what one
// table's slot is chosen by does not choose another's: the filter bits
// within a word, the slot of lengths and the group of words.
constexpr std::uint64_t filter_bits_mul = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t length_slot_mul = 0xd6e8feb86659fd93ULL;
constexpr std::uint64_t whole_key_mul = 0x94d049bb133111ebULL;
constexpr std::uint64_t word_group_mul = 0xc2b2ae3d27d4eb4fULL;

// The filter of unfound long keys is chosen by the key's hash_key
// multiplied again, so that its bits are not those that choose the key's
// slot in the key table.
inline std::uint64_t whole_key_hash(std::uint64_t key_hash) { return key_hash * whole_key_mul; }

// The long keys' words are hashed by multiplying by an odd number drawn from
// the key table's seed (filter_mul, window_mul): the top bits of such a
// product choose a slot, and two words share them no more often than at
// random, whichever words a sender picks, for they cannot know the number.
inline std::uint64_t seeded_mul(const hash_seed &seed, std::size_t use) {
  return spread_bits(seed.beyond + (use + 1) * hash_mul) | 1;
}
inline std::uint64_t word_hash(std::uint64_t word, std::uint64_t mul) { return word * mul; }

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

inline std::uint64_t filter_bits(std::uint64_t hash) {
  std::uint64_t m = hash * filter_bits_mul;
  return (std::uint64_t{1} << (m >> (64 - bit_place_bits))) |
         (std::uint64_t{1} << (m >> (64 - 2 * bit_place_bits) & bit_place_mask));
}

// The filter word of a hash among `count` words: its top half, multiplied and
// shifted, so that any number of words will do.
inline std::size_t filter_slot(std::uint64_t hash, std::uint64_t count) {
  return static_cast<std::size_t>(((hash >> 32) * count) >> 32);
}

inline std::size_t filter_slot(const bit_filter &filter, std::uint64_t hash) {
  return filter_slot(hash, filter.count);
}

inline const std::uint64_t *filter_word(const bit_filter &filter, std::uint64_t hash) {
  return &filter.words[filter_slot(filter, hash)];
}

// The lengths of the long keys, by their word: for each slot, the bits
// (long_end_bit) of the lengths of the keys whose word falls in it. One slot
// per long key: of the keys a word of a long key shares its slot with, about
// one, few end at a place where a key of that length could.
struct length_table {
  fresh_vector<std::uint16_t> slots;
  std::uint64_t count = 0;
};

inline std::size_t length_slot(const length_table &t, std::uint64_t hash) {
  // Apart from the bits that choose the class filter's word, so that words
  // that share that do not share this too.
  return static_cast<std::size_t>(((hash * length_slot_mul >> 32) * t.count) >> 32);
}

// The tables by a word's first two bytes have one entry for each pair.
constexpr std::size_t pair_count = std::size_t{1} << 16;
inline std::size_t prefix_of(std::uint64_t word) {
  return static_cast<std::size_t>(word & (pair_count - 1));
}

// The tables of end pairs. For each two bytes, in the table of short ends,
// bit n (2 <= n < 8) when a key of n bytes ends with them, bit 0 when a long
// key (8 bytes or more) has them as its bytes 7 and 8, and bit 1 when one has
// them as its bytes 5 and 6; in the table of long
// ends, bit n - 8 (8 <= n < 23) when a key of n bytes ends with them, bit 15
// when a key of 23 bytes or more does. Looked up before a filter, they turn
// away most spans that start like a key but end like none, at the price of a
// load that stays in cache.
constexpr unsigned long_word_end_bit = 0;
constexpr unsigned long_middle_bit = 1;
constexpr std::size_t long_middle = 4;                  // where the bytes 5 and 6 are
constexpr std::size_t longest_own_bit = word_size + 15; // and longer: bit 15
// The bits of a slot of lengths (and of long_ends) for 8 to 22 bytes, each its
// own, and the one that 23 bytes and more share.
constexpr unsigned own_length_bits = 0x7fffU;
constexpr unsigned longer_lengths_bit = 0x8000U;
static_assert(own_length_bits + 1 == longer_lengths_bit &&
              longer_lengths_bit == 1U << (longest_own_bit - word_size));
inline std::uint16_t long_end_bit(std::size_t n) {
  return static_cast<std::uint16_t>(1U << (std::min(n, longest_own_bit) - word_size));
}
// The place of that bit, 0 to 15: the lengths that share one are counted
// together.
constexpr std::size_t length_bits = 16;
inline std::size_t length_bit_place(std::size_t n) {
  return std::min(n, longest_own_bit) - word_size;
}

inline std::size_t pair_at(const char *p) { return prefix_of(load_word(p, 2)); }
constexpr std::uint8_t class_bit(std::size_t key_class) {
  return static_cast<std::uint8_t>(1U << (key_class - 1));
}

// What the scan asks of the two bytes at each place, gathered from the two
// tables above into one byte, so that it reads one table per place: whether
// long keys start with them, have them as their bytes 7 and 8, or as their
// bytes 5 and 6, whether shorter keys start with them, and whether keys of 2
// to 7 bytes end with them.
// Each role is one bit of the byte; the scan shifts each to bit 0 by its
// number.
enum role_bit : unsigned {
  starts_long_bit,
  ends_long_word_bit,
  long_middle_role_bit,
  starts_short_bit,
  ends_short_bit,
  role_bits // how many there are
};
static_assert(role_bits <= 8, "the roles of a pair are one byte");
constexpr std::uint8_t role(role_bit b) { return static_cast<std::uint8_t>(1U << b); }
constexpr std::uint8_t starts_long = role(starts_long_bit);
constexpr std::uint8_t ends_long_word = role(ends_long_word_bit);
constexpr std::uint8_t long_middle_role = role(long_middle_role_bit);
constexpr std::uint8_t starts_short = role(starts_short_bit);
constexpr std::uint8_t ends_short = role(ends_short_bit);
// Where, from a place, the roles of a long key are read: its bytes 5
// and 6, and its bytes 7 and 8; and the farthest any role is read from, which
// an end of a short key (class 7: bytes 6 and 7) does not pass.
constexpr std::size_t long_word_end_pair = word_size - 2;
constexpr std::size_t role_reach = std::max(long_middle, long_word_end_pair);
static_assert(word_size - 1 - 2 <= role_reach);
constexpr unsigned short_end_bits = 0xfc; // of short_ends: keys of 2 to 7 bytes

// The long keys' words by their bytes 4 to 8: one bit per 5-byte window, by
// its hash, set when a word has it. Looked up for every start that has the
// three roles, it turns away about half of them on stores of BIDs (the
// windows of a serial number's end, the underscore and the call are far
// fewer than the keys), before their word's filter line is asked for.
constexpr unsigned window_bits = 20;
constexpr std::size_t window_words = (std::size_t{1} << window_bits) / 64;
inline std::uint64_t window_slot(std::uint64_t word, std::uint64_t mul) {
  return ((word >> 24) * mul) >> (64 - window_bits);
}
inline bool has_window(const std::uint64_t *windows, std::uint64_t mul, std::uint64_t word) {
  std::uint64_t slot = window_slot(word, mul);
  return (windows[slot / 64] >> (slot % 64) & 1) != 0;
}

// The keys of 1 to 7 bytes, whole, in a set of their own: each is one
// number, its bytes and its length, and the scan looks every short span that
// passes the tables by pairs up in the set itself and sets the found flag
// there, with no class filter and no lookup in the key table. A short key
// that a list holds at every place costs one probe of this set at each, not
// a lookup of its bytes; the set's flags are taken to the keys' flags once
// the scan is done (take_short_found).
//
// A slot is 0 when empty, else the entry: the key's bytes (bits 0 to 55),
// its length (bits 56 to 58) and the found flag (bit 63). Open addressing
// with linear probing, the first slot chosen by hash_key of the key by the
// key table's seed, so that keys a sender chooses spread like any; at least
// one slot in three is empty, so a probe ends after a few slots.
//
// Once every key of a class is found, the scan asks no more of it
// (done_classes): a list that holds every short key everywhere costs a
// probe at each place only until each has been met once.
struct short_key_set {
  // Set by the scan's threads, relaxed: a flag is only ever set.
  mutable fresh_vector<std::uint64_t> slots;
  std::uint64_t mask = 0;                               // slots - 1, the count a power of two
  std::array<std::uint64_t, word_size> keys_of_class{}; // [n], the keys of n bytes
  std::uint8_t classes = 0;                             // class_bit(n) for each n that has keys
  // Counted by the thread that sets a key's flag, so each key once.
  mutable std::array<std::uint64_t, word_size> found_of_class{};
  mutable std::uint8_t done_classes = 0; // class_bit(n) once all keys of n bytes are found
};
constexpr unsigned short_length_shift = 8 * (word_size - 1);
constexpr std::uint64_t short_found_flag = std::uint64_t{1} << 63;
static_assert(word_size - 1 < 8 && short_length_shift + 3 < 63,
              "a short key's bytes, its length and the flag fit one number apart");

inline std::uint64_t short_entry(std::uint64_t word, std::size_t n) {
  assert(n >= 1 && n < word_size && (word & ~low_bytes(n)) == 0);
  return word | std::uint64_t{n} << short_length_shift;
}

// hash_key of a key of n bytes, 1 to 7, given as its word.
inline std::uint64_t short_hash(const hash_seed &seed, std::size_t n, std::uint64_t word) {
  return finish_hash(length_term(seed, n) + hash_sum{word} * word_factor(seed, 0));
}

// The slot holding `entry` (its found flag clear), or null when the set does
// not hold it.
inline std::uint64_t *short_slot(const short_key_set &set, std::uint64_t entry,
                                 std::uint64_t hash) {
  for (std::uint64_t at = hash & set.mask;; at = (at + 1) & set.mask) {
    std::uint64_t *slot = &set.slots[at];
    std::uint64_t held = std::atomic_ref<std::uint64_t>(*slot).load(std::memory_order_relaxed);
    if ((held & ~short_found_flag) == entry)
      return slot;
    if (held == 0)
      return nullptr;
  }
}

// Sets the found flag of the short key `entry`, when the set holds it, and
// counts the key found. A flag already set is left unwritten, so that
// threads that meet the same key do not take its line from each other; the
// locked steps are taken once per key, or twice when two threads meet it
// at once.
inline void mark_short(const short_key_set &set, std::uint64_t entry, std::uint64_t hash) {
  if (set.slots.empty())
    return;
  std::uint64_t *slot = short_slot(set, entry, hash);
  if (slot == nullptr)
    return;
  std::atomic_ref<std::uint64_t> held(*slot);
  if ((held.load(std::memory_order_relaxed) & short_found_flag) != 0 ||
      (held.fetch_or(short_found_flag, std::memory_order_relaxed) & short_found_flag) != 0)
    return;
  std::size_t n = static_cast<std::size_t>(entry >> short_length_shift);
  if (std::atomic_ref<std::uint64_t>(set.found_of_class[n])
              .fetch_add(1, std::memory_order_relaxed) +
          1 ==
      set.keys_of_class[n])
    std::atomic_ref<std::uint8_t>(set.done_classes)
        .fetch_or(class_bit(n), std::memory_order_relaxed);
}

// The long keys not found yet, whole, as a counting filter: two counters of
// 4 bits in one 64-bit word per key, by whole_key_hash, counting the keys
// there not yet found. A key's counters are counted down once, by the
// thread that sets its found flag; a counter that reached its top stays
// there, never counted down. So an unfound key's counters are never 0, and a
// span with a 0 among its counters is no unfound key: nothing to look up.
// At 24 bits per key about one span in thirteen that is no key passes at
// first; as keys are found their counters reach 0, and the spans of found
// keys, which a list may hold again and again, are turned away too.
//
// Each bit of a slot of lengths (length_bit_place) has counters of its own,
// as many as its keys need, in one table: a span is tested among the keys
// of its own length only. A flood of BIDs of few letters holds the keys of
// 8 to 11 bytes at nearly every place, and most of its spans are of those
// lengths; but such keys are few, for there are few strings of so few
// letters, and so their counters stay in cache.
struct count_filter {
  // Counted down by the scan's threads while others read it.
  mutable fresh_vector<std::uint64_t> words;
  // Where each length's counters start among the words, and how many words
  // it has (0 when it has no key).
  std::array<std::uint64_t, length_bits> first{};
  std::array<std::uint64_t, length_bits> count{};
};
constexpr unsigned counter_bits = 4;
constexpr std::uint64_t counter_top = (std::uint64_t{1} << counter_bits) - 1;
constexpr unsigned counters_per_word = 64 / counter_bits;
constexpr std::size_t count_filter_bits_per_key = 24;
static_assert(counters_per_word == 16, "a counter's place is 4 bits of the hash");

// The counters of a hash, one bit each, at the low bit of each counter's
// nibble: two different places, chosen by the top of the hash multiplied
// again.
inline std::uint64_t counter_ones(std::uint64_t hash) {
  std::uint64_t m = hash * filter_bits_mul;
  auto first = static_cast<unsigned>(m >> 60);
  auto second = static_cast<unsigned>(m >> 56 & 15);
  if (second == first)
    second = (first + 1) % counters_per_word;
  return std::uint64_t{1} << (counter_bits * first) | std::uint64_t{1} << (counter_bits * second);
}

// The counters' word of a long key of n bytes (or a span of n bytes) whose
// whole_key_hash is `hash`; n must be the length of some long key.
inline std::uint64_t *counter_word(const count_filter &filter, std::uint64_t hash, std::size_t n) {
  std::size_t place = length_bit_place(n);
  assert(filter.count[place] > 0 && "only the lengths of keys are tested");
  return &filter.words[filter.first[place] + filter_slot(hash, filter.count[place])];
}

// Whether every counter of the hash is above 0: the span may be an unfound key.
inline bool may_be_unfound(std::uint64_t word, std::uint64_t ones) {
  // Each counter's bits gathered onto its low bit.
  std::uint64_t any = word | word >> 1 | word >> 2 | word >> 3;
  return (any & ones) == ones;
}

// The counters' word `held` with a key added (step +1) or taken away (step
// -1), every counter at its top left where it is.
inline std::uint64_t counted(std::uint64_t held, std::uint64_t ones, int step) {
  std::uint64_t next = held;
  for (std::uint64_t left = ones; left != 0; left &= left - 1) {
    auto at = static_cast<unsigned>(std::countr_zero(left));
    std::uint64_t counter = held >> at & counter_top;
    if (counter == counter_top)
      continue;
    assert((step > 0 || counter > 0) && "a key is taken away once, after it was added");
    next = step > 0 ? next + (std::uint64_t{1} << at) : next - (std::uint64_t{1} << at);
  }
  return next;
}

// Adds (step +1) or takes away (step -1) a key from its counters, which
// other threads count at the same time.
inline void count_key(const count_filter &filter, std::uint64_t hash, std::size_t n, int step) {
  std::uint64_t ones = counter_ones(hash);
  std::atomic_ref<std::uint64_t> word(*counter_word(filter, hash, n));
  std::uint64_t held = word.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = counted(held, ones, step);
  } while (next != held && !word.compare_exchange_weak(held, next, std::memory_order_relaxed));
}

// Bytes up to the space, the separators of a list's BIDs, seldom stand in a
// key. While no long key holds one past its word, the first one after a
// long key's word ends every span tried there: found as the lowest byte of
// the next word below separator_end, by a carry-free test that flags it
// exactly (higher flags may be wrong, and are not used).
constexpr std::uint64_t separator_end = 0x21; // the first byte above the space
constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_tops = 0x8080808080808080ULL;
static_assert(separator_end <= 0x80, "the test flags bytes below at most 0x80");
// The place of the first separator among the eight bytes, or `none` when
// there is none.
inline std::size_t first_separator(std::uint64_t bytes, std::size_t none) {
  std::uint64_t below = (bytes - separator_end * byte_ones) & ~bytes & byte_tops;
  return below == 0 ? none : static_cast<std::size_t>(std::countr_zero(below)) / 8;
}

// When one thread scans, the long keys' words fall in this many groups, by
// their hash: a list that holds keys of some lengths at nearly every place,
// as a flood of BIDs of few letters does, costs a span at each place and
// length only until the keys of that length in the place's group are all
// met. Enough groups that a few keys never met keep a length in few of
// them, few enough that their counts (256 KiB) stay in cache. Threads that
// scan side by side share one group: the counts of many would be lines that
// they take from each other at every key found, and the counts of one are
// counted down once a batch.
constexpr unsigned word_group_bits = 12;
constexpr std::size_t word_groups = std::size_t{1} << word_group_bits;

struct key_filters {
  const key_table *keys = nullptr;
  // For each possible first two bytes, a bit for each class (bit c - 1 for
  // class c) that has a key starting with them.
  std::vector<std::uint8_t> classes_by_prefix;
  std::vector<std::uint8_t> short_ends; // see long_word_end_bit
  std::vector<std::uint16_t> long_ends;
  std::vector<std::uint8_t> roles;    // see starts_long
  std::vector<std::uint64_t> windows; // see window_bits
  bit_filter long_words;              // the long keys' words
  count_filter unfound_long;          // the long keys not yet found, whole
  std::uint64_t filter_mul = 1;       // of long_words and lengths, seeded
  std::uint64_t window_mul = 1;       // of windows, seeded
  short_key_set short_keys;           // the keys of 1 to 7 bytes
  length_table lengths;               // of the long keys, by word
  // The lengths of 23 bytes or more, which share a bit, ascending.
  std::vector<std::size_t> longer_lengths;
  // For each group of words (see word_group) and each bit of a slot of
  // lengths (by length_bit_place), the long keys not yet found; once there
  // are none, no span of those lengths whose word is in the group can tell
  // anything new, and the bit is in the group's done_by_group, which the
  // scan takes out of every slot it reads there. Counted down by the
  // thread whose exchange finds a key first.
  mutable fresh_vector<std::uint32_t> unfound_by_group;
  mutable fresh_vector<std::uint16_t> done_by_group;
  std::uint64_t group_mask = 0; // word_groups - 1 when one thread scans, else 0: one group
  bool one_thread = false;      // the filters are built and the text scanned by one thread
  std::size_t smallest_class = word_size;
  // Where, from its start, a key of a class from 2 to 7 that has keys ends:
  // class - 2, for each such class. Unless there are keys of one byte, which
  // end where they start, a start of a short key needs one of these places
  // to end some short key.
  std::array<std::size_t, word_size> short_end_at{};
  std::size_t short_end_places = 0;
  bool short_ends_known = false;
  std::size_t longest = 0; // the longest key's length
  // Some long key holds a separator past its word (see first_separator).
  bool separators_in_long_tails = false;
  bool any = false;
};

// The group of a long key's word, by the word's hash: 0 when threads scan
// side by side.
inline std::size_t word_group(const key_filters &f, std::uint64_t word_hash) {
  return static_cast<std::size_t>((word_hash * word_group_mul) >> (64 - word_group_bits)) &
         f.group_mask;
}

// The count of the long keys not yet found whose word is in `group` and
// whose length is n.
inline std::uint32_t &unfound_in_group(const key_filters &f, std::size_t group, std::size_t n) {
  return f.unfound_by_group[group * length_bits + length_bit_place(n)];
}

// Builds the filters of the keys of `keys`, which must outlive them, shared by
// this many threads.
void build_filters(key_filters &f, const key_table &keys, std::size_t threads, sys::crew *helpers);

// Sets found[i] for each short key i whose flag the scan set in the short
// set, shared by this many threads.
void take_short_found(const key_filters &f, std::vector<std::uint8_t> &found, std::size_t threads,
                      sys::crew *helpers);

} // namespace bidclean::key_lookup
