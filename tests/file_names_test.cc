// Finding the fixed names in the working directory: the name itself first,
// then the first name in byte order that is the same with ASCII case
// ignored, else the name itself; and the comparison that finding uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "station/file_names.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;

// The working directory made `dir` for the length of a test.
struct inside {
  fs::path before = fs::current_path();
  explicit inside(const fs::path &dir) { fs::current_path(dir); }
  ~inside() { fs::current_path(before); }
  inside(const inside &) = delete;
  inside &operator=(const inside &) = delete;
};

struct match_case {
  const char *what;
  // Made in a fresh directory: a file of that name, or, after an '@', a
  // symbolic link to nothing.
  std::vector<std::string> entries;
  std::string name;
  std::string found;
};

TEST(FileNames, MatchNameTakesTheNameItselfThenTheFirstInByteOrder) {
  const std::vector<match_case> cases = {
      {"the name itself among names in other letters",
       {"zelko.bid", "Zelko.Bid", "ZELKO.BID", "ZELKO.bid"},
       "ZELKO.BID",
       "ZELKO.BID"},
      {"only names in other letters: the first in byte order",
       {"zelko.bid", "Zelko.Bid", "ZELKO.bid", "zELKO.BID"},
       "ZELKO.BID",
       "ZELKO.bid"},
      {"one name in other letters", {"Nebrika.Dms"}, "nebrika.dms", "Nebrika.Dms"},
      {"no name the same but for letters: the name itself",
       {"ZELKO.BI", "ZELKO.BIDX", "ZELKO BID", "ZELKO.BAK"},
       "ZELKO.BID",
       "ZELKO.BID"},
      {"an empty directory: the name itself", {}, "ZELKO.BID", "ZELKO.BID"},
      {"only ASCII letters fold: [ and { are not one letter", {"a{b"}, "A[B", "A[B"},
      {"bytes past ASCII do not fold", {"\xe9t\xe9"}, "\xc9T\xc9", "\xc9T\xc9"},
      {"an entry that is a dangling link counts as the name itself",
       {"zelko.bid", "@ZELKO.BID"},
       "ZELKO.BID",
       "ZELKO.BID"},
  };
  for (const match_case &c : cases) {
    testing::temp_dir t;
    for (const std::string &e : c.entries)
      if (e[0] == '@')
        fs::create_symlink("nowhere", t / e.substr(1));
      else
        testing::write_file(t / e, e);
    inside here(t.path);
    EXPECT_EQ(match_name(c.name), c.found) << c.what;
  }
}

TEST(FileNames, SameNameIgnoringCaseFoldsAsciiLettersOnly) {
  struct pair_case {
    std::string a, b;
    bool same;
  };
  const std::vector<pair_case> cases = {
      {"ZELKO.BID", "zelko.bid", true},
      {"nebrika.dms", "NeBrIkA.DmS", true},
      {"", "", true},
      {"ZELKO.BID", "ZELKO.BIDX", false},
      {"ZELKO.BIDX", "ZELKO.BID", false},
      {"ZELKO.BID", "ZELKO.BIE", false},
      // Pairs 32 apart that are not letters.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"\xc9", "\xe9", false},
      {std::string("A\0B", 3), std::string("a\0b", 3), true},
      {std::string("A\0B", 3), "a b", false},
  };
  for (const pair_case &c : cases)
    EXPECT_EQ(same_name_ignoring_case(c.a, c.b), c.same) << '"' << c.a << "\" \"" << c.b << '"';
}

} // namespace
} // namespace bidclean
