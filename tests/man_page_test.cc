// The manual page names every text the program prints on standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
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

// The nightly job's page documents what its script does: every option of
// its usage line, every variable it reads, every reason it holds a run off
// for, every outcome it logs, every headline of its mails and every status
// it ends with. Read from the script, so that a new one cannot go untold.
TEST(ManPage, NightlyJobsPageTellsAllItsScriptDoes) {
  const std::string page = read_text(BIDCLEAN_NIGHTLY_PAGE);
  const std::string script = read_text(BIDCLEAN_NIGHTLY_JOB);
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(script.empty());
  struct kind {
    const char *what;
    std::regex pattern; // its first group is the word the page must show
  };
  const kind kinds[] = {
      {"option", std::regex(R"((--[a-z-]+)[\] ])")},
      {"variable", std::regex(R"(\$\{?(BIDCLEAN_[A-Z_]+))")},
      {"reason", std::regex(R"(\n *hold ([a-z-]+) )")},
      {"outcome", std::regex(R"(outcome=([a-z-]+)\n)")},
      {"headline", std::regex(R"(headline='([^']+)')")},
      {"status", std::regex(R"(\n *(?:finish|exit) ([0-9]+))")},
  };
  const std::string usage = script.substr(script.find("usage=\""));
  for (const kind &k : kinds) {
    const std::string &from =
        std::string(k.what) == "option" ? usage.substr(0, usage.find('\n')) : script;
    int found = 0;
    for (std::sregex_iterator m(from.begin(), from.end(), k.pattern), end; m != end; ++m) {
      ++found;
      const std::string word = (*m)[1];
      const std::string shown =
          std::string(k.what) == "status" ? ".B " + word + "\n" : as_in_page(word);
      EXPECT_NE(page.find(shown), std::string::npos) << k.what << " missing: " << word;
    }
    EXPECT_GT(found, 0) << "no " << k.what << " found in the script";
  }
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
