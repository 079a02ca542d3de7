// The manual page names every text the program prints on standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "run/console_texts.h"
#include "support/roff_text.h"

namespace bidclean {
namespace {

std::string read_text(const char *path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::as_in_example;
using testing::as_in_page;

TEST(ManPage, ShowsEveryConsoleText) {
  const std::string page = read_text(BIDCLEAN_MAN_PAGE);
  ASSERT_FALSE(page.empty());
  for (std::string_view t : text::all_texts)
    EXPECT_NE(page.find(as_in_page(t)), std::string::npos)
        << "missing from the page: " << as_in_page(t);
  // The summary is printed in pieces around the two sizes; the page shows it
  // whole, the sizes in italics.
  std::string line = as_in_page(text::summary) + "\\fIS\\fP" + as_in_page(text::summary_ending) +
                     "\\fIE\\fP" + as_in_page("\n");
  EXPECT_NE(page.find(line), std::string::npos) << "missing from the page: " << line;
}

// The nightly job the page shows, whole, is the script the package ships,
// so the example a sysop copies is the one that CI runs.
TEST(ManPage, ShowsTheShippedNightlyJob) {
  const std::string page = read_text(BIDCLEAN_MAN_PAGE);
  const std::string script = read_text(BIDCLEAN_NIGHTLY_JOB);
  ASSERT_FALSE(script.empty());
  EXPECT_NE(page.find(".EX\n" + as_in_example(script) + ".EE\n"), std::string::npos)
      << "the page does not show " << BIDCLEAN_NIGHTLY_JOB << " as:\n"
      << as_in_example(script);
}

// A text added to console_texts.h but not to all_texts would escape the check
// above, so every string literal in the header must be one of all_texts.
TEST(ManPage, AllTextsListsEveryTextOfTheHeader) {
  std::istringstream header(read_text(BIDCLEAN_CONSOLE_TEXTS));
  const std::set<std::string_view> listed(std::begin(text::all_texts), std::end(text::all_texts));
  int literals = 0;
  for (std::string line; std::getline(header, line);) {
    std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line.compare(first, 2, "//") == 0)
      continue;
    for (std::size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1)) {
      std::string lit;
      for (++q; q < line.size() && line[q] != '"'; ++q) {
        if (line[q] == '\\' && q + 1 < line.size()) {
          ++q;
          lit += line[q] == 'n' ? '\n' : line[q];
        } else {
          lit += line[q];
        }
      }
      ++literals;
      EXPECT_EQ(listed.count(lit), 1u) << "not in all_texts: " << as_in_page(lit);
    }
  }
  EXPECT_EQ(literals, static_cast<int>(std::size(text::all_texts)));
}

} // namespace
} // namespace bidclean
