// Random station directories for the differential test: a store of records
// with awkward fields, a list that holds some of their keys among noise, both
// under odd names and kinds, and a few ways to make the run fail.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/defined_key.h"
#include "support/test_support.h"

namespace bidclean::testing {

using rng_t = std::mt19937_64;

struct entry {
  enum kind_t { file, directory, link } kind = file;
  std::string name;
  std::string content;
  mode_t mode = 0644;
};

struct case_input {
  std::vector<entry> entries;
  std::vector<std::string> args;
  std::optional<std::uint64_t> file_size_limit; // makes the writing of the new list fail
  bool second_run = false; // run both programs again on what the first run left
};

// Makes the case's entries in `dir`.
inline void materialise(const case_input &in, const std::filesystem::path &dir) {
  for (const entry &e : in.entries) {
    std::filesystem::path p = dir / e.name;
    switch (e.kind) {
    case entry::file:
      write_file(p, e.content);
      ::chmod(p.c_str(), e.mode);
      break;
    case entry::directory:
      std::filesystem::create_directory(p);
      break;
    case entry::link:
      std::filesystem::create_symlink(e.content, p);
      break;
    }
  }
}

class generator {
public:
  explicit generator(std::uint64_t seed) : rng_(seed) {}

  case_input make() {
    case_input in;
    make_pool();
    std::string store = make_store();
    std::vector<std::string> keys = store_keys(store);

    // The message store, under its own name or another case of it.
    int s = pick(100);
    if (s < 5) {
      // no store at all
    } else if (s < 75) {
      add(in, "nebrika.dms", store);
    } else if (s < 85) {
      add(in, one_of({"NEBRIKA.DMS", "Nebrika.Dms", "nebrika.DMS"}), store);
    } else if (s < 90) {
      // Two spellings: the exact one wins, or the first in byte order.
      add(in, one_of({"nebrika.dms", "Nebrika.dms"}), store);
      add(in, "NEBRIKA.DMS", make_store());
    } else if (s < 95) {
      add_dir(in, one_of({"nebrika.dms", "NEBRIKA.DMS"}));
      if (coin())
        add(in, "Nebrika.Dms", store);
    } else {
      add_link(in, one_of({"nebrika.dms", "NEBRIKA.DMS"}));
      if (coin())
        add(in, "nebrika.Dms", store);
    }

    // The BID list, likewise.
    std::string list = make_list(keys);
    mode_t mode = one_of<mode_t>({0644, 0644, 0600, 0640, 0444, 0666, 0755});
    int l = pick(100);
    if (l < 7) {
      // no list
    } else if (l < 75) {
      add(in, "ZELKO.BID", list, mode);
    } else if (l < 85) {
      add(in, one_of({"zelko.bid", "Zelko.Bid", "ZELKO.bid"}), list, mode);
    } else if (l < 90) {
      add(in, one_of({"ZELKO.BID", "Zelko.bid"}), list, mode);
      add(in, "zelko.bid", make_list(keys), mode);
    } else if (l < 95) {
      add_dir(in, one_of({"ZELKO.BID", "Zelko.Bid"}));
      if (coin())
        add(in, "zelko.bid", list, mode);
    } else if (l < 97) {
      add_link(in, one_of({"ZELKO.BID", "zelko.bid"}));
      if (coin())
        add(in, "Zelko.BID", list, mode);
    } else if (l < 99) {
      // A link to the list kept elsewhere: the list it leads to is replaced.
      add_dir(in, "lists");
      add(in, "lists/station.bid", list, mode);
      add_link(in, "ZELKO.BID", "lists/station.bid");
    } else {
      add_link(in, "ZELKO.BID", "/proc/self/mem"); // reads fail with an I/O error
    }

    // What an earlier run may have left, and a neighbour or two.
    int t = pick(100);
    if (t < 20)
      add(in, "ZKBID$$$", noise_text(pick(300)), one_of<mode_t>({0644, 0444, 0600}));
    else if (t < 23)
      add_dir(in, "ZKBID$$$");
    else if (t < 28)
      add(in, "zkbid$$$", noise_text(pick(40)));
    if (pick(10) == 0)
      add(in, "README.TXT", "not a list\n");
    if (pick(10) == 0)
      in.args = {one_of({"-h", "--help", "x", "ZELKO.BID"})};
    if (pick(25) == 0)
      in.file_size_limit = static_cast<std::uint64_t>(pick(200));
    in.second_run = pick(2) == 0;
    return in;
  }

private:
  rng_t rng_;
  std::vector<std::string> bid_pool_;
  std::vector<std::string> from_pool_;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool coin() { return (rng_() & 1) != 0; }
  unsigned char byte() { return static_cast<unsigned char>(rng_()); }
  template <class T> T one_of(std::initializer_list<T> v) {
    return *(v.begin() + pick(static_cast<int>(v.size())));
  }
  const char *one_of(std::initializer_list<const char *> v) { return one_of<const char *>(v); }

  static void add(case_input &in, std::string name, std::string content, mode_t mode = 0644) {
    in.entries.push_back({entry::file, std::move(name), std::move(content), mode});
  }
  static void add_dir(case_input &in, std::string name) {
    in.entries.push_back({entry::directory, std::move(name), "", 0755});
  }
  static void add_link(case_input &in, std::string name, std::string target = "no-such-target") {
    in.entries.push_back({entry::link, std::move(name), std::move(target), 0});
  }

  std::string mixed_case(std::string s) {
    for (char &c : s) {
      if (pick(3) != 0)
        continue;
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }

  std::string random_text(int n, std::string_view alphabet) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    return s;
  }

  std::string noise_text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      int k = pick(20);
      s += k == 0   ? '\n'
           : k == 1 ? ' '
           : k == 2 ? '\r'
           : k == 3 ? static_cast<char>(byte())
                    : static_cast<char>('!' + pick(94));
    }
    return s;
  }

  void make_pool() {
    static const char *const fixed[] = {
        "DB0ABC_1234",   "12345a",        "SP7XYZ_9", "ab1cde",  "X", "",
        "ABCDEFGHIJKLM", "abcdefghijklm", "a\nb",     "CR\rBID", "1", "22",
        "Q_Q",           "ZZZZ",          "x\xe4y"};
    bid_pool_.clear();
    int n = 2 + pick(8);
    for (int i = 0; i < n; ++i) {
      if (coin())
        bid_pool_.push_back(fixed[pick(static_cast<int>(std::size(fixed)))]);
      else
        bid_pool_.push_back(random_text(pick(14), "ABCDEFabcdef0123456789_-"));
    }
    static const char *const froms[] = {"AB1CDE", "ab1cde", "X",       "",      "SEVEN77",
                                        "a\nb",   "\nXYZ",  "DB0\rAB", "OE3XYZ"};
    from_pool_.clear();
    n = 1 + pick(4);
    for (int i = 0; i < n; ++i)
      from_pool_.push_back(coin() ? froms[pick(static_cast<int>(std::size(froms)))]
                                  : random_text(pick(8), "ABCabc0123\n"));
  }

  // Writes `text` into a field: cut at its width, NUL behind it when it is
  // shorter, and random bytes or zeros behind that NUL.
  void put_field(std::string &rec, std::size_t off, std::size_t width, const std::string &text) {
    bool garbage = pick(3) == 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (i < text.size())
        rec[off + i] = text[i];
      else if (i == text.size())
        rec[off + i] = '\0';
      else
        rec[off + i] = garbage ? static_cast<char>(byte()) : '\0';
    }
  }

  std::string unproto_bid() {
    std::string core = mixed_case("unproto_msg");
    switch (pick(4)) {
    case 0:
      return core;
    case 1:
      return random_text(pick(3), "xY1") + core;
    case 2:
      return core + random_text(1 + pick(2), "xY1\n");
    default:
      return core.substr(0, 10) + "X"; // nearly, but not unproto
    }
  }

  std::string make_record() {
    std::string rec(128, '\0');
    if (pick(8) != 0)
      for (char &c : rec)
        c = static_cast<char>(byte());
    std::string bid;
    int k = pick(100);
    if (k < 55)
      bid = bid_pool_[static_cast<std::size_t>(pick(static_cast<int>(bid_pool_.size())))];
    else if (k < 65)
      bid =
          mixed_case(bid_pool_[static_cast<std::size_t>(pick(static_cast<int>(bid_pool_.size())))]);
    else if (k < 85)
      bid = unproto_bid();
    else if (k < 92)
      bid = random_text(13, "ABCabc0123456789\n\r_"); // fills the field, no NUL
    else if (k < 96)
      bid = random_text(pick(14), "ABCabc01\n\r \t");
    else
      bid = ""; // an empty key
    put_field(rec, 104, 13, bid);
    std::string from =
        from_pool_[static_cast<std::size_t>(pick(static_cast<int>(from_pool_.size())))];
    if (pick(6) == 0)
      from = random_text(7, "ABCabc0123\n"); // no NUL
    put_field(rec, 28, 7, from);
    // Times: anything from 0 to 255, often from a few values so keys repeat.
    for (std::size_t off = 10; off < 14; ++off)
      rec[off] =
          static_cast<char>(pick(3) == 0 ? byte() : static_cast<unsigned char>(pick(4) * 11));
    return rec;
  }

  std::string make_store() {
    std::string s;
    int shape = pick(20);
    int n = shape == 0 ? 0 : shape == 1 ? 1 : pick(61);
    for (int i = 0; i < n; ++i) {
      if (!s.empty() && pick(6) == 0)
        s += s.substr(s.size() - 128); // the same record twice
      else
        s += make_record();
    }
    if (pick(6) == 0) {
      int m = 1 + pick(127);
      for (int i = 0; i < m; ++i)
        s += static_cast<char>(byte()); // a trailing partial record
    }
    return s;
  }

  // The keys of the store's whole records, derived from the rules.
  static std::vector<std::string> store_keys(const std::string &store) {
    std::vector<std::string> keys;
    for (std::size_t at = 0; at + 128 <= store.size(); at += 128)
      keys.push_back(defined_key(std::string_view(store).substr(at, 128)));
    return keys;
  }

  std::string separator() {
    int k = pick(30);
    if (k < 18)
      return " ";
    if (k < 23)
      return "\n";
    if (k < 25)
      return "\r\n";
    if (k < 27)
      return "\t";
    if (k < 28)
      return std::string(1, '\0');
    if (k < 29)
      return "";
    return " \n";
  }

  std::string make_list(const std::vector<std::string> &keys) {
    int shape = pick(40);
    if (shape < 3)
      return "";
    if (shape == 3)
      return std::string(1, '\0');
    if (shape == 4)
      return noise_text(1 + pick(600));
    bool overlong_lines = pick(4) == 0; // no line feeds: lines far beyond 255 bytes
    std::string s;
    int tokens = pick(80);
    for (int i = 0; i < tokens; ++i) {
      std::string tok;
      int k = pick(100);
      if (!keys.empty() && k < 45) {
        tok = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
      } else if (!keys.empty() && k < 55) {
        tok = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
        if (!tok.empty()) {
          int m = pick(3);
          if (m == 0)
            tok = mixed_case(tok); // mostly a miss
          else if (m == 1)
            tok = tok.substr(0, static_cast<std::size_t>(pick(static_cast<int>(tok.size()))));
          else
            tok = random_text(1 + pick(3), "xyZ0").append(tok).append(random_text(pick(3), "q9"));
        }
      } else if (k < 65) {
        tok = bid_pool_[static_cast<std::size_t>(pick(static_cast<int>(bid_pool_.size())))];
      } else if (k < 70 && !keys.empty()) {
        // A key pushed across byte 255 of its line.
        tok = std::string(static_cast<std::size_t>(240 + pick(20)), '.') +
              keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
      } else {
        tok = noise_text(pick(14));
      }
      std::string sep = separator();
      if (overlong_lines && sep.find('\n') != std::string::npos)
        sep = " ";
      s += tok + sep;
    }
    return s;
  }
};

} // namespace bidclean::testing
