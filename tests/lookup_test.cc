#include "bidlist/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/lookup_of_keys.h"
#include "support/reference_lookup.h"

namespace bidclean {
namespace {

using namespace std::string_literals;
using testing::reference_find;

struct lookup_case {
  std::string name;
  std::string text;
  std::vector<std::string> keys;
  std::vector<std::uint8_t> found;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t k = 0; k < times; ++k)
    s += piece;
  return s;
}

TEST(Lookup, NamedCases) {
  const std::string overlong_line = std::string(300, 'A') + "HIDDENKEY" + std::string(300, 'B');
  // A line of 72 bytes: the last block of places where a whole word fits has
  // one place. The first block's start at 7, were it taken for the second's,
  // would stand on the line feed, where a key that crosses it begins.
  const std::string short_tail = std::string(7, '.') + "QRS" + std::string(61, '.') + "\nW";
  std::vector<lookup_case> cases = {
      {"substring of a token", "QQ XABCY ZZ", {"ABC"}, {1}},
      {"case-sensitive", "abc ", {"ABC"}, {0}},
      {"empty key in a non-empty list", "X", {""}, {1}},
      {"empty key in a list that starts with NUL", "\0abc"s, {"", "abc"}, {1, 0}},
      {"empty list holds nothing", "", {"", "A"}, {0, 0}},
      {"CR LF line ends", "ABC\r\nDEF\r\n", {"ABC", "ABC\r", "DEF\r\n", "\nDEF"}, {1, 1, 1, 0}},
      {"NUL hides the rest of its line only",
       "AB\0CD EF\nGH\0IJ\nKL"s,
       {"AB", "CD", "EF", "GH", "IJ", "KL"},
       {1, 0, 0, 1, 0, 1}},
      {"keys do not cross lines", "ABC\nDEF", {"CD", "C\nD", "ABC\n", "DEF"}, {0, 0, 1, 1}},
      {"key of one byte next to long keys",
       "xyz 1234567890",
       {"z", "1234567890", "234567891"},
       {1, 1, 0}},
      {"keys that are substrings of others",
       "ABCDEFGH",
       {"ABCDEFGH", "BCD", "ABCDEFGHI", "H"},
       {1, 1, 0, 1}},
      {"keys of one byte followed by byte 0xff",
       "Q\xff R\xff\xff\n\xff"
       "S\xff",
       {"Q", "R", "S", "T", "\xff"},
       {1, 1, 1, 0, 1}},
      {"repeated keys share an answer", "K1 K2", {"K2", "K3", "K2", "K3"}, {1, 0, 1, 0}},
      {"a key at the very end of the text", "......ENDKEY", {"ENDKEY", "ENDKEYS"}, {1, 0}},
      {"a key past a 255-byte boundary", overlong_line, {"HIDDENKEY", "AAAB"}, {1, 0}},
      {"a block's starts stay in their own block", short_tail, {"\nW", "QRS"}, {0, 1}},
      {"keys holding NUL are never found", "A\0B"s, {"A\0B"s, "A"}, {0, 1}},
      // Far more places than a batch holds: the key of 8 bytes is found
      // long before the one of 9 that shares its word.
      {"once every key of a length is found, the word's other lengths are still tried",
       repeat("ACGTACGT ", 5000) + "ACGTACGTA",
       {"ACGTACGT", "ACGTACGTA", "ACGTACGTC"},
       {1, 1, 0}},
  };
  // Long keys on each side of the scan's borders: 8 (the shortest long
  // key), 16 and 17 (16 the longest it hashes from two loads of the
  // text), 22 to 24 (one bit of the end table stands for every length from
  // 23 on), and far past them all.
  const std::string head(8, 'G');
  for (std::size_t len : {8, 9, 15, 16, 17, 18, 22, 23, 24, 25, 71}) {
    const std::string n = std::to_string(len);
    cases.push_back({"key of " + n + " bytes across two runs of a byte, one a byte too long",
                     std::string(len, 'x') + std::string(len, 'y'),
                     {std::string(len - len / 2, 'x') + std::string(len / 2, 'y'),
                      std::string(len, 'y'), std::string(len + 1, 'y')},
                     {1, 1, 0}});
    if (len < 9)
      continue;
    const std::size_t rest = len - head.size();
    std::string two_lines = head + std::string(rest, 'x');
    two_lines += '\n';
    two_lines += head;
    two_lines.append(rest, 'y');
    cases.push_back({"keys of " + n + " bytes and about, alike in their first 8",
                     two_lines,
                     {head + std::string(rest, 'x'), head + std::string(rest, 'y'),
                      head + std::string(rest + 1, 'x'), head + std::string(rest - 1, 'y'),
                      head + std::string(rest - 1, 'x')},
                     {1, 1, 0, 1, 1}});
  }
  for (const lookup_case &c : cases) {
    std::vector<std::string_view> keys(c.keys.begin(), c.keys.end());
    EXPECT_EQ(find_keys(c.text, keys), c.found) << c.name;
    EXPECT_EQ(reference_find(c.text, keys), c.found) << c.name << " (reference)";
    // Split among threads, the text's slices begin anywhere in these cases.
    for (std::size_t threads : {2, 3, 8})
      EXPECT_EQ(find_keys(c.text, keys, threads), c.found)
          << c.name << ", " << threads << " threads";
  }
}

// The keys the program makes are up to 21 bytes long. For every length from
// 15 to 21 the list holds a key that differs from it in the last byte only,
// and one that equals it: a comparison that stops short finds the first.
TEST(Lookup, NearMissesOfEveryLongKeyLength) {
  std::string text;
  std::vector<std::string> owned;
  std::vector<std::uint8_t> want;
  for (std::size_t len = 15; len <= 21; ++len) {
    const std::string head(len - 1, static_cast<char>('A' + len - 15));
    owned.push_back(head + "Z");
    text += head + "Y ";
    want.push_back(0);
    const std::string other(len - 1, static_cast<char>('a' + len - 15));
    owned.push_back(other + "Z");
    text += other + "Z ";
    want.push_back(1);
  }
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  ASSERT_EQ(reference_find(text, keys), want);
  for (std::size_t threads : {1, 4})
    EXPECT_EQ(find_keys(text, keys, threads), want) << threads << " threads";
}

// Texts and keys from a small alphabet with the awkward bytes in it, so that
// keys often occur, overlap, straddle line ends and meet NULs.
TEST(Lookup, AgreesWithTheReferenceOnRandomInput) {
  std::mt19937 rng(20261220);
  const std::string alphabet = "ABab \n\r\0\xff"s;
  auto random_text = [&](std::size_t n, std::size_t letters) {
    std::string s(n, ' ');
    std::uniform_int_distribution<std::size_t> pick(0, letters - 1);
    for (char &c : s)
      c = alphabet[pick(rng)];
    return s;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    std::size_t letters = 2 + trial % (alphabet.size() - 1);
    std::string text =
        random_text(std::uniform_int_distribution<std::size_t>(0, 400)(rng), letters);
    std::vector<std::string> owned;
    std::size_t nkeys = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    for (std::size_t k = 0; k < nkeys; ++k) {
      // Past 16 bytes too, where a key no longer fits the lookup's first two
      // words and is confirmed another way.
      std::size_t len = std::uniform_int_distribution<std::size_t>(0, 24)(rng);
      // Half the keys are cut from the text itself, so hits are common.
      if (rng() % 2 == 0 && text.size() > len) {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - len)(rng);
        owned.push_back(text.substr(at, len));
      } else {
        owned.push_back(random_text(len, letters));
      }
    }
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    std::vector<std::uint8_t> want = reference_find(text, keys);
    ASSERT_EQ(find_keys(text, keys), want) << "trial " << trial;
    // Split among threads, the parts start anywhere: inside a key, right after
    // a NUL that hides the rest of the line, on a line feed.
    std::size_t threads = 2 + static_cast<std::size_t>(trial) % 6;
    ASSERT_EQ(find_keys(text, keys, threads), want)
        << "trial " << trial << ", " << threads << " threads";
  }
}

TEST(Lookup, PartsOfALongTextFindWhatTheWholeFinds) {
  // One line with no line feed, a NUL near its middle, keys all along it.
  std::string text;
  std::vector<std::string> owned;
  for (int i = 0; i < 5000; ++i) {
    owned.push_back("KEY" + std::to_string(i * 7919 % 100000));
    text += owned.back() + (i % 97 == 0 ? "  " : " ");
  }
  text[text.size() / 2] = '\0';
  text += "BEHINDNUL\nAFTER\0HIDDEN\nLAST"s;
  owned.insert(owned.end(), {"BEHINDNUL", "AFTER", "HIDDEN", "LAST", "\nAFTER", owned.front()});
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  std::vector<std::uint8_t> want = reference_find(text, keys);
  EXPECT_EQ(std::vector<std::uint8_t>(want.end() - 6, want.end()),
            (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1}));
  for (std::size_t threads : {1, 2, 3, 16, 64})
    EXPECT_EQ(find_keys(text, keys, threads), want) << threads << " threads";
}

TEST(Lookup, ManyKeysSharingALongPrefix) {
  // Keys alike in their first bytes all land under one prefix entry.
  std::vector<std::string> owned;
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    owned.push_back("U_123045" + std::to_string(i));
    if (i % 3 == 0)
      text += owned.back() + " ";
  }
  owned.push_back("U_12304");
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  EXPECT_EQ(find_keys(text, keys), reference_find(text, keys));
}

// Enough keys that the threads each gather their own share of what the
// filters need, of every length from 2 to 21: the keys of 8 bytes or more
// differ in their bytes 4 to 8, so that what one thread gathered is not also
// gathered by another. Half of them are in the text, the others hold a byte
// the text lacks, so which are found is known.
TEST(Lookup, ManyKeysGatheredBySeveralThreads) {
  constexpr std::size_t count = 400000;
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> owned;
  std::vector<std::uint8_t> want;
  std::string text;
  std::size_t line = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string number;
    for (std::size_t n = i; number.size() < 4; n /= digits.size())
      number += digits[n % digits.size()];
    std::size_t size = 2 + i % 20;
    std::string key = size >= 8 ? "KKK" + number : size >= 4 ? number : "AB";
    key.resize(size, 'K');
    bool in_text = i % 2 == 0;
    if (!in_text)
      key[key.size() / 2] = '#';
    owned.push_back(key);
    want.push_back(in_text ? 1 : 0);
    if (in_text) {
      text += key + ' ';
      if (++line % 16 == 0)
        text += '\n';
    }
  }
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  for (std::size_t threads : {1, 8})
    EXPECT_EQ(find_keys(text, keys, threads), want) << threads << " threads";
}

// A crowded list, as after a flood of BIDs of few letters: every place
// starts keys of every short length, found again and again, and words of
// long keys of every length. The keys of one to seven T, and long keys that
// the rest lacks, only stand in the last line, after every other key of
// their length was found many times: a class of short keys given up as all
// found too early, or a long key counted as found before it was, is lost.
TEST(Lookup, CrowdedListOfFewLetters) {
  std::mt19937 rng(36);
  auto letters = [&](std::string_view from, std::size_t n) {
    std::string s(n, ' ');
    for (char &c : s)
      c = from[rng() % from.size()];
    return s;
  };
  std::string text;
  for (int line = 0; line < 3000; ++line) {
    for (int bid = 0; bid < 4; ++bid)
      text += letters("ACG", 1 + rng() % 13) + ' ';
    text += '\n';
  }
  text += "TTTTTTT";
  std::vector<std::string> owned;
  for (std::string key(1, 'A'); key.size() <= 5;) {
    owned.push_back(key);
    // The next string of three letters, one longer after the last.
    std::size_t at = key.size();
    while (at > 0 && key[at - 1] == 'G')
      key[--at] = 'A';
    if (at == 0)
      key.insert(0, 1, 'A');
    else
      key[at - 1] = key[at - 1] == 'A' ? 'C' : 'G';
  }
  for (std::size_t n = 1; n <= 13; ++n) {
    owned.push_back(std::string(n, 'T'));
    owned.push_back(letters("ACG", n - 1) + 'X');
  }
  for (int k = 0; k < 3000; ++k)
    owned.push_back(letters(k % 2 == 0 ? "ACG" : "ACGT", 8 + rng() % 6));
  std::sort(owned.begin(), owned.end());
  owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
  std::size_t late = 0;
  for (const std::string &key : owned)
    if (key.size() >= 8 && key.find_first_not_of("ACG") == std::string::npos &&
        text.find(key) == std::string::npos && late++ < 100)
      text += ' ' + key;
  ASSERT_GT(late, 50U);
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  std::vector<std::uint8_t> want = reference_find(text, keys);
  ASSERT_EQ(want[static_cast<std::size_t>(std::find(owned.begin(), owned.end(), "TTTTTTT") -
                                          owned.begin())],
            1);
  for (std::size_t threads : {1, 2, 7})
    EXPECT_EQ(find_keys(text, keys, threads), want) << threads << " threads";
}

TEST(Lookup, MegabyteLineWithoutLineFeed) {
  std::string text(4 << 20, 'A');
  text.replace(1 << 20, 7, "NEEDLE1");
  text.replace(text.size() - 7, 7, "NEEDLE2");
  std::vector<std::string_view> keys{"NEEDLE1", "NEEDLE2", "NEEDLE3",
                                     std::string_view(text).substr(0, 300)};
  EXPECT_EQ(find_keys(text, keys), (std::vector<std::uint8_t>{1, 1, 0, 1}));
}

} // namespace
} // namespace bidclean
