#include "bidlist/lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>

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
// lengths, and each is looked up whole in a second table. Candidates are
// collected in batches and their table slots asked for ahead of use, so that
// the cache misses overlap instead of queueing.
//
// The word tables are split into parts by the top bits of the word's hash, so
// that threads can build them side by side; the text is split among threads
// for the scan.

namespace bidclean {

namespace {

constexpr std::size_t word_size = 8;
constexpr std::uint32_t group_flag = 0x80000000U;

std::uint64_t low_bytes(std::size_t n) {
  return n >= word_size ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

std::uint64_t key_word(std::string_view k) {
  return load_word(k.data(), std::min(k.size(), word_size));
}

// Each class hashes its words differently, so that a short key's word and a
// long key's prefix do not share filter bits. The top bits of the product
// depend on every byte of the word; they choose the part and the filter word.
std::uint64_t word_hash(std::uint64_t word, std::size_t cls) {
  return (word ^ (cls * 0x2545f4914f6cdd1dULL)) * hash_mul;
}

// A slot in [0, size) from a hash, without needing a power-of-two size.
std::size_t slot_of(std::uint64_t h, std::size_t size) {
  return static_cast<std::size_t>(((mix_hash(h) >> 32) * size) >> 32);
}

struct word_entry {
  std::uint64_t word = 0;
  std::uint64_t rest = 0; // bytes 8 to 15 of a lone key
  std::uint32_t ref = 0;  // lone key's index, or group_flag | group index
  std::uint8_t cls = 0;   // 0 marks an empty slot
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

std::uint64_t filter_bits(std::uint64_t h) {
  return (std::uint64_t{1} << (h >> 32 & 63)) | (std::uint64_t{1} << (h >> 38 & 63));
}

bool may_hold(const class_filter &f, std::uint64_t h) {
  std::uint64_t b = filter_bits(h);
  return (f.words[h >> f.shift] & b) == b;
}

// At least 8 words, so that each part owns its own range of them.
void size_filter(class_filter &f, std::size_t keys) {
  std::size_t words = std::bit_ceil(std::max<std::size_t>(8, keys / 4));
  f.words.assign(words, 0);
  f.shift = static_cast<unsigned>(64 - std::countr_zero(words));
}

std::size_t start_of(std::uint64_t word) { return static_cast<std::size_t>(word & 0xffff); }
std::uint8_t class_bit(std::size_t cls) { return static_cast<std::uint8_t>(1U << (cls - 1)); }

// The keys whose word hashes into one part.
struct part {
  std::vector<word_entry> words;
  std::vector<std::uint64_t> group_lengths;
  key_set grouped_keys; // the keys of the groups, by their whole bytes
  std::vector<std::size_t> long_lengths;
};

constexpr unsigned most_part_bits = 2; // at most four parts

struct key_index {
  std::span<const std::string_view> keys;
  std::vector<std::uint32_t> same_as; // each key's first identical key
  // For each possible first two bytes, a bit for each class (bit c - 1 for
  // class c) that has a key starting with them.
  std::vector<std::uint8_t> starts;
  std::array<class_filter, word_size + 1> filters;
  std::size_t smallest_class = word_size;
  unsigned part_bits = 0;
  std::vector<part> parts;
};

std::size_t part_of(const key_index &ix, std::uint64_t h) {
  return ix.part_bits == 0 ? 0 : static_cast<std::size_t>(h >> (64 - ix.part_bits));
}

// The bytes of a key by its index, for the sets of grouped keys.
struct keys_by_index {
  std::span<const std::string_view> keys;
  std::string_view operator()(std::uint32_t i) const { return keys[i]; }
};

key_probe find_grouped(const key_index &ix, const part &pt, std::string_view key) {
  return probe_key(pt.grouped_keys, key, hash_key(key), keys_by_index{ix.keys});
}

// Files key i among the part's grouped keys; returns the index of an
// identical key filed before it, or i itself.
std::uint32_t add_grouped(const key_index &ix, part &pt, std::uint32_t i) {
  std::string_view key = ix.keys[i];
  std::uint64_t h = hash_key(key);
  keys_by_index key_of{ix.keys};
  reserve_key_set(pt.grouped_keys, pt.grouped_keys.count + 1, key_of);
  key_probe probe = probe_key(pt.grouped_keys, key, h, key_of);
  if (probe.found)
    return probe.index;
  insert_key(pt.grouped_keys, probe, h, i);
  return i;
}

void add_length(part &pt, std::uint32_t group, std::size_t n) {
  std::size_t b = std::min<std::size_t>(n - word_size, long_bit);
  pt.group_lengths[group] |= std::uint64_t{1} << b;
  if (b == long_bit)
    pt.long_lengths.push_back(n);
}

// Files key i under its word in its part; returns the index of an identical
// key filed before it, or i itself.
std::uint32_t add_word(key_index &ix, part &pt, std::uint32_t i, std::uint64_t h) {
  std::string_view k = ix.keys[i];
  std::size_t cls = std::min(k.size(), word_size);
  std::uint64_t word = key_word(k);
  std::size_t size = pt.words.size();
  std::size_t s = slot_of(h, size);
  for (; pt.words[s].cls != 0; s = s + 1 == size ? 0 : s + 1) {
    word_entry &e = pt.words[s];
    if (e.cls != cls || e.word != word)
      continue;
    if (cls < word_size)
      return e.ref; // the word is the whole key
    if ((e.ref & group_flag) == 0) {
      std::string_view lone = ix.keys[e.ref];
      if (lone == k)
        return e.ref;
      // A second key under this word: the entry becomes a group.
      auto g = static_cast<std::uint32_t>(pt.group_lengths.size());
      pt.group_lengths.push_back(0);
      add_length(pt, g, lone.size());
      add_grouped(ix, pt, e.ref);
      e.ref = group_flag | g;
    }
    std::uint32_t g = e.ref & ~group_flag;
    std::uint32_t first = add_grouped(ix, pt, i);
    if (first == i)
      add_length(pt, g, k.size());
    return first;
  }
  word_entry &e = pt.words[s];
  e.word = word;
  e.rest = k.size() > word_size
               ? load_word(k.data() + word_size, std::min(k.size() - word_size, word_size))
               : 0;
  e.ref = i;
  e.cls = static_cast<std::uint8_t>(cls);
  e.len = static_cast<std::uint16_t>(std::min<std::size_t>(k.size(), UINT16_MAX));
  // The filter words of this part lie in a range of their own, since both
  // are chosen by the hash's top bits: threads filing other parts never
  // touch them.
  class_filter &f = ix.filters[cls];
  f.words[h >> f.shift] |= filter_bits(h);
  return i;
}

// Files every key of part p, in key order, so that the first of identical
// keys is the one the others refer to.
void build_part(key_index &ix, std::size_t p) {
  part &pt = ix.parts[p];
  // Hash a batch and ask for its slots before filing any of it.
  constexpr std::size_t batch = 64;
  std::array<std::uint64_t, batch> hashes{};
  std::array<std::uint32_t, batch> which{};
  std::span<const std::string_view> keys = ix.keys;
  for (std::size_t from = 0; from < keys.size(); from += batch) {
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(keys.size(), from + batch); ++i) {
      std::string_view key = keys[i];
      if (key.empty())
        continue;
      std::size_t cls = std::min(key.size(), word_size);
      std::uint64_t h = word_hash(key_word(key), cls);
      if (part_of(ix, h) != p)
        continue;
      hashes[n] = h;
      which[n++] = static_cast<std::uint32_t>(i);
      sys::prefetch(&pt.words[slot_of(h, pt.words.size())]);
      sys::prefetch(&ix.filters[cls].words[h >> ix.filters[cls].shift]);
    }
    for (std::size_t k = 0; k < n; ++k)
      ix.same_as[which[k]] = add_word(ix, pt, which[k], hashes[k]);
  }
  std::sort(pt.long_lengths.begin(), pt.long_lengths.end());
  pt.long_lengths.erase(std::unique(pt.long_lengths.begin(), pt.long_lengths.end()),
                        pt.long_lengths.end());
}

bool build(key_index &ix, std::span<const std::string_view> keys, std::size_t threads) {
  ix.keys = keys;
  ix.same_as.resize(keys.size());
  ix.part_bits =
      std::min<unsigned>(most_part_bits, static_cast<unsigned>(std::bit_width(threads) - 1));
  ix.parts.resize(std::size_t{1} << ix.part_bits);
  ix.starts.assign(65536, 0);
  std::array<std::size_t, word_size + 1> per_class{};
  std::vector<std::size_t> per_part(ix.parts.size(), 0);
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::string_view k = keys[i];
    ix.same_as[i] = i;
    if (k.empty())
      continue;
    std::size_t cls = std::min(k.size(), word_size);
    std::uint64_t word = key_word(k);
    ++per_class[cls];
    ++per_part[part_of(ix, word_hash(word, cls))];
    if (cls == 1) {
      // A one-byte key starts wherever its byte stands, whatever follows.
      for (std::size_t next = 0; next < 256; ++next)
        ix.starts[start_of(word | next << 8)] |= class_bit(1);
    } else {
      ix.starts[start_of(word)] |= class_bit(cls);
    }
  }
  for (std::size_t c = word_size; c >= 1; --c)
    if (per_class[c] > 0) {
      ix.smallest_class = c;
      size_filter(ix.filters[c], per_class[c]);
    }
  for (std::size_t p = 0; p < ix.parts.size(); ++p)
    // Room for every key at two thirds full keeps probes short.
    ix.parts[p].words.assign(per_part[p] + per_part[p] / 2 + 16, word_entry{});
  sys::fan_out(ix.parts.size(), [&](std::size_t p) { build_part(ix, p); });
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
  std::size_t cls;
};

// Parts of the text are scanned at the same time; a flag is only ever set, so
// relaxed stores suffice.
void mark(std::vector<std::uint8_t> &found, std::size_t i) {
  std::atomic_ref<std::uint8_t>(found[i]).store(1, std::memory_order_relaxed);
}

// Confirms a candidate whose word hashed to `slot` of its part's word table.
void examine(const key_index &ix, const char *t, const candidate &c, const word_entry *slot,
             std::vector<std::uint8_t> &found) {
  const part &pt = ix.parts[part_of(ix, c.hash)];
  const word_entry *first = pt.words.data();
  const word_entry *last = first + pt.words.size();
  std::size_t room = c.end - c.pos;
  for (const word_entry *e = slot; e->cls != 0; e = e + 1 == last ? first : e + 1) {
    if (e->cls != c.cls || e->word != c.word)
      continue;
    if ((e->ref & group_flag) == 0) {
      std::size_t n = e->len;
      if (n > 2 * word_size)
        n = ix.keys[e->ref].size();
      if (n > room)
        return;
      if (n > word_size) {
        const char *p = t + c.pos + word_size;
        if (!rest_matches(p, std::min(n - word_size, word_size), e->rest))
          return;
        if (n > 2 * word_size && std::memcmp(p + word_size, ix.keys[e->ref].data() + 2 * word_size,
                                             n - 2 * word_size) != 0)
          return;
      }
      mark(found, e->ref);
      return;
    }
    std::uint64_t lengths = pt.group_lengths[e->ref & ~group_flag];
    for (std::uint64_t bits = lengths & ~(std::uint64_t{1} << long_bit); bits != 0;
         bits &= bits - 1) {
      std::size_t n = word_size + static_cast<std::size_t>(std::countr_zero(bits));
      if (n > room)
        break;
      if (key_probe k = find_grouped(ix, pt, {t + c.pos, n}); k.found)
        mark(found, k.index);
    }
    if ((lengths >> long_bit & 1) != 0)
      for (std::size_t n : pt.long_lengths) {
        if (n > room)
          break;
        if (key_probe k = find_grouped(ix, pt, {t + c.pos, n}); k.found)
          mark(found, k.index);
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

struct batch {
  std::array<candidate, batch_size + word_size> cand;
  std::array<const word_entry *, batch_size + word_size> slot;
  std::size_t held = 0;
};

void examine_batch(const key_index &ix, const char *t, batch &b, std::vector<std::uint8_t> &found) {
  // Those the class filter lets through.
  std::size_t m = 0;
  for (std::size_t k = 0; k < b.held; ++k) {
    b.cand[m] = b.cand[k];
    m += may_hold(ix.filters[b.cand[k].cls], b.cand[k].hash) ? 1 : 0;
  }
  for (std::size_t k = 0; k < m; ++k) {
    const part &pt = ix.parts[part_of(ix, b.cand[k].hash)];
    b.slot[k] = &pt.words[slot_of(b.cand[k].hash, pt.words.size())];
  }
  for (std::size_t k = 0; k < std::min(m, ahead); ++k)
    sys::prefetch(b.slot[k]);
  for (std::size_t k = 0; k < m; ++k) {
    if (k + ahead < m)
      sys::prefetch(b.slot[k + ahead]);
    examine(ix, t, b.cand[k], b.slot[k], found);
  }
  b.held = 0;
}

// Gathers the candidates of the segment [begin, end) that start before
// `limit`: at each position, the word for each class that fits and has keys
// starting with the position's first two bytes.
void scan(const key_index &ix, std::string_view text, std::size_t begin, std::size_t end,
          std::size_t limit, batch &b, std::vector<std::uint8_t> &found) {
  const char *t = text.data();
  for (std::size_t i = begin; i < limit && i + ix.smallest_class <= end; ++i) {
    std::size_t room = end - i;
    std::uint64_t w = i + word_size <= text.size() ? load_word(t + i, word_size)
                                                   : load_word(t + i, std::min(room, word_size));
    if (room < word_size)
      w &= low_bytes(room); // bytes past the segment belong to no key here
    for (unsigned classes = ix.starts[start_of(w)]; classes != 0; classes &= classes - 1) {
      std::size_t cls = static_cast<std::size_t>(std::countr_zero(classes)) + 1;
      if (cls > room)
        break;
      std::uint64_t word = w & low_bytes(cls);
      std::uint64_t h = word_hash(word, cls);
      const class_filter &f = ix.filters[cls];
      sys::prefetch(&f.words[h >> f.shift]);
      b.cand[b.held++] = {i, end, word, h, cls};
    }
    if (b.held >= batch_size)
      examine_batch(ix, t, b, found);
  }
}

// Scans the key starts in [from, to), which may begin inside a line: the
// segments are those of the whole text, cut to the part.
void scan_part(const key_index &ix, std::string_view text, std::size_t from, std::size_t to,
               std::vector<std::uint8_t> &found) {
  auto b = std::make_unique<batch>();
  std::size_t at = from;
  if (from > 0) {
    std::size_t lf = text.rfind('\n', from - 1);
    std::size_t line = lf == std::string_view::npos ? 0 : lf + 1;
    if (text.substr(line, from - line).find('\0') != std::string_view::npos) {
      lf = text.find('\n', from); // hidden by a NUL before the part: skip to the next line
      at = lf == std::string_view::npos ? text.size() : lf + 1;
    }
  }
  while (at < to) {
    std::size_t lf = text.find('\n', at);
    std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t nul = text.substr(at, line_end - at).find('\0');
    scan(ix, text, at, nul == std::string_view::npos ? line_end : at + nul, to, *b, found);
    at = line_end;
  }
  examine_batch(ix, text.data(), *b, found);
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys,
                                    std::size_t threads) {
  std::vector<std::uint8_t> found(keys.size(), 0);
  if (keys.empty() || text.empty())
    return found;
  threads = std::clamp<std::size_t>(threads, 1, 64);
  key_index ix;
  if (build(ix, keys, threads)) {
    std::size_t share = text.size() / threads + 1;
    sys::fan_out(threads, [&](std::size_t p) {
      std::size_t from = std::min(text.size(), p * share);
      scan_part(ix, text, from, std::min(text.size(), from + share), found);
    });
  }
  // An empty key occurs in every non-empty text; a repeated key shares the
  // answer of its first copy.
  for (std::size_t i = 0; i < keys.size(); ++i)
    found[i] = keys[i].empty() ? 1 : found[ix.same_as[i]];
  return found;
}

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys) {
  // Lists of a few megabytes are not worth a thread; beyond that, up to four
  // share the work.
  constexpr std::size_t bytes_per_thread = std::size_t{4} << 20;
  std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return find_keys(text, keys,
                   std::min({cores, std::size_t{4}, 1 + text.size() / bytes_per_thread}));
}

} // namespace bidclean
