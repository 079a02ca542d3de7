#include "bidlist/lookup.h"

#include <algorithm>
#include <bit>
#include <cstring>

// How the lookup stays linear: every non-empty key is at least `width` bytes
// long (width = the shortest key, at most 8), so a key can only start where
// the next `width` bytes equal the first `width` bytes of some key. The scan
// reads that word at every position and tests it against a bit filter small
// enough to stay in cache; only where the filter says yes does it look the
// word up in the prefix table, which lists the key lengths that start with
// it, and then each of those lengths is looked up whole in the key table. The
// filter may say yes wrongly, never no wrongly, and every hit is confirmed by
// comparing the bytes.

namespace bidclean {

namespace {

constexpr std::uint64_t mul = 0x9e3779b97f4a7c15ULL;

// The first n (at most 8) bytes at p as a number, the first byte lowest.
std::uint64_t load_word(const char *p, std::size_t n) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, n);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return w;
}

std::uint64_t hash_bytes(const char *p, std::size_t n) {
  std::uint64_t h = n * mul;
  for (; n >= 8; p += 8, n -= 8)
    h = std::rotl((h ^ load_word(p, 8)) * mul, 29);
  if (n > 0)
    h = std::rotl((h ^ load_word(p, n)) * mul, 29);
  h ^= h >> 32;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

std::size_t table_size_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, 2 * n)); }

// Lengths are kept per prefix as bits: bit b stands for length width + b. A
// prefix with a key longer than that sets the top bit, and the long lengths
// are then all tried.
constexpr unsigned long_bit = 63;

struct prefix_entry {
  std::uint64_t word = 0;
  std::uint64_t lengths = 0; // 0 marks an empty slot: every prefix has a length
};

struct key_index {
  std::span<const std::string_view> keys;
  std::vector<std::uint32_t> key_slots; // index of a distinct key + 1, 0 = empty
  std::vector<std::uint32_t> same_as;   // each key's distinct representative
  std::vector<prefix_entry> prefixes;
  std::vector<std::uint64_t> filter;
  unsigned filter_shift = 0;
  std::vector<std::size_t> long_lengths;
  std::size_t width = 0;
  bool any_nonempty = false;
};

std::uint32_t find_key(const key_index &ix, const char *p, std::size_t n) {
  std::size_t mask = ix.key_slots.size() - 1;
  for (std::size_t s = hash_bytes(p, n) & mask; ix.key_slots[s] != 0; s = (s + 1) & mask) {
    std::string_view k = ix.keys[ix.key_slots[s] - 1];
    if (k.size() == n && std::memcmp(k.data(), p, n) == 0)
      return ix.key_slots[s];
  }
  return 0;
}

const prefix_entry *find_prefix(const key_index &ix, std::uint64_t word) {
  std::size_t mask = ix.prefixes.size() - 1;
  for (std::size_t s = (word * mul >> 17) & mask; ix.prefixes[s].lengths != 0; s = (s + 1) & mask)
    if (ix.prefixes[s].word == word)
      return &ix.prefixes[s];
  return nullptr;
}

prefix_entry &insert_prefix(key_index &ix, std::uint64_t word) {
  std::size_t mask = ix.prefixes.size() - 1;
  std::size_t s = (word * mul >> 17) & mask;
  while (ix.prefixes[s].lengths != 0 && ix.prefixes[s].word != word)
    s = (s + 1) & mask;
  ix.prefixes[s].word = word;
  return ix.prefixes[s];
}

std::size_t filter_bit(const key_index &ix, std::uint64_t word) {
  return static_cast<std::size_t>((word * mul) >> ix.filter_shift);
}

void build(key_index &ix, std::span<const std::string_view> keys) {
  ix.keys = keys;
  ix.key_slots.assign(table_size_for(keys.size()), 0);
  ix.same_as.resize(keys.size());
  std::size_t distinct = 0;
  std::size_t shortest = 8;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::string_view k = keys[i];
    std::uint32_t seen = find_key(ix, k.data(), k.size());
    if (seen != 0) {
      ix.same_as[i] = seen - 1;
      continue;
    }
    std::size_t mask = ix.key_slots.size() - 1;
    std::size_t s = hash_bytes(k.data(), k.size()) & mask;
    while (ix.key_slots[s] != 0)
      s = (s + 1) & mask;
    ix.key_slots[s] = i + 1;
    ix.same_as[i] = i;
    ++distinct;
    if (!k.empty()) {
      shortest = std::min(shortest, k.size());
      ix.any_nonempty = true;
    }
  }
  ix.width = shortest;

  ix.prefixes.assign(table_size_for(distinct), prefix_entry{});
  std::size_t filter_bits = std::bit_ceil(std::max<std::size_t>(512, 8 * distinct));
  ix.filter.assign(filter_bits / 64, 0);
  ix.filter_shift = static_cast<unsigned>(64 - std::countr_zero(filter_bits));
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::string_view k = keys[i];
    if (ix.same_as[i] != i || k.empty())
      continue;
    std::uint64_t word = load_word(k.data(), ix.width);
    std::size_t extra = k.size() - ix.width;
    insert_prefix(ix, word).lengths |= std::uint64_t{1} << std::min<std::size_t>(extra, long_bit);
    if (extra >= long_bit)
      ix.long_lengths.push_back(k.size());
    std::size_t bit = filter_bit(ix, word);
    ix.filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  std::sort(ix.long_lengths.begin(), ix.long_lengths.end());
  ix.long_lengths.erase(std::unique(ix.long_lengths.begin(), ix.long_lengths.end()),
                        ix.long_lengths.end());
}

void confirm(const key_index &ix, const char *p, std::size_t n, std::vector<std::uint8_t> &found) {
  if (std::uint32_t k = find_key(ix, p, n))
    found[k - 1] = 1;
}

void scan(const key_index &ix, std::string_view text, std::size_t begin, std::size_t end,
          std::vector<std::uint8_t> &found) {
  const std::size_t w = ix.width;
  const std::uint64_t keep = w == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * w)) - 1;
  const char *t = text.data();
  for (std::size_t i = begin; i + w <= end; ++i) {
    // Reading 8 bytes is cheaper than reading w; near the end of the text
    // only w are there.
    std::uint64_t word = i + 8 <= text.size() ? load_word(t + i, 8) & keep : load_word(t + i, w);
    std::size_t bit = filter_bit(ix, word);
    if ((ix.filter[bit / 64] >> (bit % 64) & 1) == 0)
      continue;
    const prefix_entry *e = find_prefix(ix, word);
    if (e == nullptr)
      continue;
    std::size_t room = end - i;
    for (std::uint64_t bits = e->lengths & ~(std::uint64_t{1} << long_bit); bits != 0;
         bits &= bits - 1) {
      std::size_t n = w + static_cast<std::size_t>(std::countr_zero(bits));
      if (n > room)
        break;
      confirm(ix, t + i, n, found);
    }
    if ((e->lengths >> long_bit & 1) != 0)
      for (std::size_t n : ix.long_lengths) {
        if (n > room)
          break;
        confirm(ix, t + i, n, found);
      }
  }
}

} // namespace

std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys) {
  std::vector<std::uint8_t> found(keys.size(), 0);
  if (keys.empty() || text.empty())
    return found;
  key_index ix;
  build(ix, keys);
  if (ix.any_nonempty)
    for_each_segment(text, [&](std::size_t b, std::size_t e) { scan(ix, text, b, e, found); });
  // An empty key occurs in every non-empty text; a repeated key shares the
  // answer of its first copy.
  for (std::size_t i = 0; i < keys.size(); ++i)
    found[i] = keys[i].empty() ? 1 : found[ix.same_as[i]];
  return found;
}

} // namespace bidclean
