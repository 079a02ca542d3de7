#include "bidlist/lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "keys/key_hash.h"
#include "keys/key_set.h"
#include "platform/fan_out.h"
#include "platform/prefetch.h"

// How the lookup stays linear and fast.
//
// Keys are filed by their first min(length, 8) bytes read as one word: keys
// of 1 to 7 bytes in a class of their own length, longer keys in class 8 by
// their first 8 bytes. A key can only start where the next `class` bytes of
// the text equal a filed word. The scan reads the word at every position and
// looks its first two bytes up in a 64 KiB table of the classes that have keys
// starting with them; for each such class it tests the word against the
// class's bit filter, sized to the class so that it stays in cache. Both may
// say yes wrongly, never no wrongly; every hit is confirmed by comparing bytes.
//
// An entry of the word table holds its key's next 8 bytes too, so that a key
// of up to 16 bytes is confirmed without touching anything else. Words that
// begin several long keys make a group: the entry then lists the group's
// lengths, and each is looked up whole in the set of grouped keys. Candidates
// are collected in batches and their table slots asked for ahead of use, so
// that the cache misses overlap instead of queueing.
//
// The word tables are split into shards by the top bits of the word's hash,
// so that threads can build them side by side; the text is cut into slices,
// one per thread, for the scan.

namespace bidclean {

namespace {

constexpr std::size_t word_size = 8;
constexpr std::uint32_t group_flag = 0x80000000U;

std::uint64_t low_bytes(std::size_t n) {
  return n >= word_size ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

std::uint64_t key_word(std::string_view key) {
  return load_word(key.data(), std::min(key.size(), word_size));
}

// Each class hashes its words differently, so that a short key's word and a
// long key's prefix do not share filter bits. The top bits of the product
// depend on every byte of the word; they choose the shard and the filter word.
std::uint64_t word_hash(std::uint64_t word, std::size_t key_class) {
  return (word ^ (key_class * 0x2545f4914f6cdd1dULL)) * hash_mul;
}

// A slot in [0, size) from a hash, without needing a power-of-two size.
std::size_t slot_of(std::uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>(((mix_hash(hash) >> 32) * size) >> 32);
}

struct word_entry {
  std::uint64_t word = 0;
  std::uint64_t rest = 0;     // bytes 8 to 15 of a lone key
  std::uint32_t ref = 0;      // lone key's index, or group_flag | group index
  std::uint8_t key_class = 0; // 0 marks an empty slot
  std::uint8_t pad = 0;
  std::uint16_t len = 0; // a lone key's length, when it fits
};

// Lengths are kept per group as bits: bit b stands for length 8 + b. A group
// with a longer key sets the top bit, and all long lengths are then tried.
constexpr unsigned long_bit = 63;

// Two bits of one 64-bit word per key: one memory access per test, and at 16
// bits per key about one word in fifty passes wrongly.
struct class_filter {
  std::vector<std::uint64_t> words;
  unsigned shift = 64;
};

std::uint64_t filter_bits(std::uint64_t hash) {
  return (std::uint64_t{1} << (hash >> 32 & 63)) | (std::uint64_t{1} << (hash >> 38 & 63));
}

bool may_hold(const class_filter &filter, std::uint64_t hash) {
  std::uint64_t bits = filter_bits(hash);
  return (filter.words[hash >> filter.shift] & bits) == bits;
}

// Shards and filter words are both chosen by the top bits of a word's hash.
// With at least as many filter words as shards, each shard owns its own range
// of every filter's words, so the threads building the shards never write to
// the same filter word.
constexpr unsigned most_shard_bits = 4; // at most sixteen shards
constexpr std::size_t fewest_filter_words = 16;
static_assert((std::size_t{1} << most_shard_bits) <= fewest_filter_words,
              "each shard needs filter words of its own");

void size_filter(class_filter &filter, std::size_t keys) {
  std::size_t words = std::bit_ceil(std::max(fewest_filter_words, keys / 4));
  filter.words.assign(words, 0);
  filter.shift = static_cast<unsigned>(64 - std::countr_zero(words));
}

std::size_t prefix_of(std::uint64_t word) { return static_cast<std::size_t>(word & 0xffff); }
std::uint8_t class_bit(std::size_t key_class) {
  return static_cast<std::uint8_t>(1U << (key_class - 1));
}

// The keys whose word hashes into one shard.
struct key_shard {
  std::vector<word_entry> words;
  std::vector<std::uint64_t> group_lengths;
  key_set grouped_keys; // the keys of the groups, by their whole bytes
  std::vector<std::size_t> long_lengths;
};

struct key_index {
  packed_keys keys;
  std::vector<std::uint32_t> same_as; // each key's first identical key
  // For each possible first two bytes, a bit for each class (bit c - 1 for
  // class c) that has a key starting with them.
  std::vector<std::uint8_t> classes_by_prefix;
  std::array<class_filter, word_size + 1> filters;
  std::size_t smallest_class = word_size;
  unsigned shard_bits = 0;
  std::vector<key_shard> shards;
};

std::size_t shard_of(const key_index &index, std::uint64_t hash) {
  return index.shard_bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - index.shard_bits));
}

// The bytes of a key by its index, for the sets of grouped keys.
struct keys_by_index {
  packed_keys keys;
  std::string_view operator()(std::uint32_t i) const { return keys[i]; }
};

key_probe find_grouped(const key_index &index, const key_shard &shard, std::string_view key) {
  return probe_key(shard.grouped_keys, key, hash_key(key), keys_by_index{index.keys});
}

// Files key i among the shard's grouped keys; returns the index of an
// identical key filed before it, or i itself.
std::uint32_t add_grouped(const key_index &index, key_shard &shard, std::uint32_t i) {
  std::string_view key = index.keys[i];
  std::uint64_t hash = hash_key(key);
  keys_by_index key_of{index.keys};
  reserve_key_set(shard.grouped_keys, shard.grouped_keys.count + 1, key_of);
  key_probe probe = probe_key(shard.grouped_keys, key, hash, key_of);
  if (probe.found)
    return probe.index;
  insert_key(shard.grouped_keys, probe, hash, i);
  return i;
}

void add_length(key_shard &shard, std::uint32_t group, std::size_t n) {
  std::size_t bit = std::min<std::size_t>(n - word_size, long_bit);
  shard.group_lengths[group] |= std::uint64_t{1} << bit;
  if (bit == long_bit)
    shard.long_lengths.push_back(n);
}

// Files key i under its word in its shard; returns the index of an identical
// key filed before it, or i itself.
std::uint32_t add_word(key_index &index, key_shard &shard, std::uint32_t i, std::uint64_t hash) {
  std::string_view key = index.keys[i];
  std::size_t key_class = std::min(key.size(), word_size);
  std::uint64_t word = key_word(key);
  std::size_t size = shard.words.size();
  std::size_t slot = slot_of(hash, size);
  for (; shard.words[slot].key_class != 0; slot = slot + 1 == size ? 0 : slot + 1) {
    word_entry &entry = shard.words[slot];
    if (entry.key_class != key_class || entry.word != word)
      continue;
    if (key_class < word_size)
      return entry.ref; // the word is the whole key
    if ((entry.ref & group_flag) == 0) {
      std::string_view lone = index.keys[entry.ref];
      if (lone == key)
        return entry.ref;
      // A second key under this word: the entry becomes a group.
      auto group = static_cast<std::uint32_t>(shard.group_lengths.size());
      shard.group_lengths.push_back(0);
      add_length(shard, group, lone.size());
      add_grouped(index, shard, entry.ref);
      entry.ref = group_flag | group;
    }
    std::uint32_t group = entry.ref & ~group_flag;
    std::uint32_t first = add_grouped(index, shard, i);
    if (first == i)
      add_length(shard, group, key.size());
    return first;
  }
  word_entry &entry = shard.words[slot];
  entry.word = word;
  entry.rest = key.size() > word_size
                   ? load_word(key.data() + word_size, std::min(key.size() - word_size, word_size))
                   : 0;
  entry.ref = i;
  entry.key_class = static_cast<std::uint8_t>(key_class);
  entry.len = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), UINT16_MAX));
  // Only this shard's thread writes this filter word (see fewest_filter_words).
  class_filter &filter = index.filters[key_class];
  filter.words[hash >> filter.shift] |= filter_bits(hash);
  return i;
}

// Files every key of shard `number`, in key order, so that the first of
// identical keys is the one the others refer to.
void build_shard(key_index &index, std::size_t number) {
  key_shard &shard = index.shards[number];
  // Hash a batch and ask for its slots before filing any of it.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  std::array<std::uint32_t, batch> which{};
  packed_keys keys = index.keys;
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(keys.size(), from + batch); ++i) {
      std::string_view key = keys[i];
      if (key.empty())
        continue;
      std::size_t key_class = std::min(key.size(), word_size);
      std::uint64_t hash = word_hash(key_word(key), key_class);
      if (shard_of(index, hash) != number)
        continue;
      hashes[n] = hash;
      which[n++] = static_cast<std::uint32_t>(i);
      const class_filter &filter = index.filters[key_class];
      sys::prefetch(&shard.words[slot_of(hash, shard.words.size())]);
      sys::prefetch(&filter.words[hash >> filter.shift]);
    }
    for (std::size_t k = 0; k < n; ++k)
      index.same_as[which[k]] = add_word(index, shard, which[k], hashes[k]);
  }
  std::sort(shard.long_lengths.begin(), shard.long_lengths.end());
  shard.long_lengths.erase(std::unique(shard.long_lengths.begin(), shard.long_lengths.end()),
                           shard.long_lengths.end());
}

bool build(key_index &index, packed_keys keys, std::size_t threads) {
  index.keys = keys;
  index.same_as.resize(keys.size());
  index.shard_bits =
      std::min<unsigned>(most_shard_bits, static_cast<unsigned>(std::bit_width(threads - 1)));
  index.shards.resize(std::size_t{1} << index.shard_bits);
  index.classes_by_prefix.assign(65536, 0);
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::size_t> per_shard(index.shards.size(), 0);
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::string_view key = keys[i];
    index.same_as[i] = i;
    if (key.empty())
      continue;
    std::size_t key_class = std::min(key.size(), word_size);
    std::uint64_t word = key_word(key);
    ++per_class[key_class];
    ++per_shard[shard_of(index, word_hash(word, key_class))];
    if (key_class == 1) {
      // A one-byte key starts wherever its byte stands, whatever follows.
      for (std::size_t next = 0; next < 256; ++next)
        index.classes_by_prefix[prefix_of(word | next << 8)] |= class_bit(1);
    } else {
      index.classes_by_prefix[prefix_of(word)] |= class_bit(key_class);
    }
  }
  for (std::size_t c = word_size; c >= 1; --c)
    if (per_class[c] > 0) {
      index.smallest_class = c;
      size_filter(index.filters[c], per_class[c]);
    }
  sys::fan_out(index.shards.size(), [&](std::size_t s) {
    // Room for every key at two thirds full keeps probes short. Each thread
    // clears its own shard's table, so that its pages are touched in parallel.
    index.shards[s].words.assign(per_shard[s] + per_shard[s] / 2 + 16, word_entry{});
    build_shard(index, s);
  });
  return std::any_of(per_class.begin(), per_class.end(), [](std::size_t n) { return n > 0; });
}

// Whether the n text bytes at p equal a lone key's bytes 8 to 8 + n.
bool rest_matches(const char *p, std::size_t n, std::uint64_t rest) {
  return load_word(p, n) == rest;
}

struct candidate {
  std::size_t pos;
  std::size_t end; // of the candidate's segment
  std::uint64_t word;
  std::uint64_t hash;
  std::size_t key_class;
};

// Slices of the text are scanned at the same time; a flag is only ever set,
// so relaxed stores suffice.
void mark(std::vector<std::uint8_t> &found, std::size_t i) {
  std::atomic_ref<std::uint8_t>(found[i]).store(1, std::memory_order_relaxed);
}

// Confirms a candidate whose word hashed to `slot` of its shard's word table.
void examine(const key_index &index, const char *text, const candidate &cand,
             const word_entry *slot, std::vector<std::uint8_t> &found) {
  const key_shard &shard = index.shards[shard_of(index, cand.hash)];
  const word_entry *first = shard.words.data();
  const word_entry *last = first + shard.words.size();
  std::size_t room = cand.end - cand.pos;
  for (const word_entry *entry = slot; entry->key_class != 0;
       entry = entry + 1 == last ? first : entry + 1) {
    if (entry->key_class != cand.key_class || entry->word != cand.word)
      continue;
    if ((entry->ref & group_flag) == 0) {
      std::size_t n = entry->len;
      if (n > 2 * word_size)
        n = index.keys[entry->ref].size();
      if (n > room)
        return;
      if (n > word_size) {
        const char *p = text + cand.pos + word_size;
        if (!rest_matches(p, std::min(n - word_size, word_size), entry->rest))
          return;
        if (n > 2 * word_size &&
            std::memcmp(p + word_size, index.keys[entry->ref].data() + 2 * word_size,
                        n - 2 * word_size) != 0)
          return;
      }
      mark(found, entry->ref);
      return;
    }
    std::uint64_t lengths = shard.group_lengths[entry->ref & ~group_flag];
    for (std::uint64_t bits = lengths & ~(std::uint64_t{1} << long_bit); bits != 0;
         bits &= bits - 1) {
      std::size_t n = word_size + static_cast<std::size_t>(std::countr_zero(bits));
      if (n > room)
        break;
      if (key_probe grouped = find_grouped(index, shard, {text + cand.pos, n}); grouped.found)
        mark(found, grouped.index);
    }
    if ((lengths >> long_bit & 1) != 0)
      for (std::size_t n : shard.long_lengths) {
        if (n > room)
          break;
        if (key_probe grouped = find_grouped(index, shard, {text + cand.pos, n}); grouped.found)
          mark(found, grouped.index);
      }
    return;
  }
}

// Candidates are gathered across segments until a batch is full, and each
// stage is done for the whole batch before the next starts. No stage branches
// on what its loads bring, and every table line is asked for before it is
// used, so the loads of a batch overlap.
constexpr std::size_t batch_size = 2048;
// How far ahead a slot is asked for: far enough for the load to arrive in
// time, near enough that it is still in cache when used.
constexpr std::size_t ahead = 16;

struct candidate_batch {
  std::array<candidate, batch_size + word_size> cand;
  std::array<const word_entry *, batch_size + word_size> slot;
  std::size_t held = 0;
};

void examine_batch(const key_index &index, const char *text, candidate_batch &batch,
                   std::vector<std::uint8_t> &found) {
  // Those the class filter lets through.
  std::size_t passed = 0;
  for (std::size_t k = 0; k < batch.held; ++k) {
    const candidate &cand = batch.cand[k];
    batch.cand[passed] = cand;
    passed += may_hold(index.filters[cand.key_class], cand.hash) ? 1 : 0;
  }
  for (std::size_t k = 0; k < passed; ++k) {
    const key_shard &shard = index.shards[shard_of(index, batch.cand[k].hash)];
    batch.slot[k] = &shard.words[slot_of(batch.cand[k].hash, shard.words.size())];
  }
  for (std::size_t k = 0; k < std::min(passed, ahead); ++k)
    sys::prefetch(batch.slot[k]);
  for (std::size_t k = 0; k < passed; ++k) {
    if (k + ahead < passed)
      sys::prefetch(batch.slot[k + ahead]);
    examine(index, text, batch.cand[k], batch.slot[k], found);
  }
  batch.held = 0;
}

// Gathers the candidates of the segment [begin, end) that start before
// `limit`: at each position, the word for each class that fits and has keys
// starting with the position's first two bytes.
void scan(const key_index &index, std::string_view text, std::size_t begin, std::size_t end,
          std::size_t limit, candidate_batch &batch, std::vector<std::uint8_t> &found) {
  const char *bytes = text.data();
  for (std::size_t i = begin; i < limit && i + index.smallest_class <= end; ++i) {
    std::size_t room = end - i;
    std::uint64_t here = i + word_size <= text.size()
                             ? load_word(bytes + i, word_size)
                             : load_word(bytes + i, std::min(room, word_size));
    if (room < word_size)
      here &= low_bytes(room); // bytes past the segment belong to no key here
    for (unsigned classes = index.classes_by_prefix[prefix_of(here)]; classes != 0;
         classes &= classes - 1) {
      std::size_t key_class = static_cast<std::size_t>(std::countr_zero(classes)) + 1;
      if (key_class > room)
        break;
      std::uint64_t word = here & low_bytes(key_class);
      std::uint64_t hash = word_hash(word, key_class);
      const class_filter &filter = index.filters[key_class];
      sys::prefetch(&filter.words[hash >> filter.shift]);
      batch.cand[batch.held++] = {i, end, word, hash, key_class};
    }
    if (batch.held >= batch_size)
      examine_batch(index, bytes, batch, found);
  }
}

// Scans the key starts in the slice [from, to) of the text, which may begin
// inside a line: the segments are those of the whole text, cut to the slice.
void scan_slice(const key_index &index, std::string_view text, std::size_t from, std::size_t to,
                std::vector<std::uint8_t> &found) {
  auto batch = std::make_unique<candidate_batch>();
  std::size_t at = from;
  if (from > 0) {
    std::size_t lf = text.rfind('\n', from - 1);
    std::size_t line = lf == std::string_view::npos ? 0 : lf + 1;
    if (text.substr(line, from - line).find('\0') != std::string_view::npos) {
      lf = text.find('\n', from); // hidden by a NUL before the slice: skip to the next line
      at = lf == std::string_view::npos ? text.size() : lf + 1;
    }
  }
  while (at < to) {
    std::size_t lf = text.find('\n', at);
    std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t nul = text.substr(at, line_end - at).find('\0');
    scan(index, text, at, nul == std::string_view::npos ? line_end : at + nul, to, *batch, found);
    at = line_end;
  }
  examine_batch(index, text.data(), *batch, found);
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, packed_keys keys, std::size_t threads) {
  std::vector<std::uint8_t> found(keys.size(), 0);
  if (keys.empty() || text.empty())
    return found;
  threads = std::clamp<std::size_t>(threads, 1, 64);
  key_index index;
  if (build(index, keys, threads)) {
    std::size_t share = text.size() / threads + 1;
    sys::fan_out(threads, [&](std::size_t slice) {
      std::size_t from = std::min(text.size(), slice * share);
      scan_slice(index, text, from, std::min(text.size(), from + share), found);
    });
  }
  // An empty key occurs in every non-empty text; a repeated key shares the
  // answer of its first copy.
  for (std::size_t i = 0; i < keys.size(); ++i)
    found[i] = keys[i].empty() ? 1 : found[index.same_as[i]];
  return found;
}

std::vector<std::uint8_t> find_keys(std::string_view text, packed_keys keys) {
  // A list of a megabyte or less is not worth a thread; beyond that, every
  // CPU the process may use shares the work.
  constexpr std::size_t bytes_per_thread = std::size_t{1} << 20;
  return find_keys(text, keys, std::min(sys::usable_cpus(), 1 + text.size() / bytes_per_thread));
}

namespace {

struct packed_copy {
  std::string bytes;
  std::vector<std::uint32_t> starts;
  packed_keys view() const { return {bytes.data(), starts.data(), starts.size() - 1}; }
};

packed_copy pack(std::span<const std::string_view> keys) {
  packed_copy p;
  p.starts.reserve(keys.size() + 1);
  p.starts.push_back(0);
  for (std::string_view key : keys) {
    if (key.size() > UINT32_MAX - p.bytes.size())
      throw std::length_error("keys too long to pack");
    p.bytes.append(key);
    p.starts.push_back(static_cast<std::uint32_t>(p.bytes.size()));
  }
  return p;
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys) {
  return find_keys(text, pack(keys).view());
}

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys,
                                    std::size_t threads) {
  return find_keys(text, pack(keys).view(), threads);
}

} // namespace bidclean
