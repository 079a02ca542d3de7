// Keys for the key set's and the key table's tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bidclean::testing {

// Keys of 1 to 30 bytes; every third index repeats an earlier key.
inline std::vector<std::string> sample_keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = i % 3 == 2 ? keys[i / 2] : std::string(1 + i % 30, 'K') + std::to_string(i);
    keys.push_back(std::move(key));
  }
  return keys;
}

} // namespace bidclean::testing
