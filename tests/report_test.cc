// bidclean-report run end to end in scratch directories: its warnings, its
// options, its JSON read back, and its new list against what bidclean then
// writes on random stations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "report/report_texts.h"
#include "run/console_texts.h"
#include "support/random_station.h"
#include "support/roff_text.h"
#include "support/test_support.h"

#if !defined(BIDCLEAN_REPORT_BINARY) || !defined(BIDCLEAN_REPORT_MAN_PAGE) ||                      \
    !defined(BIDCLEAN_VERSION)
#error "BIDCLEAN_REPORT_BINARY, BIDCLEAN_REPORT_MAN_PAGE and BIDCLEAN_VERSION must be defined"
#endif

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::as_in_page;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

run_result report(const fs::path &dir, std::vector<std::string> args = {}) {
  testing::run_options opt;
  opt.args = std::move(args);
  return testing::run_program(BIDCLEAN_REPORT_BINARY, dir, opt);
}

json report_json(const fs::path &dir, std::vector<std::string> args = {}) {
  args.emplace_back("--json");
  run_result r = report(dir, args);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
  json j = json::parse(r.out); // throws, failing the test, when it is no JSON
  EXPECT_EQ(j["warnings"].empty(), r.status == 0);
  return j;
}

std::set<std::string> warning_codes(const json &j) {
  std::set<std::string> codes;
  for (const json &w : j.at("warnings"))
    codes.insert(w.at("code").get<std::string>());
  return codes;
}

// Every entry of the directory with its bytes, to show that nothing changed.
struct warning_case {
  const char *name;
  std::vector<record_fields> records;
  std::string tail; // bytes after the last whole record
  std::string list;
  std::set<std::string> codes; // the warnings raised, nothing else
};

// Each warning: a case that raises it and a near miss that raises nothing.
TEST(Report, WarningsAndTheirNearMisses) {
  const std::string dots253(253, '.');
  const warning_case cases[] = {
      {"no record, a list", {}, "", "ABC ", {"empty-store", "most-words-go"}},
      {"no record, an empty list", {}, "", "", {}},
      {"two of three words go", {{"A1"}, {"B2"}}, "", "A1 X1 X2 ", {"most-words-go"}},
      {"two of four words go", {{"A1"}, {"B2"}}, "", "A1 B2 X1 X2 ", {}},
      {"a lower-case BID in the list",
       {{"12345a"}, {"A1"}, {"B2"}},
       "",
       "12345a A1 B2 ",
       {"case-only"}},
      {"an unproto key with another case",
       {{"unproto_msg", "ab1cde", 1, 2, 3, 4}, {"A1"}},
       "",
       "U_1234AB1CDE A1 ",
       {"case-only"}},
      {"a word that differs in more than case",
       {{"12345a"}, {"A1"}, {"B2"}},
       "",
       "12345b A1 B2 ",
       {}},
      {"a key hidden by a NUL, not by case",
       {{"12345a"}, {"A1"}, {"B2"}},
       "",
       std::string("A1 B2 \0 12345A\n", 15),
       {}},
      {"a key kept inside a longer word", {{"ABC"}, {"A1"}}, "", "XABC A1 ", {"inside-words"}},
      {"the same key also as a word", {{"ABC"}, {"A1"}}, "", "XABC ABC A1 ", {}},
      {"a line of 256 bytes", {{"A1"}}, "", "A1 " + dots253, {"long-lines"}},
      {"a line of 255 bytes and its line feed", {{"A1"}}, "", "A1 " + dots253.substr(1) + "\n", {}},
      {"a trailing piece of 5 bytes", {{"A1"}}, "12345", "A1 ", {"store-tail"}},
      {"whole records only", {{"A1"}}, "", "A1 ", {}},
  };
  for (const warning_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "nebrika.dms", make_store(c.records) + c.tail);
    write_file(d / "ZELKO.BID", c.list);
    json j = report_json(d.path);
    EXPECT_EQ(warning_codes(j), c.codes);
    run_result human = report(d.path);
    EXPECT_EQ(human.status, c.codes.empty() ? 0 : 1);
    EXPECT_EQ(human.err, "");
    for (const char *code : {"empty-store", "most-words-go", "case-only", "inside-words",
                             "long-lines", "store-tail", "leftover", "empty-bids"})
      EXPECT_EQ(human.out.find(std::string("\nwarning ") + code + ": ") != std::string::npos,
                c.codes.count(code) == 1)
          << code << " in:\n"
          << human.out;
    EXPECT_EQ(human.out.find("\nno warnings\n") != std::string::npos, c.codes.empty());
  }
}

// A station with a little of everything, every figure read back from the JSON.
TEST(Report, JsonFigures) {
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"aaa111"},
                                            {"gone1"},
                                            {"unproto_msg", "AB1CDE", 9, 5, 30, 7},
                                            {"aaa111"},
                                            {""},
                                            {"bbb222"},
                                            {"UNPROTO_MSG", "Q", 1, 2, 3, 4}}) +
                                    "xyz");
  // Three lines: the first ends in a carriage return, a NUL hides the end of
  // the second, which is 306 bytes long.
  const std::string list = std::string("AAA111 U_95307AB1CDE old9 bbb222\r\nZZZ ") + '\0' + ' ' +
                           std::string(300, 'w') + "\nXAAA111 ";
  write_file(d / "ZELKO.BID", list);
  json j = report_json(d.path);

  const json &store = j.at("store");
  EXPECT_EQ(store.at("file"), "nebrika.dms");
  EXPECT_EQ(store.at("bytes"), 7 * 128 + 3);
  EXPECT_EQ(store.at("records"), 7);
  EXPECT_EQ(store.at("ignored_tail_bytes"), 3);
  EXPECT_EQ(store.at("distinct_keys"), 6); // AAA111 GONE1 U_95307AB1CDE "" BBB222 U_1234Q
  EXPECT_EQ(store.at("unproto_records"), 2);
  EXPECT_EQ(store.at("empty_bids"), 1);

  const json &l = j.at("list");
  EXPECT_EQ(l.at("file"), "ZELKO.BID");
  EXPECT_EQ(l.at("bytes"), list.size());
  EXPECT_EQ(l.at("lines"), 3);
  EXPECT_EQ(l.at("words"), 7); // AAA111 U_95307AB1CDE old9 bbb222 ZZZ www... XAAA111
  EXPECT_EQ(l.at("longest_line"), 306);
  EXPECT_EQ(l.at("long_lines"), 1);
  EXPECT_EQ(l.at("has_nul"), true);
  EXPECT_EQ(l.at("has_cr"), true);

  const json &run = j.at("run");
  // AAA111 twice, U_95307AB1CDE and the empty key are kept; BBB222 is not.
  EXPECT_EQ(run.at("kept_records"), 4);
  EXPECT_EQ(run.at("kept_keys"), 3);
  EXPECT_EQ(run.at("new_list_bytes"), std::string("AAA111 U_95307AB1CDE AAA111  ").size());
  EXPECT_EQ(run.at("dropped_words"), 5);

  const json &checks = j.at("checks");
  EXPECT_EQ(checks.at("case_only_words"), 1);
  EXPECT_EQ(checks.at("case_only_examples"), json::array({"bbb222"}));
  EXPECT_EQ(checks.at("inside_words_only_keys"), 0);
  EXPECT_EQ(checks.at("inside_words_only_examples"), json::array());

  EXPECT_EQ(warning_codes(j),
            (std::set<std::string>{"most-words-go", "case-only", "long-lines", "store-tail"}));
  // Each message: the warning's text and its figures, as the printed line.
  const std::map<std::string, std::string> messages = {
      {"most-words-go", "more than half of the list's words would go: 5 of 7"},
      {"case-only", "words that would be kept if case were ignored (keys are upper case, the "
                    "lookup is not): 1, e.g. bbb222"},
      {"long-lines", "lines longer than 255 bytes: 1"},
      {"store-tail", "bytes ending the store, a piece shorter than a record that a run ignores: 3"},
  };
  run_result human = report(d.path);
  for (const json &w : j.at("warnings")) {
    const std::string code = w.at("code").get<std::string>();
    EXPECT_EQ(w.at("message"), messages.at(code));
    EXPECT_NE(human.out.find("\nwarning " + code + ": " + messages.at(code) + "\n"),
              std::string::npos)
        << human.out;
  }
}

// Records with an empty BID are kept by any list that is not empty, each a
// lone space in the new list: most of the kept ones empty is warned of, with
// the count the nightly job reads; a few among real keys, or an empty list
// that keeps none, are not.
TEST(Report, MostlyEmptyBidsAreWarnedOf) {
  struct empty_case {
    const char *name;
    std::vector<record_fields> records;
    std::string list;
    std::int64_t kept_empty;
    bool warned;
  };
  const std::vector<empty_case> cases = {
      {"three of four kept records empty", {{""}, {"AAA"}, {""}, {""}}, "AAA GONE ", 3, true},
      {"half of them empty is not most", {{""}, {"AAA"}}, "AAA ", 1, false},
      {"one among real keys", {{"AAA"}, {""}, {"BBB"}}, "AAA BBB ", 1, false},
      {"an empty list keeps none", {{""}, {""}}, "", 0, false},
  };
  for (const empty_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "nebrika.dms", make_store(c.records));
    write_file(d / "ZELKO.BID", c.list);
    json j = report_json(d.path);
    const json &run = j.at("run");
    EXPECT_EQ(run.at("kept_empty_bids"), c.kept_empty);
    EXPECT_EQ(warning_codes(j).count("empty-bids"), c.warned ? 1u : 0u);
    if (!c.warned)
      continue;
    const std::string message = "most records a run keeps have an empty BID, which the new list "
                                "holds as a lone space: " +
                                std::to_string(c.kept_empty) + " of " +
                                std::to_string(run.at("kept_records").get<std::int64_t>());
    EXPECT_NE(report(d.path).out.find("\nwarning empty-bids: " + message + "\n"),
              std::string::npos);
    EXPECT_NE(report(d.path, {"--figures"})
                  .out.find("\nrun.kept_empty_bids=" + std::to_string(c.kept_empty) + "\n"),
              std::string::npos);
  }
}

// A store large enough to be walked by several threads, which leave the run's
// key table without its index: the checks that look words up among the keys
// and the unproto count must come out as on a small store.
TEST(Report, LargeStoreGivesTheSameChecks) {
  temp_dir d;
  std::vector<record_fields> recs;
  std::string list;
  for (int i = 0; i < 70000; ++i) {
    const std::string digits = std::to_string(1000000 + i);
    if (i % 7 == 0) {
      recs.push_back({"unproto_msg", "Q", 1, 2, 3, static_cast<unsigned>(i % 100)});
      continue;
    }
    recs.push_back({std::string(1, 'b') + digits}); // the key is B and the digits
    if (i % 2 == 0)
      list += std::string(1, 'B') + digits + " ";
  }
  // Three keys the list holds in lower case only: kept if case were ignored.
  list += "b1000001 b1000003 b1000005 ";
  write_file(d / "nebrika.dms", make_store(recs));
  write_file(d / "ZELKO.BID", list);
  json j = report_json(d.path);
  EXPECT_EQ(j.at("store").at("records"), 70000);
  EXPECT_EQ(j.at("store").at("unproto_records"), 10000);
  EXPECT_EQ(j.at("checks").at("case_only_words"), 3) << j.at("checks").dump();
}

TEST(Report, KeptAndDroppedOneALine) {
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"ccc"}, {"aaa"}, {"gone"}, {"ccc"}, {"bbb"}}));
  write_file(d / "ZELKO.BID", "AAA old1 CCC\nold2 old1 BBB\n");
  run_result kept = report(d.path, {"--kept"});
  EXPECT_EQ(kept.out, "CCC\nAAA\nBBB\n");
  EXPECT_EQ(kept.status, 0);
  run_result dropped = report(d.path, {"--dropped"});
  EXPECT_EQ(dropped.out, "old1\nold2\nold1\n");
  EXPECT_EQ(dropped.status, 0);
  run_result list = report(d.path, {"--new-list", "-"});
  EXPECT_EQ(list.out, "CCC AAA CCC BBB ");
  EXPECT_EQ(list.status, 0);
}

struct option_case {
  std::vector<std::string> args;
  const char *out_starts; // nullptr: standard output is empty
  int status;
  bool usage_on_stderr;
};

TEST(Report, Options) {
  const std::string version = std::string("bidclean-report ") + BIDCLEAN_VERSION + "\n";
  const option_case cases[] = {
      {{"--bogus"}, nullptr, 2, true},
      {{"-x"}, nullptr, 2, true},
      {{"extra"}, nullptr, 2, true},
      {{"--new-list"}, nullptr, 2, true},
      {{"--new-list", ""}, nullptr, 2, true},
      {{"-C"}, nullptr, 2, true},
      {{"-C", ""}, nullptr, 2, true},
      {{"--kept", "--json"}, nullptr, 2, true},
      {{"--dropped", "--new-list", "-"}, nullptr, 2, true},
      {{"--json=yes"}, nullptr, 2, true},
      {{"--help"}, "usage: bidclean-report ", 0, false},
      {{"-h"}, "usage: bidclean-report ", 0, false},
      {{"--version"}, version.c_str(), 0, false},
      {{"-V"}, version.c_str(), 0, false},
      {{"--kept", "--dropped"}, nullptr, 2, true},
  };
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"A1"}}));
  write_file(d / "ZELKO.BID", "A1 ");
  const std::string before = testing::station_state(d.path);
  for (const option_case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args)
      shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    run_result r = report(d.path, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out_starts == nullptr)
      EXPECT_EQ(r.out, "");
    else
      EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("\nusage: bidclean-report ") != std::string::npos, c.usage_on_stderr)
        << r.err;
  }
  EXPECT_EQ(testing::station_state(d.path), before);
}

TEST(Report, DirectoryOption) {
  temp_dir d, elsewhere;
  fs::create_directory(d / "station");
  write_file(d / "station" / "NEBRIKA.DMS", make_store({{"A1"}, {"B2"}}));
  write_file(d / "station" / "zelko.bid", "A1 C3 ");
  run_result inside = report(d / "station");
  run_result from_outside = report(elsewhere.path, {"-C", (d / "station").string()});
  EXPECT_EQ(from_outside.out, inside.out);
  EXPECT_EQ(from_outside.status, 0);
  EXPECT_NE(inside.out.find("store NEBRIKA.DMS\n"), std::string::npos) << inside.out;
  EXPECT_NE(inside.out.find("list zelko.bid\n"), std::string::npos) << inside.out;
  run_result relative = report(d.path, {"-C", "station", "--kept"});
  EXPECT_EQ(relative.out, "A1\n");

  run_result missing = report(elsewhere.path, {"-C", "no-such-dir"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "bidclean-report: no-such-dir: No such file or directory\n");
}

// The time now as the report writes it; in UTC, so that such times sort as
// strings.
std::string utc_now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss clock{now - day};
  char s[32];
  (void)std::snprintf(s, sizeof s, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()),
                      static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
  return s;
}

// The JSON names the directory as given and as the system resolves it, the
// version and the time it was taken.
TEST(Report, JsonNamesTheDirectoryTheVersionAndTheTime) {
  temp_dir d;
  fs::create_directory(d / "station");
  write_file(d / "station" / "nebrika.dms", make_store({{"A1"}}));
  write_file(d / "station" / "ZELKO.BID", "A1 ");
  fs::create_directory_symlink(d / "station", d / "link");
  const std::string before = utc_now();
  const json here = report_json(d / "station");
  const json relative = report_json(d.path, {"-C", "link"});
  const std::string after = utc_now();
  const std::string resolved = fs::canonical(d / "station").string();
  EXPECT_EQ(here.at("directory"), json({{"given", "."}, {"resolved", resolved}}));
  EXPECT_EQ(relative.at("directory"), json({{"given", "link"}, {"resolved", resolved}}));
  EXPECT_EQ(here.at("version"), BIDCLEAN_VERSION);
  for (const json *j : {&here, &relative}) {
    const std::string t = j->at("time").get<std::string>();
    EXPECT_EQ(t.size(), before.size()) << t;
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
  }
}

struct error_case {
  const char *name;
  std::function<void(const fs::path &)> make;
  std::vector<std::string> args;
  json error;          // file, cause and code
  bool entered = true; // the station's directory was entered before the error
};

// A report that cannot be taken still gives JSON on standard output: an
// error object beside the directory, version and time, with status 2 and the
// same line on standard error as without --json.
TEST(Report, JsonTellsAnErrorOnStandardOutput) {
  auto station = [](const fs::path &d) {
    write_file(d / "nebrika.dms", make_store({{"A1"}}));
    write_file(d / "ZELKO.BID", "A1 ");
  };
  const std::vector<error_case> cases = {
      {"no such directory",
       [](const fs::path &) {},
       {"-C", "gone"},
       {{"file", "gone"}, {"cause", "No such file or directory"}, {"code", "directory"}},
       false},
      {"no store",
       [](const fs::path &d) { write_file(d / "ZELKO.BID", "A1 "); },
       {},
       {{"file", "nebrika.dms"},
        {"cause", "No such file or directory"},
        {"code", "store-not-found"}}},
      {"the store is a directory",
       [](const fs::path &d) {
         fs::create_directory(d / "nebrika.dms");
         write_file(d / "ZELKO.BID", "A1 ");
       },
       {},
       {{"file", "nebrika.dms"}, {"cause", "not an ordinary file"}, {"code", "store-not-found"}}},
      {"no list",
       [](const fs::path &d) { write_file(d / "nebrika.dms", make_store({{"A1"}})); },
       {},
       {{"file", "ZELKO.BID"}, {"cause", "No such file or directory"}, {"code", "list-not-found"}}},
      {"an unreadable list",
       [](const fs::path &d) {
         write_file(d / "nebrika.dms", make_store({{"A1"}}));
         fs::create_symlink("/proc/self/mem", d / "ZELKO.BID");
       },
       {},
       {{"file", "ZELKO.BID"}, {"cause", "Input/output error"}, {"code", "list-not-read"}}},
      {"the new list over the list",
       station,
       {"--new-list", "zelko.bid"},
       {{"file", "zelko.bid"},
        {"cause", "is one of the station's files; the new list is not written there"},
        {"code", "new-list-refused"}}},
      // Its name is resolved from where the report starts, before -C.
      {"the new list in no directory",
       station,
       {"--new-list", "gone/new.bid"},
       {{"file", "gone/new.bid"},
        {"cause", "No such file or directory"},
        {"code", "new-list-not-written"}},
       false},
      {"the new list in a directory not writable",
       station,
       {"--new-list", "/proc/new.bid"},
       {{"file", "/proc/new.bid"},
        {"cause", "No such file or directory"},
        {"code", "new-list-not-written"}}},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    c.make(d.path);
    std::vector<std::string> args = c.args;
    args.emplace_back("--json");
    run_result r = report(d.path, args);
    EXPECT_EQ(r.status, 2);
    std::string file = c.error.at("file").get<std::string>();
    const std::string cause = c.error.at("cause").get<std::string>();
    EXPECT_EQ(r.err, "bidclean-report: " + file.append(": ").append(cause) + "\n");
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("error"), c.error);
    EXPECT_EQ(j.at("version"), BIDCLEAN_VERSION);
    EXPECT_FALSE(j.contains("warnings"));
    EXPECT_EQ(j.at("directory").at("resolved").is_null(), !c.entered);
    // Without --json nothing goes to standard output.
    EXPECT_EQ(report(d.path, c.args).out, "");
  }
}

// --figures gives each number and truth of the JSON as SECTION.NAME=VALUE,
// and the warnings' codes, for a script without a JSON reader.
TEST(Report, FiguresAreTheJsonsNumbersOneALine) {
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"abc"}, {"B2"}, {"C3"}}) + "tail");
  write_file(d / "ZELKO.BID", "abc B2 GONE1 GONE2 \r\n");
  const json j = report_json(d.path);
  run_result r = report(d.path, {"--figures"});
  EXPECT_EQ(r.status, 1);
  std::map<std::string, std::string> figures;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_TRUE(figures.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << line;
  }
  EXPECT_EQ(figures["warnings"], "most-words-go case-only store-tail");
  EXPECT_EQ(figures["run.dropped_words"], "3");
  EXPECT_EQ(figures["checks.case_only_words"], "1");
  EXPECT_EQ(figures["store.ignored_tail_bytes"], "4");
  EXPECT_EQ(figures["list.has_cr"], "true");
  std::size_t numbers = 0;
  for (const auto &[section, members] : j.items())
    if (members.is_object())
      for (const auto &[name, value] : members.items())
        if (value.is_number() || value.is_boolean()) {
          ++numbers;
          EXPECT_EQ(figures[std::string(section).append(".").append(name)], value.dump())
              << section << "." << name;
        }
  EXPECT_EQ(figures.size(), numbers + 1); // and the warnings
  EXPECT_EQ(figures.count("list.file"), 0u);
}

struct missing_case {
  const char *name;
  bool store_dir; // the store's name is a directory
  bool store;
  bool list_dir;
  bool list;
  const char *err;
};

TEST(Report, FilesThatCannotBeRead) {
  const missing_case cases[] = {
      {"no store", false, false, false, true,
       "bidclean-report: nebrika.dms: No such file or directory\n"},
      {"the store is a directory", true, false, false, true,
       "bidclean-report: nebrika.dms: not an ordinary file\n"},
      {"no list", false, true, false, false,
       "bidclean-report: ZELKO.BID: No such file or directory\n"},
      {"the list is a directory", false, true, true, false,
       "bidclean-report: ZELKO.BID: not an ordinary file\n"},
  };
  for (const missing_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    if (c.store_dir)
      fs::create_directory(d / "nebrika.dms");
    if (c.store)
      write_file(d / "nebrika.dms", make_store({{"A1"}}));
    if (c.list_dir)
      fs::create_directory(d / "ZELKO.BID");
    if (c.list)
      write_file(d / "ZELKO.BID", "A1 ");
    run_result r = report(d.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The new list never goes over a file of the station, under any case of its
// names, through a second name (of the store: a list of two names is refused
// before anything is written), or through a link.
TEST(Report, NewListRefusesTheStationsFiles) {
  const char *const refused[] = {"ZELKO.BID",         "zelko.bid",     "ZKBID$$$",
                                 "zkbid$$$",          "nebrika.dms",   "NEBRIKA.DMS",
                                 "second-name",       "link-to-list",  "link-to-temp",
                                 "lists/station.bid", "lists/ZKBID$$$"};
  for (const char *name : refused) {
    SCOPED_TRACE(name);
    temp_dir d;
    write_file(d / "nebrika.dms", make_store({{"A1"}, {"B2"}}));
    fs::create_directory(d / "lists");
    write_file(d / "lists" / "station.bid", "A1 X9 ");
    fs::create_symlink("lists/station.bid", d / "ZELKO.BID");
    fs::create_hard_link(d / "nebrika.dms", d / "second-name");
    fs::create_symlink("ZELKO.BID", d / "link-to-list");
    fs::create_symlink("lists/ZKBID$$$", d / "link-to-temp");
    const std::string before = testing::station_state(d.path);
    run_result r = report(d.path, {"--new-list", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("bidclean-report: ") + name +
                         ": is one of the station's files; the new list is not written there\n");
    EXPECT_EQ(testing::station_state(d.path), before);
  }
}

TEST(Report, NewListBesideTheStation) {
  temp_dir d, out;
  write_file(d / "nebrika.dms", make_store({{"b2"}, {"A1"}, {"gone"}}));
  write_file(d / "ZELKO.BID", "A1 B2 X9 ");
  write_file(out / "old", "to be replaced by a longer text than the new list");
  run_result r = report(d.path, {"--new-list", (out / "old").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out / "old"), "B2 A1 ");
  EXPECT_NE(r.out.find("\n  writes a list of      6 bytes\n"), std::string::npos) << r.out;
  run_result inside = report(d.path, {"--new-list", "next.bid", "--json"});
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(read_file(d / "next.bid"), "B2 A1 ");
  EXPECT_EQ(json::parse(inside.out).at("run").at("new_list_bytes"), 6);

  run_result no_dir = report(d.path, {"--new-list", (out / "no-such" / "x").string()});
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_EQ(no_dir.err, "bidclean-report: " + (out / "no-such" / "x").string() +
                            ": No such file or directory\n");
}

// With -C, the new list's name is still taken from where the report started.
TEST(Report, NewListNamedFromTheStartingDirectory) {
  temp_dir d;
  fs::create_directory(d / "station");
  write_file(d / "station" / "nebrika.dms", make_store({{"A1"}}));
  write_file(d / "station" / "ZELKO.BID", "A1 B2 ");
  run_result written = report(d.path, {"-C", "station", "--new-list", "out.bid"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(read_file(d / "out.bid"), "A1 ");
  EXPECT_FALSE(fs::exists(d / "station" / "out.bid"));
  const std::string before = testing::station_state(d / "station");
  run_result refused = report(d.path, {"-C", "station", "--new-list", "station/zelko.bid"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(testing::station_state(d / "station"), before);
}

// A stopped run's leftover, as a run takes it in: the report's new list is
// the run's next one, and it warns of the leftover with its BIDs counted, in
// the states where the run adds them behind a line feed (the list ends inside
// a BID, or in NULs) and where it does not.
TEST(Report, NewListTakesInALeftoverAsTheRunDoes) {
  using namespace std::string_literals;
  const struct {
    const char *name;
    std::string list;
  } states[] = {
      {"the list ends between BIDs", "A1 GONE1 "},
      {"the list ends inside a BID", "A1 GONE1 B"},
      {"the list ends in NULs", "A1 GONE1 \0\0"s},
  };
  for (const auto &st : states) {
    SCOPED_TRACE(st.name);
    temp_dir station;
    temp_dir out;
    write_file(station / "nebrika.dms", make_store({{"A1"}, {"BA2"}, {"A3"}}));
    write_file(station / "ZELKO.BID", st.list);
    write_file(station / "ZKBID$$$", "A2 A3 GONE2 ");
    run_result r = report(station.path, {"--new-list", (out / "new").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("warning leftover: ZKBID$$$ was left by a run that stopped: a run first "
                         "adds its BIDs to the list: 3"),
              std::string::npos)
        << r.out;
    testing::run_result clean = testing::run_bidclean(station.path);
    EXPECT_EQ(clean.status, 3) << clean.err;
    EXPECT_EQ(read_file(out / "new"), read_file(station / "ZELKO.BID"));
  }
}

// On random stations, the new list the report predicts is byte for byte the
// one bidclean then writes, and the report changes nothing in the station.
TEST(Report, NewListIsWhatBidcleanWrites) {
  constexpr int cases = 150;
  int compared = 0;
  for (int n = 0; n < cases; ++n) {
    testing::generator gen(777001u + static_cast<std::uint64_t>(n));
    testing::case_input in = gen.make();
    SCOPED_TRACE("case " + std::to_string(n));
    temp_dir station, out;
    testing::materialise(in, station.path);
    const std::string before = testing::station_state(station.path);
    run_result r = report(station.path, {"--json", "--new-list", (out / "new").string()});
    ASSERT_EQ(testing::station_state(station.path), before);
    run_result clean = testing::run_bidclean(station.path);
    const bool replaced = clean.out.find("\nZELKO.BID: starting byte ") != std::string::npos &&
                          clean.out.find("could not be replaced") == std::string::npos;
    if (r.status == 2) {
      // What the report cannot read, the run cannot clean.
      EXPECT_FALSE(replaced) << r.err << clean.out;
      continue;
    }
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j.at("run").at("new_list_bytes"), fs::file_size(out / "new"));
    if (!replaced)
      continue;
    ++compared;
    EXPECT_EQ(read_file(out / "new"),
              read_file(station / j.at("list").at("file").get<std::string>()));
  }
  std::printf("%d of %d random stations compared with the list bidclean wrote\n", compared, cases);
  EXPECT_GT(compared, cases / 2);
}

// A station past the sizes where the store is walked by threads and the list
// judged by them: 45,000 records of 40,000 distinct keys in a scrambled
// order, and a list of over a megabyte with every third key, 110,000 words
// that go, and five lower-case words spread over it. Made once for the tests
// that read it.
class LargeStation : public ::testing::Test {
protected:
  struct station {
    temp_dir dir;
    std::string list;
    std::int64_t records = 0;
    std::int64_t words = 0;
    std::int64_t kept_records = 0;
    std::string kept;               // the kept keys, a line each, by their first record
    std::string dropped;            // the words that go, a line each, in list order
    std::vector<std::string> lower; // the lower-case words, in list order
  };
  static inline station *s = nullptr;

  static std::string key(std::size_t n) {
    std::string k = "K";
    return k += std::to_string(100000 + n);
  }

  static void SetUpTestSuite() {
    s = new station;
    constexpr std::size_t records = 45000, distinct = 40000, going = 110000;
    std::vector<record_fields> recs;
    std::vector<bool> seen(distinct, false);
    for (std::size_t r = 0; r < records; ++r) {
      std::size_t n = r < distinct ? r * 7919 % distinct : r * 13 % distinct;
      recs.push_back({key(n)});
      if (n % 3 != 0)
        continue;
      ++s->kept_records;
      if (!seen[n])
        s->kept += key(n) + "\n";
      seen[n] = true;
    }
    s->records = static_cast<std::int64_t>(records);
    std::vector<std::string> words;
    std::size_t next_kept = 0;
    for (std::size_t j = 0; j < going; ++j) {
      if (j % 22000 == 7) {
        // A key that goes, in lower case: kept if case were ignored.
        std::string w = key(3 * j % distinct + 1);
        w[0] = 'k';
        s->lower.push_back(w);
        words.push_back(w);
        s->dropped += w + "\n";
      }
      words.emplace_back("D");
      words.back() += std::to_string(1000000 + j);
      s->dropped += words.back() + "\n";
      if (j % 8 == 0 && next_kept < distinct) {
        words.push_back(key(next_kept));
        next_kept += 3;
      }
    }
    for (std::size_t w = 0; w < words.size(); ++w)
      s->list += words[w] + (w % 25 == 24 ? "\n" : " ");
    s->words = static_cast<std::int64_t>(words.size());
    write_file(s->dir / "nebrika.dms", make_store(recs));
    write_file(s->dir / "ZELKO.BID", s->list);
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
};

TEST_F(LargeStation, FiguresAsCountedWordByWord) {
  ASSERT_GT(s->list.size(), std::size_t{1} << 20);
  json j = report_json(s->dir.path);
  EXPECT_EQ(j.at("store").at("records"), s->records);
  EXPECT_EQ(j.at("store").at("distinct_keys"), 40000);
  const json &l = j.at("list");
  EXPECT_EQ(l.at("bytes"), s->list.size());
  EXPECT_EQ(l.at("words"), s->words);
  EXPECT_EQ(l.at("lines"), std::count(s->list.begin(), s->list.end(), '\n') + 1);
  EXPECT_EQ(l.at("has_nul"), false);
  EXPECT_EQ(l.at("has_cr"), false);
  const json &run = j.at("run");
  EXPECT_EQ(run.at("kept_records"), s->kept_records);
  EXPECT_EQ(run.at("kept_keys"), std::count(s->kept.begin(), s->kept.end(), '\n'));
  EXPECT_EQ(run.at("dropped_words"), std::count(s->dropped.begin(), s->dropped.end(), '\n'));
  // Five words that miss by case, far apart: the first three are shown.
  const json &checks = j.at("checks");
  EXPECT_EQ(checks.at("case_only_words"), 5);
  EXPECT_EQ(checks.at("case_only_examples"), json::array({s->lower[0], s->lower[1], s->lower[2]}));
  EXPECT_EQ(warning_codes(j), (std::set<std::string>{"most-words-go", "case-only"}));
}

// The kept keys in store order, each where its first record is, though the
// threads that walked the store numbered them part by part; the words that
// go in list order; the new list as bidclean then writes it.
TEST_F(LargeStation, KeptInStoreOrderDroppedInListOrder) {
  run_result kept = report(s->dir.path, {"--kept"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(kept.out == s->kept) << "the kept keys are not in store order";
  run_result dropped = report(s->dir.path, {"--dropped"});
  EXPECT_EQ(dropped.status, 1);
  EXPECT_TRUE(dropped.out == s->dropped) << "the dropped words are not the list's";
  run_result list = report(s->dir.path, {"--new-list", "-"});
  temp_dir copy;
  for (const char *name : {"nebrika.dms", "ZELKO.BID"})
    fs::copy_file(s->dir / name, copy / name);
  testing::run_bidclean(copy.path);
  EXPECT_TRUE(list.out == read_file(copy / "ZELKO.BID")) << "the new list is not the run's";
}

struct hidden_case {
  const char *name;
  std::string list;
  bool nul, cr;
  std::int64_t kept_keys, dropped_words, case_only;
  std::string dropped; // --dropped
};

// A NUL hides the rest of its line from the lookup: a key there goes, and is
// no near miss by case either, though it is a store key exactly. The JSON
// tells a NUL and a carriage return apart.
TEST(Report, KeysHiddenByANulAndTheListsOddBytes) {
  // U_1234ab1cde: an unproto key with lower-case letters.
  const std::vector<record_fields> records = {
      {"A1"}, {"B2"}, {"unproto_msg", "ab1cde", 1, 2, 3, 4}};
  const hidden_case cases[] = {
      {"a NUL hides a key", std::string("A1 \0B2\nX1 \n", 11), true, false, 1, 2, 0, "B2\nX1\n"},
      {"a NUL hides a key with lower-case letters", std::string("A1 B2 \0U_1234ab1cde \n", 21),
       true, false, 2, 1, 0, "U_1234ab1cde\n"},
      {"a carriage return ends a word, not a line", "A1\r\nB2 X1\r\n", false, true, 2, 1, 0,
       "X1\n"},
      {"the same key upper-cased, not hidden", "A1 B2 U_1234AB1CDE\n", false, false, 2, 1, 1,
       "U_1234AB1CDE\n"},
      // What a run carries over as it is, a BID still being written, neither
      // goes nor is looked up; what a NUL hides before it goes.
      {"a BID still being written ends the list", "A1 X1 B2", false, false, 1, 1, 0, "X1\n"},
      {"a NUL between a word and a BID being written", std::string("A1 X1\0B2", 8), true, false, 1,
       1, 0, "X1\n"},
  };
  for (const hidden_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "nebrika.dms", make_store(records));
    write_file(d / "ZELKO.BID", c.list);
    json j = report_json(d.path);
    EXPECT_EQ(j.at("list").at("has_nul"), c.nul);
    EXPECT_EQ(j.at("list").at("has_cr"), c.cr);
    EXPECT_EQ(j.at("run").at("kept_keys"), c.kept_keys);
    EXPECT_EQ(j.at("run").at("dropped_words"), c.dropped_words);
    EXPECT_EQ(j.at("checks").at("case_only_words"), c.case_only);
    EXPECT_EQ(report(d.path, {"--dropped"}).out, c.dropped);
  }
}

// Too little memory for the report, wherever it runs out: status 2 and a line
// on standard error, nothing on standard output; with enough, the report.
TEST_F(LargeStation, OutOfMemoryEndsWithStatusTwo) {
  if (testing::address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
  int out_of_memory = 0;
  int reported = 0;
  for (std::uint64_t mib : {6, 8, 12, 16, 24, 48, 96}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    testing::run_options opt;
    opt.args = {"--json"};
    opt.memory_limit = mib << 20;
    run_result r = testing::run_program(BIDCLEAN_REPORT_BINARY, s->dir.path, opt);
    if (r.status == 127)
      continue; // too little to load the program at all
    if (r.out.empty()) {
      ++out_of_memory;
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind("bidclean-report: ", 0), 0u) << r.err;
    } else {
      ++reported;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(json::parse(r.out).at("list").at("words"), s->words);
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(reported, 0);
}

// Four words that miss by case and four keys kept only inside longer words:
// each warning counts four and shows the first three; three shown of three.
TEST(Report, AtMostThreeExamples) {
  const struct {
    const char *name;
    std::string list;
    std::int64_t case_only;
    json case_examples;
    std::int64_t inside;
    json inside_examples;
  } cases[] = {
      {"four of each",
       "ab4 ab2 ab3 ab1 XC3 XC1 XC2 XC4 E1 ",
       4,
       {"ab4", "ab2", "ab3"},
       4,
       {"C1", "C2", "C3"}},
      {"three of each",
       "ab4 ab2 ab3 XC3 XC1 XC2 C4 E1 ",
       3,
       {"ab4", "ab2", "ab3"},
       3,
       {"C1", "C2", "C3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(
        d / "nebrika.dms",
        make_store({{"ab1"}, {"ab2"}, {"ab3"}, {"ab4"}, {"C1"}, {"C2"}, {"C3"}, {"C4"}, {"E1"}}));
    write_file(d / "ZELKO.BID", c.list);
    json j = report_json(d.path);
    const json &checks = j.at("checks");
    EXPECT_EQ(checks.at("case_only_words"), c.case_only);
    EXPECT_EQ(checks.at("case_only_examples"), c.case_examples);
    EXPECT_EQ(checks.at("inside_words_only_keys"), c.inside);
    EXPECT_EQ(checks.at("inside_words_only_examples"), c.inside_examples);
    const std::string line = "\nwarning case-only: words that would be kept if case were ignored "
                             "(keys are upper case, the lookup is not): " +
                             std::to_string(c.case_only) + ", e.g. ab4, ab2, ab3\n";
    EXPECT_NE(report(d.path).out.find(line), std::string::npos) << report(d.path).out;
  }
}

// The examples come in store order, however the walk's threads numbered the
// keys: five keys kept only inside longer words, listed in reverse, among
// enough records that the walk is shared out.
TEST(Report, ExamplesComeInStoreOrder) {
  std::vector<record_fields> records;
  std::string list;
  constexpr int messages = 120000;
  for (int i = 0; i < messages; ++i) {
    char bid[16];
    (void)std::snprintf(bid, sizeof bid, "M%06d_X", i);
    records.push_back({bid});
    if (i % 3 == 0)
      list += std::string(bid) + " ";
  }
  for (const char *inside : {"M119000_X", "M080000_X", "M060001_X", "M001000_X", "M000050_X"})
    list += std::string("Z") + inside + "Z ";
  temp_dir d;
  write_file(d / "nebrika.dms", make_store(records));
  write_file(d / "ZELKO.BID", list);
  for (int round = 0; round < 3; ++round) {
    const json checks = report_json(d.path).at("checks");
    EXPECT_EQ(checks.at("inside_words_only_keys"), 5);
    EXPECT_EQ(checks.at("inside_words_only_examples"),
              json({"M000050_X", "M001000_X", "M060001_X"}));
  }
}

// Standard output that cannot be written, whatever was to go there: status 2
// and the reason on standard error.
TEST(Report, StandardOutputThatCannotBeWritten) {
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full here";
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"A1"}}));
  write_file(d / "ZELKO.BID", "A1 X1 ");
  for (const char *args : {"", "--json", "--kept", "--dropped", "--new-list -"}) {
    SCOPED_TRACE(args);
    const std::string cmd = "cd '" + d.path.string() + "' && '" + BIDCLEAN_REPORT_BINARY + "' " +
                            args + " >/dev/full 2>err";
    int ws = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 2);
    EXPECT_EQ(read_file(d / "err"), "bidclean-report: standard output: could not be written\n");
  }
}

std::string read_page() {
  std::ifstream in(BIDCLEAN_REPORT_MAN_PAGE, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << BIDCLEAN_REPORT_MAN_PAGE;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the page sets the word in bold: `.B word` or `.BR word ,` on a line.
bool in_bold(const std::string &page, std::string_view word) {
  const std::string w = as_in_page(word);
  for (const std::string &form : {"\n.B " + w + "\n", "\n.B " + w + " ", "\n.BR " + w + " "})
    if (page.find(form) != std::string::npos)
      return true;
  return false;
}

void collect_fields(const json &j, std::set<std::string> &names) {
  if (!j.is_object())
    return;
  for (const auto &[name, value] : j.items()) {
    names.insert(name);
    collect_fields(value, names);
    if (value.is_array())
      for (const json &v : value)
        collect_fields(v, names);
  }
}

// The page names every warning and every field of the JSON.
TEST(ReportManPage, NamesEveryWarningAndField) {
  const std::string page = read_page();
  ASSERT_FALSE(page.empty());
  temp_dir d;
  write_file(d / "nebrika.dms", make_store({{"abc"}}) + "x");
  write_file(d / "ZELKO.BID", "abc");
  json j = report_json(d.path);
  ASSERT_FALSE(j.at("warnings").empty());
  std::set<std::string> fields;
  collect_fields(j, fields);
  write_file(d / "NEBRIKA.DMS", "");
  fs::remove(d / "ZELKO.BID");
  run_result failed = report(d.path, {"--json"});
  collect_fields(json::parse(failed.out), fields);
  for (const std::string &f : fields)
    EXPECT_TRUE(in_bold(page, f)) << "field missing: " << f;
  for (const char *code : {"directory", "link-refused", "new-list-refused", "new-list-not-written"})
    EXPECT_NE(page.find(".B " + as_in_page(code)), std::string::npos) << "error missing: " << code;
  for (const report_text::station_code &c : report_text::station_codes)
    EXPECT_NE(page.find(".B " + as_in_page(c.code)), std::string::npos)
        << "error missing: " << c.code;
  EXPECT_NE(page.find(".B \\-\\-figures"), std::string::npos);
  for (const char *code : {"empty-store", "most-words-go", "case-only", "inside-words",
                           "long-lines", "store-tail", "leftover", "empty-bids"})
    EXPECT_NE(page.find(".B " + as_in_page(code)), std::string::npos)
        << "warning missing: " << code;
  for (std::string_view cause : {text::link_untrusted, text::link_untrusted_end, text::became_link,
                                 report_text::replaced, report_text::station_file,
                                 report_text::store_file, text::too_many_keys, text::key_too_long})
    EXPECT_NE(page.find(as_in_page(cause)), std::string::npos) << "cause missing: " << cause;
}

} // namespace
} // namespace bidclean
