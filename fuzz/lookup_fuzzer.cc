// Fuzzes the search key, the lookup and the new list written by threads
// against their plain definitions.
//
// An input is a stored record (its first 128 bytes, zero-padded when
// shorter), then the lookup's keys and text: a key count byte, and per key a
// byte whose low 7 bits are its length and whose top bit says where its bytes
// come from: clear, they follow inline; set, they are cut from the text at
// the offset the next byte gives (as a fraction of 256), so that keys often
// occur. Whatever is left is the text. The record's own key is looked up too.
//
// Every buffer handed to the code under test is a heap allocation of exactly
// its size, so a read past a record, a key or the text is caught by the
// address sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bidlist/list_writer.h"
#include "bidlist/lookup.h"
#include "msgstore/msgrecord.h"
#include "msgstore/search_key.h"
#include "support/defined_key.h"
#include "support/lookup_of_keys.h"
#include "support/reference_lookup.h"

namespace {

using namespace bidclean;
using bidclean::testing::defined_key;
using bidclean::testing::reference_find;

[[noreturn]] void fail(const char *what) {
  (void)std::fprintf(stderr, "lookup_fuzzer: %s\n", what);
  std::abort();
}

struct key_plan {
  bool from_text = false;
  std::size_t length = 0;
  std::size_t offset_byte = 0;
  std::vector<char> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<char> rec(record_size, '\0');
  std::size_t head = size < record_size ? size : record_size;
  std::copy(data, data + head, rec.begin());
  search_key key =
      derive_key(decode_record(std::span<const char, record_size>(rec.data(), record_size)));
  if (key.size > max_key_size)
    fail("key longer than the longest there can be");
  if (key.view() != defined_key(std::string_view(rec.data(), rec.size())))
    fail("key differs from its definition");
  search_key read = derive_key(std::span<const char, record_size>(rec.data(), record_size));
  if (read.view() != key.view() || read.unproto != key.unproto)
    fail("key read from the record's bytes differs from the decoded record's");

  const std::uint8_t *p = data + head;
  const std::uint8_t *end = data + size;
  std::vector<key_plan> plans;
  if (p < end) {
    std::size_t count = *p++ % 64;
    for (std::size_t i = 0; i < count && p < end; ++i) {
      key_plan s;
      s.from_text = (*p & 0x80) != 0;
      s.length = *p++ & 0x7f;
      if (s.from_text) {
        s.offset_byte = p < end ? *p++ : 0;
      } else {
        std::size_t n = static_cast<std::size_t>(end - p) < s.length
                            ? static_cast<std::size_t>(end - p)
                            : s.length;
        s.bytes.assign(p, p + n);
        p += n;
      }
      plans.push_back(std::move(s));
    }
  }
  std::vector<char> text(p, end);

  std::vector<std::vector<char>> owned;
  owned.reserve(plans.size() + 1);
  owned.emplace_back(key.text.begin(), key.text.begin() + static_cast<std::ptrdiff_t>(key.size));
  for (key_plan &s : plans) {
    if (!s.from_text) {
      owned.push_back(std::move(s.bytes));
      continue;
    }
    std::size_t at = s.offset_byte * text.size() / 256;
    std::size_t n = text.size() - at < s.length ? text.size() - at : s.length;
    owned.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::vector<std::string_view> keys;
  keys.reserve(owned.size());
  for (const std::vector<char> &k : owned)
    keys.emplace_back(k.data(), k.size());

  std::string_view t(text.data(), text.size());
  std::vector<std::uint8_t> want = reference_find(t, keys);
  if (find_keys(t, keys) != want)
    fail("the lookup differs from the line-by-line search");
  // Split among threads, the text's parts and the tables' parts start
  // anywhere. Starting threads is slow, so only one input in eight does.
  if (size % 8 == 0 && find_keys(t, keys, 2 + size / 8 % 3) != want)
    fail("the lookup shared by threads differs from the line-by-line search");
  // The found keys, written as a new list in turn and by threads, agree.
  if (size % 8 == 4) {
    list_writer w;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (want[i] != 0)
        write_key(w, keys[i]);
    written_keys shared = write_keys(
        keys.size(),
        [&](std::size_t i, std::string_view &key) {
          key = keys[i];
          return want[i] != 0;
        },
        2 + size / 8 % 3);
    if (shared.view() != w.bytes)
      fail("the list written by threads differs from the list written in turn");
  }
  return 0;
}
