/*
 * Settles a name by a direct existence check first, and lists the directory only when that fails,
 * comparing entries through a locale-independent fold.
 */
#include "station/file_names.h"

#include <algorithm>
#include <vector>

#include "platform/posix_fs.h"

namespace bidclean {

namespace {

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  // Equal sizes are checked first, since std::equal would otherwise read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

std::string match_name(const std::string &name) {
  if (sys::entry_exists(name))
    return name;
  std::vector<std::string> names;
  if (!sys::list_dir(".", names))
    return name;
  std::string best;
  // Keeping the smallest match makes the result independent of listing order: "ABC" beats "Abc".
  for (const std::string &n : names)
    if (same_name_ignoring_case(n, name) && (best.empty() || n < best))
      best = n;
  return best.empty() ? name : best;
}

} // namespace bidclean
