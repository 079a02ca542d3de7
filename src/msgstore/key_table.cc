/*
 * Keeps each distinct key once and notes every added key as an index into that store. add_key
 * probes from the key's hash: a match appends the found index to the order, while an empty slot
 * means a new key, whose bytes, end offset and slot are then written. Slots hold no hash, so grow
 * hashes the stored keys again to file them.
 */
#include "msgstore/key_table.h"

#include <cstring>
#include <stdexcept>

namespace bidclean {

namespace {

std::uint64_t hash_key(std::string_view s) {
  // FNV-1a over at most a few dozen bytes, then mixed so that the low bits
  // used for the slot are well spread.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s)
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

void grow(key_table &t) {
  // Starting at 1024 and doubling keeps the size a power of two, as masking with size - 1 needs.
  // With 512 keys stored, the next add_key grows to 2048, since 2 * 513 exceeds 1024.
  std::size_t size = t.slots.empty() ? 1024 : t.slots.size() * 2;
  std::vector<std::uint32_t> slots(size, 0);
  std::size_t mask = size - 1;
  for (std::uint32_t i = 0; i < distinct_count(t); ++i) {
    std::size_t s = hash_key(key_at(t, i)) & mask;
    // Stored keys are distinct, so an empty slot is enough and no bytes are compared.
    while (slots[s] != 0)
      s = (s + 1) & mask;
    slots[s] = i + 1;
  }
  t.slots.swap(slots);
}

} // namespace

std::size_t distinct_count(const key_table &t) { return t.starts.size() - 1; }

std::string_view key_at(const key_table &t, std::uint32_t i) {
  return {t.bytes.data() + t.starts[i], t.starts[i + 1] - t.starts[i]};
}

void add_key(key_table &t, std::string_view key) {
  // Keep the table at most half full so that probes stay short.
  if (2 * (distinct_count(t) + 1) > t.slots.size())
    grow(t);
  // Taken after any growth, which changes the mask and every key's slot.
  std::size_t mask = t.slots.size() - 1;
  std::size_t s = hash_key(key) & mask;
  for (; t.slots[s] != 0; s = (s + 1) & mask) {
    std::uint32_t i = t.slots[s] - 1;
    if (key_at(t, i) == key) {
      t.order.push_back(i);
      return;
    }
  }
  if (t.bytes.size() + key.size() > UINT32_MAX || distinct_count(t) >= UINT32_MAX - 1)
    throw std::length_error("too many keys");
  auto i = static_cast<std::uint32_t>(distinct_count(t));
  t.bytes.append(key);
  t.starts.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  t.slots[s] = i + 1;
  t.order.push_back(i);
}

// The views point into t.bytes, so storing another new key may leave them dangling.
std::vector<std::string_view> distinct_keys(const key_table &t) {
  std::vector<std::string_view> keys;
  keys.reserve(distinct_count(t));
  for (std::uint32_t i = 0; i < distinct_count(t); ++i)
    keys.push_back(key_at(t, i));
  return keys;
}

} // namespace bidclean
