// The manual page names every text the program prints on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
    std::regex pattern; // its first submatch is the word the page must show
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

// What a command prints on standard output; empty when it fails.
std::string output_of(const std::string &command) {
  std::string out;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.append(buf, n);
  return ::pclose(pipe) == 0 ? out : std::string();
}

// Rendered text without the overstrikes that make bold and underlined
// letters: a character followed by a backspace is dropped.
std::string without_overstrikes(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != '\b') {
      out += c;
      continue;
    }
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
      out.pop_back();
    if (!out.empty())
      out.pop_back();
  }
  return out;
}

// Every kind of hyphen and minus a renderer prints, as the ASCII one.
std::string plain_hyphens(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    bool hyphen = false;
    for (std::string_view glyph : {"\u2010", "\u2011", "\u2212", "\u00ad"})
      if (!hyphen && text.substr(0, glyph.size()) == glyph) {
        hyphen = true;
        text.remove_prefix(glyph.size());
      }
    if (!hyphen) {
      out += text.front();
      text.remove_prefix(1);
    }
    if (hyphen)
      out += '-';
  }
  return out;
}

// The page's words as its source writes them, font changes left out; a
// hyphen written \- (a command's or a path's) is kept apart from one written
// - (a compound word's), which alone a line may end at.
std::set<std::string> source_words(const std::string &page) {
  std::string text;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page.compare(i, 2, "\\-") == 0) {
      text += '\x01';
      ++i;
    } else if (page.compare(i, 2, "\\f") == 0 && i + 2 < page.size()) {
      i += 2;
    } else if (page.compare(i, 2, "\\&") == 0) {
      ++i;
    } else {
      text += page[i] == '"' ? ' ' : page[i];
    }
  }
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    words.insert(w);
  return words;
}

// Breaks at a line's end where the line ends in a hyphen: the end of the
// line's last word and the start of the next line's first word, joined by
// the hyphen. A hyphen that stands alone (a dash) is no break in a word.
std::vector<std::string> broken_words(const std::string &rendered) {
  std::vector<std::string> lines;
  std::istringstream in(plain_hyphens(without_overstrikes(rendered)));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::vector<std::string> broken;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string line = lines[i];
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    if (line.size() < 2 || line.back() != '-' || line[line.size() - 2] == ' ')
      continue;
    std::size_t start = line.find_last_of(' ') + 1; // npos + 1 is 0
    std::istringstream next(lines[i + 1]);
    std::string first;
    next >> first;
    broken.push_back(line.substr(start) + first);
  }
  return broken;
}

// Rendered by man (groff) or by mandoc at any width, no path or command is
// cut at a line's end and no word hyphenated, so that what a reader copies
// works: a line may end only at a hyphen the source writes as a compound
// word's, and never inside a path. groff turns hyphenation back on after
// every example unless the page switches it off for good.
TEST(ManPage, NoPathOrCommandIsHyphenatedWhenRendered) {
  const bool have_groff = std::system("groff -v >/dev/null 2>&1") == 0;
  const bool have_mandoc = std::system("mandoc -V >/dev/null 2>&1") == 0;
  if (!have_groff && !have_mandoc)
    GTEST_SKIP() << "neither groff nor mandoc is installed";
  int pages = 0;
  for (const auto &entry : std::filesystem::directory_iterator(BIDCLEAN_MAN_DIR)) {
    const std::filesystem::path &path = entry.path();
    const std::string ext = path.extension().string();
    if (ext.size() != 2 || ext[1] < '1' || ext[1] > '9')
      continue;
    ++pages;
    const std::set<std::string> words = source_words(read_text(path.c_str()));
    std::string quoted = "'";
    quoted += path.string();
    quoted += "'";
    for (int width : {30, 41, 52, 65, 80}) {
      std::vector<std::string> renderings;
      const std::string w = std::to_string(width);
      if (have_groff) {
        std::string groff = "groff -man -Tutf8 -P-cbou -rLL=";
        groff += w + "n -rLT=";
        groff += w + "n ";
        groff += quoted + " 2>/dev/null";
        renderings.push_back(groff);
      }
      if (have_mandoc) {
        std::string mandoc = "mandoc -Tutf8 -Owidth=";
        mandoc += w + " ";
        mandoc += quoted;
        renderings.push_back(mandoc);
      }
      for (const std::string &command : renderings) {
        SCOPED_TRACE(command);
        const std::string rendered = output_of(command);
        ASSERT_FALSE(rendered.empty()) << "rendered nothing";
        for (const std::string &word : broken_words(rendered)) {
          bool compound = word.find('/') == std::string::npos;
          if (compound) {
            compound = false;
            for (const std::string &source : words)
              compound = compound || source.find(word) != std::string::npos;
          }
          EXPECT_TRUE(compound) << "cut at a line's end: " << word;
        }
      }
    }
  }
  EXPECT_GE(pages, 2) << "no pages found in " << BIDCLEAN_MAN_DIR;
}

} // namespace
} // namespace bidclean
