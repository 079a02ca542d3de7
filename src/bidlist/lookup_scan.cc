#include "bidlist/lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <memory>

#include "bidlist/lookup_filters.h"
#include "keys/key_hash.h"
#include "platform/prefetch.h"
#include "platform/share_out.h"
#include "platform/thread_policy.h"

namespace bidclean {

namespace {

using namespace key_lookup;

// A place where a long key may start.
struct candidate {
  std::size_t pos;
  const std::uint64_t *line; // its word's in the filter of long words, asked for
  std::uint64_t hash;
  std::uint32_t room; // bytes to the end of its segment, at most 2^32 - 1
};

std::uint32_t room_of(std::size_t pos, std::size_t end) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(end - pos, UINT32_MAX));
}

// A span of text bytes that passed the filters, to be looked up whole in the
// index by its hash_key.
struct pending {
  std::size_t pos;
  std::size_t len;
  std::uint64_t hash;
  std::uint32_t tagged; // see first_tagged
  std::uint32_t group;  // of its word (word_group)
};

// Candidates are gathered across segments until a batch is full, and each
// stage is done for the whole batch before the next starts. Every table line
// is asked for a stage before it is used, and the filters' stages do not
// branch on what their loads bring, so the loads of a batch overlap.
constexpr std::size_t batch_size = 2048;
// The scan takes the positions in blocks of this many, a bit of a word each,
// and sees whether a batch is full once a block; each position adds at most
// one candidate.
constexpr std::size_t scan_block = 64;
constexpr std::size_t batch_room = batch_size + scan_block;
// The lengths a candidate may be tried at with a bit of their own, 8 to 22.
constexpr std::size_t own_lengths = longest_own_bit - word_size;
static_assert(own_lengths == 15 && own_lengths < batch_size);
static_assert(scan_block == 64, "a block's places are the bits of one 64-bit mask");
static_assert(batch_room <= std::size_t{1} << 16, "a candidate's place in a batch fits `passed`");
// The roles a block reads: from every eighth place (0, 8, ..., the last at
// scan_block - word_size), a word of roles role_reach places on.
constexpr std::size_t roles_per_block = scan_block - word_size + role_reach + word_size;
static_assert(roles_per_block >= scan_block + role_reach,
              "the roles a block reads are all gathered");

struct candidate_batch {
  std::array<candidate, batch_room> cand;
  std::array<std::uint16_t, batch_room> passed; // by the filter of long words
  std::size_t held = 0;
  std::array<pending, batch_size> whole; // spans to look up in the index
  std::size_t whole_held = 0;
  // When threads scan side by side: the long keys found first, by
  // length_bit_place, not yet counted down from their group's counts.
  std::array<std::uint32_t, length_bits> first_finds{};
};

// A long key's flag while the scan runs: found once, or found again and
// taken from the counters of unfound keys; every flag found is 1 once the
// scan is done.
constexpr std::uint8_t found_once = 1;
constexpr std::uint8_t found_counted = 2;

// Slices of the text are scanned at the same time; a flag only ever grows,
// so relaxed steps suffice. One already set is left unwritten, so that
// threads that meet the same keys do not take their lines from each other.
// A key met a second time is taken from the counters of unfound keys, by
// the one thread that moves its flag on. Each move is an exchange, never a
// plain store: a store of found_once racing with the move on would undo it,
// and the key would be counted down twice, taking another key's count.
// The thread whose exchange finds a key first takes it from the unfound
// keys of its group and length, those of the span `p` that is the key: at
// once when it scans alone, else once the batch is looked up.
void mark(const key_filters &f, std::vector<std::uint8_t> &found, std::size_t i, const pending &p,
          candidate_batch &b) {
  std::atomic_ref<std::uint8_t> flag(found[i]);
  std::uint8_t held = flag.load(std::memory_order_relaxed);
  if (held == 0 && flag.compare_exchange_strong(held, found_once, std::memory_order_relaxed)) {
    if (!f.one_thread) {
      ++b.first_finds[length_bit_place(p.len)];
      return;
    }
    std::uint32_t &left = unfound_in_group(f, p.group, p.len);
    assert(left > 0 && "each key is found first once");
    if (--left == 0)
      f.done_by_group[p.group] |= long_end_bit(p.len);
    return;
  }
  if (held == found_once &&
      flag.compare_exchange_strong(held, found_counted, std::memory_order_relaxed))
    count_key(f.unfound_long, whole_key_hash(p.hash), p.len, -1);
}

// hash_key of the text's n bytes from pos. A span of 8 to 16 bytes, the most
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

// Counts the batch's first finds down from the counts of the one group
// that threads which scan side by side share.
void count_first_finds(const key_filters &f, candidate_batch &b) {
  for (std::size_t k = 0; k < length_bits; ++k) {
    if (b.first_finds[k] == 0)
      continue;
    std::uint32_t left = std::atomic_ref<std::uint32_t>(f.unfound_by_group[k])
                             .fetch_sub(b.first_finds[k], std::memory_order_relaxed);
    assert(left >= b.first_finds[k] && "each key is found first once");
    if (left == b.first_finds[k])
      std::atomic_ref<std::uint16_t>(f.done_by_group[0])
          .fetch_or(static_cast<std::uint16_t>(1U << k), std::memory_order_relaxed);
    b.first_finds[k] = 0;
  }
}

void look_up_whole(const key_filters &f, std::string_view text, candidate_batch &b,
                   std::vector<std::uint8_t> &found) {
  const key_table &t = *f.keys;
  std::size_t n = b.whole_held;
  // A lookup reads the span's first slot, the start of the key tagged there
  // and that key's bytes, each found from the one before. Each is asked for
  // for the whole batch before any is read, so that the loads of the batch
  // overlap, and has arrived by the time it is read. The seed is copied, so
  // that the stores of the hashes cannot be taken to change it and its
  // numbers stay at hand.
  const hash_seed seed = t.seed;
  for (std::size_t k = 0; k < n; ++k) {
    pending &p = b.whole[k];
    p.hash = hash_in_text(seed, text, p.pos, p.len);
    sys::prefetch(counter_word(f.unfound_long, whole_key_hash(p.hash), p.len));
  }
  // Those the counters of unfound keys let through: few of the spans that
  // are no key or a found one; kept in place, without a branch on the
  // counters.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const pending p = b.whole[k];
    std::uint64_t hash = whole_key_hash(p.hash);
    std::uint64_t counters =
        std::atomic_ref<std::uint64_t>(*counter_word(f.unfound_long, hash, p.len))
            .load(std::memory_order_relaxed);
    b.whole[kept] = p;
    kept += may_be_unfound(counters, counter_ones(hash)) ? 1 : 0;
  }
  n = kept;
  for (std::size_t k = 0; k < n; ++k)
    if (const std::uint32_t *slot = first_slot(t, b.whole[k].hash))
      sys::prefetch(slot);
  for (std::size_t k = 0; k < n; ++k) {
    pending &p = b.whole[k];
    p.tagged = first_tagged(t, p.hash);
    if (p.tagged != none_tagged)
      sys::prefetch(&found[p.tagged]);
  }
  // A span whose only tagged key is found and counted already is that key
  // or none: it can tell nothing new, and its bytes are not compared. (One
  // found once is compared, so that a second find counts it.)
  for (std::size_t k = 0; k < n; ++k) {
    pending &p = b.whole[k];
    if (p.tagged == none_tagged)
      continue;
    if (std::atomic_ref<std::uint8_t>(found[p.tagged]).load(std::memory_order_relaxed) ==
            found_counted &&
        !tagged_again(t, p.hash))
      p.tagged = none_tagged;
    else
      sys::prefetch(&t.starts[p.tagged]);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (const pending &p = b.whole[k]; p.tagged != none_tagged)
      sys::prefetch(t.bytes.data() + t.starts[p.tagged]);
  for (std::size_t k = 0; k < n; ++k) {
    const pending &p = b.whole[k];
    if (p.tagged == none_tagged)
      continue;
    std::string_view span = text.substr(p.pos, p.len);
    // The tagged key is the span's, unless another has its tag by chance.
    std::int64_t i =
        key_at(t, p.tagged) == span ? std::int64_t{p.tagged} : find_stored_key(t, span, p.hash);
    if (i >= 0)
      mark(f, found, static_cast<std::size_t>(i), p, b);
  }
  b.whole_held = 0;
  count_first_finds(f, b);
}

void add_whole(const key_filters &f, std::string_view text, candidate_batch &b, const pending &p,
               std::vector<std::uint8_t> &found) {
  if (b.whole_held == b.whole.size())
    look_up_whole(f, text, b, found);
  b.whole[b.whole_held++] = p;
}

void examine_batch(const key_filters &f, std::string_view text, candidate_batch &b,
                   std::vector<std::uint8_t> &found) {
  assert(b.held <= b.cand.size());
  // Those the filter of long words lets through.
  std::size_t passed = 0;
  for (std::size_t k = 0; k < b.held; ++k) {
    const candidate &cand = b.cand[k];
    b.passed[passed] = static_cast<std::uint16_t>(k);
    std::uint64_t bits = filter_bits(cand.hash);
    passed += (*cand.line & bits) == bits ? 1 : 0;
  }
  // They are tried at the lengths their word's slot of lengths holds, where
  // a key of that length could end.
  for (std::size_t k = 0; k < passed; ++k)
    sys::prefetch(&f.lengths.slots[length_slot(f.lengths, b.cand[b.passed[k]].hash)]);
  // Where a separator ends the spans of a place, the word after the
  // candidate's tells, unless a long key may hold one there; it is read
  // only where the text has it whole.
  const bool separators_end_spans = !f.separators_in_long_tails;
  for (std::size_t k = 0; k < passed; ++k) {
    const candidate &cand = b.cand[b.passed[k]];
    std::size_t room = cand.room;
    if (separators_end_spans && room > word_size && text.size() - cand.pos >= 2 * word_size) {
      std::uint64_t after = load_word(text.data() + cand.pos + word_size, word_size);
      room = std::min(room, word_size + first_separator(after, room));
    }
    // Less those whose keys in the word's group are all found.
    const auto group = static_cast<std::uint32_t>(word_group(f, cand.hash));
    unsigned lengths =
        f.lengths.slots[length_slot(f.lengths, cand.hash)] &
        ~unsigned{
            std::atomic_ref<std::uint16_t>(f.done_by_group[group]).load(std::memory_order_relaxed)};
    auto try_length = [&](std::size_t n) {
      if (n <= room &&
          (f.long_ends[pair_at(text.data() + cand.pos + n - 2)] & long_end_bit(n)) != 0)
        add_whole(f, text, b, {cand.pos, n, 0, none_tagged, group}, found);
    };
    // The lengths of 8 to 22 bytes that fit the room are appended to the
    // spans without a branch on their end pairs, the batch first given
    // room for all of them.
    unsigned own = lengths & own_length_bits;
    if (room < longest_own_bit)
      own &= (2U << (room - word_size)) - 1;
    if (b.whole_held + own_lengths > b.whole.size())
      look_up_whole(f, text, b, found);
    for (; own != 0; own &= own - 1) {
      std::size_t n = word_size + static_cast<std::size_t>(std::countr_zero(own));
      b.whole[b.whole_held] = {cand.pos, n, 0, none_tagged, group};
      b.whole_held +=
          (f.long_ends[pair_at(text.data() + cand.pos + n - 2)] & long_end_bit(n)) != 0 ? 1 : 0;
    }
    if ((lengths & longer_lengths_bit) != 0)
      for (std::size_t n : f.longer_lengths)
        try_length(n);
  }
  look_up_whole(f, text, b, found);
  b.held = 0;
}

// Gathers the candidates of the segment [begin, end) that start before
// `limit`, the long keys' words, and looks the short spans up in the short
// set: at each position, the word for each class that fits and has keys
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
  // `room` bytes from i). The copy of the seed keeps its numbers at hand.
  const hash_seed seed = f.keys->seed;
  // The short classes not yet all found, as they stood when the segment
  // began.
  const unsigned live_short =
      f.short_keys.classes &
      ~unsigned{
          std::atomic_ref<std::uint8_t>(f.short_keys.done_classes).load(std::memory_order_relaxed)};
  auto try_classes = [&](std::uint64_t here, std::size_t room, unsigned classes) {
    for (; classes != 0; classes &= classes - 1) {
      std::size_t key_class = static_cast<std::size_t>(std::countr_zero(classes)) + 1;
      if (key_class > room)
        break;
      // The two bytes where a key of this class ends.
      if (key_class > 1 &&
          (short_ends[prefix_of(here >> (8 * (key_class - 2)))] >> key_class & 1) == 0)
        continue;
      std::uint64_t word = here & low_bytes(key_class);
      mark_short(f.short_keys, short_entry(word, key_class), short_hash(seed, key_class, word));
    }
  };
  auto examine_when_full = [&] {
    // A block adds at most one candidate at each of its places.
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
  // Most keys are long keys, and most candidates: they are tried first, with
  // their filter and salt at hand, and the other classes only where the
  // first two bytes start keys of theirs.
  const std::uint64_t *long_filter_words = f.long_words.words.data();
  std::uint64_t long_filter_count = f.long_words.count;
  const std::uint64_t filter_mul = f.filter_mul;
  const std::uint64_t window_mul = f.window_mul;
  const std::uint8_t *roles = f.roles.data();
  const std::uint64_t *windows = f.windows.data();
  // The roles of the pairs at a block's positions and the six after them,
  // read eight at a time; what lies past those is masked off.
  std::array<std::uint8_t, roles_per_block> role_at{};
  constexpr std::uint64_t low_of_bytes = 0x0101010101010101ULL;
  // Bit k of the result is bit 0 of byte k of `bytes`, the others being 0.
  auto gather = [](std::uint64_t bytes_low) { return (bytes_low * 0x0102040810204080ULL) >> 56; };
  while (i < whole) {
    std::size_t n = std::min(whole - i, scan_block);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < n + role_reach; ++j)
      role_at[j] = roles[pair_at(bytes + i + j)];
    std::uint64_t long_starts = 0;
    std::uint64_t short_starts = 0;
    for (std::size_t g = 0; g < n; g += 8) {
      std::uint64_t here = load_word(reinterpret_cast<const char *>(role_at.data() + g), 8);
      std::uint64_t middle =
          load_word(reinterpret_cast<const char *>(role_at.data() + g + long_middle), 8);
      std::uint64_t end_pair =
          load_word(reinterpret_cast<const char *>(role_at.data() + g + long_word_end_pair), 8);
      long_starts |= gather(here >> starts_long_bit & middle >> long_middle_role_bit &
                            end_pair >> ends_long_word_bit & low_of_bytes)
                     << g;
      if (live_short == 0)
        continue;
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
      long_starts &= (std::uint64_t{1} << n) - 1;
      short_starts &= (std::uint64_t{1} << n) - 1;
    }
    // About half the starts have a word's window, at random: which do is
    // gathered as bits first, so that their lookups in the table of windows
    // do not wait for each other.
    std::uint64_t windowed = 0;
    for (std::uint64_t left = long_starts; left != 0; left &= left - 1) {
      auto k = static_cast<unsigned>(std::countr_zero(left));
      windowed |=
          std::uint64_t{has_window(windows, window_mul, load_word(bytes + i + k, word_size))} << k;
    }
    for (; windowed != 0; windowed &= windowed - 1) {
      std::size_t at = i + static_cast<std::size_t>(std::countr_zero(windowed));
      std::uint64_t hash = word_hash(load_word(bytes + at, word_size), filter_mul);
      const std::uint64_t *line = long_filter_words + filter_slot(hash, long_filter_count);
      sys::prefetch(line);
      b.cand[held++] = {at, line, hash, room_of(at, end)};
    }
    for (; short_starts != 0; short_starts &= short_starts - 1) {
      std::size_t at = i + static_cast<std::size_t>(std::countr_zero(short_starts));
      std::uint64_t here = load_word(bytes + at, word_size);
      try_classes(here, word_size, classes_by_prefix[prefix_of(here)] & live_short);
    }
    i += n;
    examine_when_full();
  }
  for (; i < stop; ++i) {
    std::size_t room = end - i;
    std::uint64_t here = load_word(bytes + i, room); // the bytes past the segment read as 0
    try_classes(here, room, classes_by_prefix[prefix_of(here)] & live_short); // no word fits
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
  threads = std::clamp<std::size_t>(threads, 1, sys::most_threads);
  key_filters f;
  build_filters(f, keys, threads, helpers);
  if (f.any) {
    std::vector<slice_start> from = plan_slices(text, threads);
    std::vector<std::unique_ptr<candidate_batch>> batches(threads);
    sys::share_out(helpers, threads, from.size(), [&](std::size_t worker, std::size_t slice) {
      if (!batches[worker])
        batches[worker] = std::make_unique<candidate_batch>();
      std::size_t to = slice + 1 < from.size() ? from[slice + 1].at : text.size();
      scan_slice(f, text, from[slice], to, *batches[worker], found);
    });
    take_short_found(f, found, threads, helpers);
    std::replace(found.begin(), found.end(), found_counted, found_once);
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
  return sys::threads_for(text.size(), bytes_per_thread);
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    sys::crew *helpers) {
  return find_keys(text, keys, lookup_threads(text), helpers);
}

} // namespace bidclean
