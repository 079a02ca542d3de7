// The lookup of a run's keys in the BID list text, all keys at once.
//
// A key is found when it occurs as a case-sensitive run of bytes inside one
// line of the text. A line ends after its line feed, which belongs to it, or
// at the end of the text; a NUL byte hides the rest of its line. An empty key
// is found in every non-empty text.
//
// Keys may be of any length. Keys of more than 70 bytes that share their
// first 8 bytes with another key are tried through a list of their lengths
// (`long_lengths` in lookup.cc) rather than a bit each. The run's keys are
// never that long, but the path stays: this is the program's general
// substring search, the fuzzer and the reference tests draw keys longer than
// the run makes, and it costs nothing when no key is that long.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bidclean {

// Keys stored back to back: key i is bytes[starts[i], starts[i + 1]).
struct packed_keys {
  const char *bytes = nullptr;
  const std::uint32_t *starts = nullptr; // count + 1 of them
  std::size_t count = 0;
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  std::string_view operator[](std::size_t i) const {
    return {bytes + starts[i], starts[i + 1] - starts[i]};
  }
};

// One flag per key, 1 when the key occurs in the text. Costs one pass over the
// text plus the total size of the keys, however many keys there are; long
// texts are scanned by several threads.
std::vector<std::uint8_t> find_keys(std::string_view text, packed_keys keys);

// The same, with the scan of the text shared by this many threads.
std::vector<std::uint8_t> find_keys(std::string_view text, packed_keys keys, std::size_t threads);

// The same for keys held apart, packed first; their bytes must come to less
// than 4 GiB.
std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys);
std::vector<std::uint8_t> find_keys(std::string_view text, std::span<const std::string_view> keys,
                                    std::size_t threads);

} // namespace bidclean
