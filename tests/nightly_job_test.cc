// The nightly job as shipped, installed as a sysop would (the script in
// PREFIX/sbin, the programs in PREFIX/bin), run over real stations: its exit
// status, the mail it prints and the line it logs through a logger that
// writes to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

// A scratch prefix with the job and both programs, a logger, and a station.
struct install {
  // Declared before the paths below, which lie beneath it and which the constructor's body builds
  // from it.
  temp_dir root;
  // The station's path is canonical, the job's is not: a test that expects the job's path in a
  // mail has to pass it through fs::canonical first.
  fs::path job, station, log;
  // Lays out the prefix as an installation has it. The job is copied rather than linked, so that
  // fs::canonical of its path stays inside the prefix and its programs are those in the bin
  // directory beside sbin.
  install() {
    fs::create_directories(root / "prefix" / "sbin");
    fs::create_directories(root / "prefix" / "bin");
    job = root / "prefix" / "sbin" / "bidclean-nightly";
    fs::copy_file(BIDCLEAN_NIGHTLY_JOB, job);
    // The copy takes over the mode of its source, which need not be executable, so the mode is set
    // here.
    fs::permissions(job, fs::perms(0755));
    fs::create_symlink(BIDCLEAN_BINARY, root / "prefix" / "bin" / "bidclean");
    fs::create_symlink(BIDCLEAN_REPORT_BINARY, root / "prefix" / "bin" / "bidclean-report");
    log = root / "log";
    // The logger joins its arguments with spaces and appends them as one line, so runs in the same
    // install pile up in the log. The file does not exist until the first call. The path stands
    // between single quotes in the script, so it must not hold one itself.
    write_file(root / "logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log.string() + "'\n");
    fs::permissions(root / "logger", fs::perms(0755));
    // The job reports a directory with its links resolved, as NamesAreEscapedEverywhere shows.
    // Were the scratch directory reached through a link, mails and log lines would not match
    // station.string() without this.
    station = fs::canonical(root.path) / "station";
    fs::create_directory(station);
  }
  // Runs the job in the root directory, so a relative argument such as "station" means the station
  // of this install.
  run_result run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    // The logger goes in front of the caller's own variables. FailsClosed passes a second
    // BIDCLEAN_LOGGER and needs that later one to count, so the order matters.
    env.insert(env.begin(), "BIDCLEAN_LOGGER=" + (root / "logger").string());
    return testing::run_program(job, root.path, {.args = std::move(args), .env = std::move(env)});
  }
  // The lines of all runs so far in this install. A missing file means that the logger was not
  // run, and reads as an empty log.
  std::string logged() const { return fs::exists(log) ? read_file(log) : ""; }
};

// A station whose list holds `kept` BIDs of its messages, `gone` of messages
// no longer stored, and `by_case` in lower case of messages stored in upper.
void fill(const fs::path &d, int kept, int gone, int by_case) {
  // The numbers start at 1000 to give words of one size: K1000 and its space take 6 bytes, and so
  // do GONE0 to GONE9 with theirs. The byte counts that the tests expect rest on this: fill(d, 2,
  // 8, 0) writes a list of 12 + 48 = 60 bytes, of which 12 stay after cleaning.
  std::vector<record_fields> recs;
  std::string list;
  for (int i = 0; i < kept + by_case; ++i) {
    const std::string number = std::to_string(1000 + i);
    recs.push_back({"K" + number});
    // The store holds the upper-case K for both kinds, only the list differs. With fill(d, 8, 1,
    // 1) the records are K1000 to K1008 and the list reads K1000 to K1007, then k1008, then GONE0:
    // eight words kept, two dropped, one of them by case.
    list += (i < kept ? "K" : "k");
    list += number;
    list += ' ';
  }
  for (int i = 0; i < gone; ++i)
    list += "GONE" + std::to_string(i) + " ";
  // Both files are written whole, so a test may fill the same station again to undo what a run or
  // an earlier case did to it. The list has no line feed: 300 words make one line of 1800 bytes,
  // which is why the cases with 150 case-only words expect the long-lines warning.
  write_file(d / "nebrika.dms", make_store(recs));
  write_file(d / "ZELKO.BID", list);
}

// The lines under "What happened:", without their indent.
std::string happened(const std::string &mail) {
  const std::string head = "What happened:\n";
  std::size_t from = mail.find(head);
  // The section ends at the blank line before the next heading. That position is the line feed of
  // the section's last line.
  std::size_t to = mail.find("\n\nWhat bidclean-report said before the run:\n");
  // A mail without the section comes back whole inside a message, so that the caller's comparison
  // fails and prints what the job really said.
  if (from == std::string::npos || to == std::string::npos)
    return "(no such section in: " + mail + ")";
  std::string out;
  // Takes the section line by line up to the feed at `to`, after which `at` is to + 1 and the loop
  // ends. A line feed is put back after the last line too, so expected texts end in one.
  for (std::size_t at = from + head.size(); at < to;) {
    std::size_t end = mail.find('\n', at);
    end = end == std::string::npos || end > to ? to : end;
    // Skips the two spaces of indent. Deeper indents keep the rest: a reason listed under "Run
    // with --force, although:" still starts with two spaces here when the mail indents it by four.
    out += mail.substr(at + 2, end - at - 2) + "\n";
    at = end + 1;
  }
  return out;
}

// The unit's instance for a station's directory, as systemd-escape --path
// gives it; where that program is, it is asked too.
std::string instance_of(const fs::path &dir) {
  // The leading slash is dropped unseen, so the directory must be given as an absolute path.
  const std::string path = dir.string().substr(1);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Unsigned, because isalnum is undefined for negative values and because the shift below has
    // to yield an index from 0 to 15.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '/') {
      // Since a slash becomes a hyphen, a hyphen of the name itself must be escaped: /srv/a-b
      // gives srv-a\x2db, which cannot be mistaken for /srv/a/b. A dot is escaped only as the
      // first character of the whole path.
      out += '-';
    } else if (std::isalnum(c) != 0 || c == ':' || c == '_' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
  }
  if (fs::exists("/usr/bin/systemd-escape")) {
    // Holds the rule written above against the real program, so that a slip in it shows here and
    // not as a puzzling mismatch in the tests that use the result.
    run_result told =
        testing::run_program("/usr/bin/systemd-escape", "/", {.args = {"--path", dir.string()}});
    EXPECT_EQ(told.out, out + "\n");
  }
  return out;
}

// The log line with its seconds, which vary, shown as S.
std::string without_seconds(const std::string &line) {
  // Turns " seconds=3 warnings=-" into " seconds=S warnings=-". Only the first such field of the
  // text is replaced. A dash, logged when no time was taken, becomes S as well, so a test that
  // cares about it has to look at the raw log.
  const std::string field = " seconds=";
  std::size_t at = line.find(field);
  // A line without the field is returned as it is, and the comparison with the expected line then
  // shows that it is missing.
  if (at == std::string::npos)
    return line;
  std::size_t end = line.find(' ', at + field.size());
  return line.substr(0, at + field.size()) + "S" +
         (end == std::string::npos ? "" : line.substr(end));
}

// One station, the way the job is called on it, and all that the run must leave behind. The last
// three members have defaults, so a case that is held off can stop after its counts.
struct nightly_case {
  const char *name;
  // Called with the station's directory, which exists and is empty, before the list's size and
  // bytes are noted.
  std::function<void(const fs::path &)> make;
  std::vector<std::string> args; // before the station's directory
  std::vector<std::string> env;
  int status;
  std::string headline;     // empty: no mail at all
  std::string happened;     // what the mail says happened
  std::string outcome;      // the log line's outcome and reason
  std::string kept_dropped; // the log line's counts
  // As the log writes it: names joined by commas, a dash for none.
  std::string warnings = "-";
  // Whether the list's bytes must differ after the run, which is not the same as the outcome: the
  // case of the empty list logs outcome=cleaned but leaves this false, for an empty list is empty
  // before and after.
  bool cleaned = false;
  // Bytes a stopped run's ZKBID$$$ adds to the list before it is cleaned.
  std::size_t taken_in = 0;
};

TEST(NightlyJob, EachStationGivesItsStatusMailAndLogLine) {
  // In this table status 0 goes with no mail at all, 1 with a list left as it was, whether the run
  // was held off or bidclean failed, and 3 with a list that was cleaned but needs a look. A new
  // case has to keep to that, or the checks below contradict each other.
  const std::vector<nightly_case> cases = {
      {"healthy",
       [](const fs::path &d) { fill(d, 8, 2, 0); },
       {},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=8 dropped=2",
       "-",
       true},
      {"healthy, a record being written ends the store: logged, not mailed",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
         // Four bytes too few for a record follow the eight whole ones. Those eight still count,
         // so the figures are the same as in the healthy case and only the warning differs.
         write_file(d / "nebrika.dms", read_file(d / "nebrika.dms") + "PART");
       },
       {},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=8 dropped=2",
       "store-tail",
       true},
      {"empty store",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
         // With no records two checks object at once: no word would stay, and 10 of 10 words is
         // more than half. The mail gives both a line, in the order in which the log joins their
         // names.
         write_file(d / "nebrika.dms", "");
       },
       {},
       {},
       1,
       "held off, the list was left as it was",
       "The run would empty the list: none of its 10 words is the key of a message in the "
       "store (0 records).\n"
       "The run would drop 10 of the list's 10 words (100%), more than the 50% allowed "
       "(--max-drop).\n",
       "outcome=held reason=empty,most-dropped",
       "kept=- dropped=-"},
      {"empty list: nothing drops, so nothing holds the run off",
       [](const fs::path &d) {
         fill(d, 8, 0, 0);
         // No words means no share to compute: 0 dropped of 0 must pass rather than count as a
         // list that would be emptied.
         write_file(d / "ZELKO.BID", "");
       },
       {},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=0 dropped=0"},
      {"mostly dropped",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {},
       {},
       1,
       "held off, the list was left as it was",
       "The run would drop 8 of the list's 10 words (80%), more than the 50% allowed "
       "(--max-drop).\n",
       "outcome=held reason=most-dropped",
       "kept=- dropped=-"},
      {"mostly dropped, 08 allowed: eight, in decimal",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {"--max-drop", "08"},
       {},
       1,
       "held off, the list was left as it was",
       "The run would drop 8 of the list's 10 words (80%), more than the 8% allowed "
       "(--max-drop).\n",
       "outcome=held reason=most-dropped",
       "kept=- dropped=-"},
      {"kept records mostly of empty BIDs, which a list of any words keeps: held, whatever "
       "--max-drop allows",
       [](const fs::path &d) {
         // Six records with an empty BID and one with K1000 make the 6 of 7 in the message. The
         // list's other two words are dropped, 2 of 3, which is above the usual 50%, so --max-drop
         // 100 is given to leave the empty BIDs as the only reason.
         std::vector<record_fields> recs(6, record_fields(""));
         recs.emplace_back("K1000");
         write_file(d / "nebrika.dms", make_store(recs));
         write_file(d / "ZELKO.BID", "K1000 GONE1 GONE2 ");
       },
       {"--max-drop", "100"},
       {},
       1,
       "held off, the list was left as it was",
       "6 of the 7 records the run would keep have an empty BID, so the new list would be "
       "mostly spaces: has the store been written without BIDs?\n",
       "outcome=held reason=empty-bids",
       "kept=- dropped=-"},
      {"mostly dropped, more allowed by the option",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {"--max-drop", "80"},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=2 dropped=8",
       "-",
       true},
      {"mostly dropped, more allowed by the environment",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {},
       {"BIDCLEAN_MAX_DROP=90"},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=2 dropped=8",
       "-",
       true},
      {"mostly dropped, 80 allowed with leading zeros, which are no octal",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {"--max-drop", "080"},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=2 dropped=8",
       "-",
       true},
      {"mostly dropped, 0100 allowed by the environment: a hundred, not sixty-four",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {},
       {"BIDCLEAN_MAX_DROP=0100"},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=2 dropped=8",
       "-",
       true},
      {"mostly dropped, all allowed: 100 is a percentage too",
       [](const fs::path &d) { fill(d, 2, 8, 0); },
       {"--max-drop", "100"},
       {},
       0,
       "",
       "",
       "outcome=cleaned",
       "kept=2 dropped=8",
       "-",
       true},
      {"one case-only word: cleaned and told",
       [](const fs::path &d) { fill(d, 8, 1, 1); },
       {},
       {},
       3,
       "cleaned, with words dropped by case",
       "Cleaned. 1 of the words dropped differ from a key of the store by case only (more than "
       "100 would have held the run off); the report below names some.\n",
       "outcome=cleaned",
       "kept=8 dropped=2",
       "case-only",
       true},
      {"many case-only words",
       [](const fs::path &d) { fill(d, 150, 0, 150); },
       {},
       {},
       1,
       "held off, the list was left as it was",
       "150 of the words that would go differ from a key of the store by case only, more than "
       "the 100 allowed (--max-case-only): has the station begun to write BIDs in another "
       "case?\n",
       "outcome=held reason=case-only",
       "kept=- dropped=-",
       "long-lines"},
      {"many case-only words, more allowed",
       [](const fs::path &d) { fill(d, 150, 0, 150); },
       {"--max-case-only=150"},
       {},
       3,
       "cleaned, with words dropped by case",
       "Cleaned. 150 of the words dropped differ from a key of the store by case only (more "
       "than 150 would have held the run off); the report below names some.\n",
       "outcome=cleaned",
       "kept=150 dropped=150",
       "long-lines,case-only",
       true},
      {"many case-only words, more allowed, the count a word of its own",
       [](const fs::path &d) { fill(d, 150, 0, 150); },
       {"--max-case-only", "150"},
       {},
       3,
       "cleaned, with words dropped by case",
       "Cleaned. 150 of the words dropped differ from a key of the store by case only (more "
       "than 150 would have held the run off); the report below names some.\n",
       "outcome=cleaned",
       "kept=150 dropped=150",
       "long-lines,case-only",
       true},
      {"failing: a ZKBID$$$ that is no file",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
         // A directory in the place of the work file makes bidclean itself fail. The report has
         // nothing against this station, 2 of 10 words being within the limit, so the run gets
         // past the checks and the failure is told as bidclean's.
         fs::create_directory(d / "ZKBID$$$");
       },
       {},
       {},
       1,
       "not cleaned, bidclean stopped",
       "Not cleaned: bidclean stopped with status 1, and the list is as it was. What it said "
       "tells why; bidclean(1) tells what to do.\n",
       "outcome=failed",
       "kept=- dropped=-"},
      {"cleaned, a leftover of a run that stopped taken in, its three words dropped",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
         // The leftover is 12 bytes and three words, none of them a key. Taken in, it makes
         // bytes_before 60 + 12 = 72, and the dropped words are the list's 2 and these 3.
         write_file(d / "ZKBID$$$", "HALF A LIST ");
       },
       {},
       {},
       3,
       "cleaned, with a warning that needs a look",
       "Cleaned, but bidclean warned of something that needs a look (status 3): see what it "
       "said below and bidclean(1).\n",
       "outcome=cleaned-warned",
       "kept=8 dropped=5",
       "leftover",
       true,
       12},
  };
  for (const nightly_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new install for each case: the log is compared whole below, so it may hold the line of
    // this run only.
    install in;
    c.make(in.station);
    // Read after the station was made and before the job runs, since the expected bytes_before is
    // computed from it.
    const std::string before = read_file(in.station / "ZELKO.BID");
    std::vector<std::string> args = c.args;
    args.push_back(in.station.string());
    run_result r = in.run(args, c.env);
    EXPECT_EQ(r.status, c.status);
    // Even when bidclean fails, its words belong in the mail on standard output, under their own
    // heading, so nothing may appear here.
    EXPECT_EQ(r.err, "");
    const std::string after = read_file(in.station / "ZELKO.BID");
    if (c.cleaned)
      EXPECT_NE(after, before);
    else
      EXPECT_EQ(after, before);
    // What the job prints is the mail, so a quiet night must print nothing, not even a line feed.
    if (c.headline.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                "bidclean-nightly: " + in.station.string() + ": " + c.headline);
      EXPECT_EQ(happened(r.out), c.happened);
      EXPECT_NE(r.out.find("\nWhat bidclean-report said before the run:\n  store nebrika.dms\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\nWhat bidclean said:\n"), std::string::npos) << r.out;
      // The job prints its own path resolved and the station after it, as a line that can be
      // copied into a shell.
      const std::string force = "\nTo clean it anyway, this once:\n  " +
                                fs::canonical(in.job).string() + " --force " + in.station.string() +
                                "\n";
      const bool held = c.outcome.rfind("outcome=held", 0) == 0;
      // Both directions are checked: a mail of a held run ends in the command and no other mail of
      // the table does. The size is compared first because the subtraction is unsigned and would
      // wrap for a mail shorter than the command.
      EXPECT_EQ(r.out.size() >= force.size() &&
                    r.out.compare(r.out.size() - force.size(), force.size(), force) == 0,
                held)
          << r.out;
    }
    EXPECT_EQ(without_seconds(in.logged()),
              "-t bidclean -- " + c.outcome + " status=" + std::to_string(c.status) + " " +
                  c.kept_dropped + " bytes_before=" + std::to_string(before.size() + c.taken_in) +
                  " bytes_after=" + std::to_string(after.size()) +
                  " seconds=S warnings=" + c.warnings + " dir=" + in.station.string() + "\n");
  }
}

// --version names the project's version; --help lists every option of the
// usage line, every variable the script reads and every status it ends with.
TEST(NightlyJob, HelpAndVersionTellAll) {
  install in;
  run_result version = in.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("bidclean-nightly ") + BIDCLEAN_VERSION + "\n");
  run_result help = in.run({"--help"});
  EXPECT_EQ(help.status, 0);
  // The usage lines run to the first blank line. They are cut off so that an option found there
  // does not count as its own explanation.
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  const std::string rest = help.out.substr(usage.size());
  const std::string script = read_file(BIDCLEAN_NIGHTLY_JOB);
  // The second pattern finds variables where the script expands them, as $NAME or ${NAME. A plain
  // assignment has no dollar sign and does not match.
  const std::regex option(R"(--[a-z-]+)"), variable(R"(\$\{?(BIDCLEAN_[A-Z_]+))");
  int options = 0;
  // The spaces on both sides keep an option from passing because it is part of a longer one. The
  // matches are counted so that a usage text the pattern no longer fits cannot pass with nothing
  // checked.
  for (std::sregex_iterator m(usage.begin(), usage.end(), option), end; m != end; ++m, ++options)
    EXPECT_NE(rest.find(std::string(" ").append(m->str()).append(" ")), std::string::npos)
        << m->str();
  // The usage text that FailsClosed expects names seven: --force, --max-drop, --max-case-only,
  // --as-owner, --status, --help and --version.
  EXPECT_GE(options, 7);
  for (std::sregex_iterator m(script.begin(), script.end(), variable), end; m != end; ++m)
    EXPECT_NE(rest.find((*m)[1].str()), std::string::npos) << (*m)[1].str();
  for (const char *status : {" 0 ", " 1 ", " 2 ", " 3 ", " 75 "})
    EXPECT_NE(rest.find(status), std::string::npos) << status;
}

// The command at the end of a hold-off mail cleans the station, once: the
// next night holds off again what deserves it.
TEST(NightlyJob, TheMailsCommandCleansAHeldStation) {
  install in;
  // 8 of 10 words would go, 80%, which the default limit of 50% holds off.
  fill(in.station, 2, 8, 0);
  const std::string before = read_file(in.station / "ZELKO.BID");
  run_result held = in.run({in.station.string()});
  ASSERT_EQ(held.status, 1);
  // The last indented line of the mail, without its two spaces but with its line feed. It must be
  // the command and nothing else.
  const std::string last = held.out.substr(held.out.rfind("\n  ") + 3);
  ASSERT_EQ(last, fs::canonical(in.job).string() + " --force " + in.station.string() + "\n");
  // The command's text was checked above. Its arguments are given again through run(), because a
  // shell started from the mail's line would not have this install's logger in its environment.
  run_result forced = in.run({"--force", in.station.string()});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), "K1000 K1001 ");
  // The mail still names the reason that would have held the run off, indented below the note on
  // --force, and then what came of the run.
  EXPECT_NE(forced.out.find("Run with --force, although:\n  The run would drop 8 of"),
            std::string::npos)
      << forced.out;
  EXPECT_NE(forced.out.find("\n  Cleaned.\n"), std::string::npos) << forced.out;
  EXPECT_EQ(forced.out.substr(0, forced.out.find('\n')),
            "bidclean-nightly: " + in.station.string() + ": cleaned with --force");
  // Searched for rather than compared, as the log also holds the line of the held run. K1000 and
  // K1001 with their spaces are the 12 bytes left.
  EXPECT_NE(in.logged().find("outcome=cleaned reason=forced,most-dropped status=0 kept=2 dropped=8 "
                             "bytes_before=" +
                             std::to_string(before.size()) + " bytes_after=12 "),
            std::string::npos)
      << in.logged();
}

// A forced run that bidclean stops is told as not cleaned, never as cleaned;
// where forcing cannot help (no store, so no report; no bidclean) the mail
// offers no command that forces, and --force changes nothing.
TEST(NightlyJob, ForceIsOfferedOnlyWhereItCanHelp) {
  install in;
  fill(in.station, 2, 8, 0);
  // Makes bidclean stop with an error after --force has already overruled the check of the dropped
  // share.
  fs::create_directory(in.station / "ZKBID$$$");
  run_result stopped = in.run({"--force", in.station.string()});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out.substr(0, stopped.out.find('\n')),
            "bidclean-nightly: " + in.station.string() + ": not cleaned, bidclean stopped");
  // The first line with its line feed is 28 characters long. The reasons that follow it are not
  // the matter of this test.
  EXPECT_EQ(happened(stopped.out).substr(0, 28), "Run with --force, although:\n");
  // The search is for the capital C of the message that reports success. The headline's "not
  // cleaned" is in lower case and does not match.
  EXPECT_EQ(stopped.out.find("Cleaned"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("To clean it anyway"), std::string::npos) << stopped.out;

  // A station or an installation on which a run cannot succeed, forced or not. If env is not
  // empty, the path of the report-only directory is appended to its first entry and put before
  // "/bidclean is" in the expected text, both in the loop below.
  struct hopeless {
    const char *name;
    std::function<void(const install &)> make;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string told;
  };
  const std::vector<hopeless> cases = {
      {"no store",
       [](const install &i) { fs::remove(i.station / "nebrika.dms"); },
       {},
       {},
       "bidclean-report ended with status 2, so the run could not be checked.\n"},
      {"no store, forced",
       [](const install &i) { fs::remove(i.station / "nebrika.dms"); },
       {"--force"},
       {},
       "bidclean-report ended with status 2, so the run could not be checked.\n"
       "--force does not help here: the run would fail alike.\n"},
      {"no bidclean, forced",
       [](const install &i) {
         // The report is there, so the share of 80% is still worked out and told, and only then is
         // bidclean found missing. The mail must give both lines.
         fs::create_directory(i.root / "report-only");
         fs::create_symlink(BIDCLEAN_REPORT_BINARY, i.root / "report-only" / "bidclean-report");
       },
       {"--force"},
       {"BIDCLEAN_BINDIR="},
       "The run would drop 8 of the list's 10 words (80%), more than the 50% allowed "
       "(--max-drop).\n/bidclean is not an executable program.\n"},
  };
  for (const hopeless &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one install, so the store that an earlier case removed is written again, and
    // the directory that stopped bidclean above is taken away. This has to come before make, which
    // damages the station anew.
    fill(in.station, 2, 8, 0);
    fs::remove_all(in.station / "ZKBID$$$");
    c.make(in);
    std::vector<std::string> env = c.env;
    if (!env.empty())
      env[0] += (in.root / "report-only").string();
    std::vector<std::string> args = c.args;
    args.push_back(in.station.string());
    run_result r = in.run(args, env);
    EXPECT_EQ(r.status, 1);
    std::string told = c.told;
    if (!env.empty())
      told.insert(told.find("/bidclean is"), (in.root / "report-only").string());
    EXPECT_EQ(happened(r.out), told);
    EXPECT_EQ(r.out.find("To clean it anyway"), std::string::npos) << r.out;
    // The words GONE0 to GONE7 have no record, so a list without them has been cleaned.
    EXPECT_FALSE(fs::exists(in.station / "ZELKO.BID") &&
                 read_file(in.station / "ZELKO.BID").find("GONE") == std::string::npos)
        << "cleaned";
  }
}

// A directory reached through a link, whose name holds a line feed, a tab
// and a backslash: the log line stays one line, the mail's lines and the
// record hold them escaped, and the forcing command is shown escaped.
TEST(NightlyJob, NamesAreEscapedEverywhere) {
  install in;
  // Printed raw, the line feed would start a new line that reads like a log entry of a successful
  // run. The tab and the backslash try the other two escapes.
  const fs::path odd = in.root / "a\noutcome=cleaned kept=10 dropped=0\tx\\y";
  fs::create_directory(odd);
  fill(odd, 2, 8, 0);
  fs::create_symlink(odd, in.root / "link");
  // A control character is shown as \x and two hex digits, a backslash as two. Without the
  // doubling, a name that really holds the four characters \x0a would look the same as one with a
  // line feed.
  const std::string shown =
      fs::canonical(in.root.path).string() + "/a\\x0aoutcome=cleaned kept=10 dropped=0\\x09x\\\\y";
  fs::create_directory(in.root / "state");
  run_result r =
      in.run({(in.root / "link").string()}, {"BIDCLEAN_STATE_DIR=" + (in.root / "state").string()});
  EXPECT_EQ(r.status, 1);
  const std::string log = in.logged();
  // The name's line feed, were it passed on, would make this 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The list is 2 and 8 words of 6 bytes, 60 in all, and the same size afterwards because the run
  // was held off.
  EXPECT_EQ(without_seconds(log), "-t bidclean -- outcome=held reason=most-dropped status=1 kept=- "
                                  "dropped=- bytes_before=60 bytes_after=60 seconds=S "
                                  "warnings=- dir=" +
                                      shown + "\n");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "bidclean-nightly: " + shown + ": held off, the list was left as it was");
  EXPECT_EQ(r.out.find('\t'), std::string::npos);
  EXPECT_EQ(r.out.find("\noutcome="), std::string::npos) << r.out;
  // Pasted as it stands, the command would name a directory that does not exist, so the mail has
  // to say that the name was escaped.
  EXPECT_NE(r.out.find("holds characters that are not printable:\n  " +
                       fs::canonical(in.job).string() + " --force '" + shown + "'\n"),
            std::string::npos)
      << r.out;
  // Asked through the link, as the run was, --status has to find the record of that run.
  run_result status = in.run({"--status", (in.root / "link").string()},
                             {"BIDCLEAN_STATE_DIR=" + (in.root / "state").string()});
  EXPECT_EQ(status.status, 0) << status.err;
  // In the JSON the escaped name's backslashes are escaped once more.
  std::string in_json;
  // JSON writes a backslash as two: the shown \x0a becomes \\x0a, and the shown pair from the
  // name's own backslash becomes four.
  for (char ch : shown)
    in_json += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_NE(status.out.find("\n  \"dir\": \"" + in_json + "\",\n"), std::string::npos)
      << status.out;
}

// Each run leaves a record of itself, replaced whole, that --status prints
// and a monitor reads: the time, the job's status, the outcome and the
// figures, null where the run did not reach them. Without a record --status
// says so and fails.
TEST(NightlyJob, TheLastRunIsOnRecord) {
  install in;
  const fs::path state = in.root / "state";
  fs::create_directory(state);
  const std::string env = "BIDCLEAN_STATE_DIR=" + state.string();
  fill(in.station, 8, 2, 0);
  // Asked before the first run, while the state directory exists but is empty. The message goes to
  // standard error and standard output stays empty, so a monitor that reads it gets no half
  // record.
  run_result none = in.run({"--status", in.station.string()}, {env});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find(": no run is on record ("), std::string::npos) << none.err;

  ASSERT_EQ(in.run({in.station.string()}, {env}).status, 0);
  // The record's directory is named as the unit's instance for the station.
  const std::string instance = instance_of(in.station);
  const fs::path record = state / instance / "last-run.json";
  ASSERT_TRUE(fs::exists(record));
  json j = json::parse(read_file(record));
  EXPECT_EQ(j.at("status"), 0);
  EXPECT_EQ(j.at("outcome"), "cleaned");
  EXPECT_EQ(j.at("kept"), 8);
  EXPECT_EQ(j.at("dropped"), 2);
  // Eight kept words of 6 bytes.
  EXPECT_EQ(j.at("bytes_after"), 48);
  EXPECT_EQ(j.at("dir"), in.station.string());
  // The time differs from run to run, so only its length is checked, that of a UTC time to the
  // second.
  EXPECT_EQ(j.at("time").get<std::string>().size(), std::string("2027-01-04T03:30:00Z").size());
  run_result shown = in.run({"--status", in.station.string()}, {env});
  EXPECT_EQ(shown.status, 0);
  // --status passes the file on byte for byte rather than composing a text of its own.
  EXPECT_EQ(shown.out, read_file(record));

  // The same station is filled anew so that the next run is held off. Its record has to replace
  // the first one, with the counts turned to null and not left at 8 and 2.
  fill(in.station, 2, 8, 0);
  ASSERT_EQ(in.run({in.station.string()}, {env}).status, 1);
  j = json::parse(read_file(record));
  EXPECT_EQ(j.at("status"), 1);
  EXPECT_EQ(j.at("outcome"), "held");
  EXPECT_EQ(j.at("reason"), "most-dropped");
  EXPECT_TRUE(j.at("kept").is_null());
  EXPECT_TRUE(j.at("dropped").is_null());
  // Only last-run.json may be there. A file used to write the new record and then forgotten would
  // make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(state / instance), fs::directory_iterator()), 1)
      << "the record is replaced whole, with nothing left beside it";

  // A missing directory is one line in the log and a record too.
  run_result missing = in.run({(in.root / "gone").string()}, {env});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.find("To clean it anyway"), std::string::npos) << missing.out;
  // The log already holds the lines of the two runs before, so this one is searched for, its line
  // feed included. It is read raw because seconds=- is part of what is checked: with no directory
  // to enter, no figure was reached.
  EXPECT_NE(in.logged().find("outcome=held reason=cd status=1 kept=- dropped=- bytes_before=- "
                             "bytes_after=- seconds=- warnings=- dir=" +
                             (in.root / "gone").string() + "\n"),
            std::string::npos)
      << in.logged();
}

// A run that fails as a unit that may not write out of the station's
// directory tells the sysop of the drop-in that lets it.
TEST(NightlyJob, AReadOnlyFileSystemNamesTheDropIn) {
  install in;
  fill(in.station, 8, 2, 0);
  // A directory of programs in which the report is the real one, so that the checks pass, and
  // bidclean is a script that fails as it would on a read-only file system. No such file system
  // has to be mounted for the test.
  const fs::path bin = in.root / "ro-bin";
  fs::create_directory(bin);
  fs::create_symlink(BIDCLEAN_REPORT_BINARY, bin / "bidclean-report");
  write_file(bin / "bidclean",
             "#!/bin/sh\nprintf '\\nE1\\n\\n'\necho 'bidclean: ZKBID$$$: Read-only file "
             "system' >&2\nexit 1\n");
  fs::permissions(bin / "bidclean", fs::perms(0755));
  // BIDCLEAN_BINDIR makes the job take its programs from this directory instead of the prefix's
  // bin.
  run_result r = in.run({in.station.string()}, {"BIDCLEAN_BINDIR=" + bin.string()});
  EXPECT_EQ(r.status, 1);
  const std::string instance = instance_of(in.station);
  // The unit's name is put between single quotes, since an escaped path may hold backslashes,
  // which a shell would otherwise take away.
  EXPECT_NE(r.out.find("systemctl edit 'bidclean@" + instance + ".service'" +
                       ", holding [Service] and ReadWritePaths="),
            std::string::npos)
      << r.out;
}

// The unit's command line, its continuation lines joined and its specifiers
// resolved as systemd resolves them for the station `dir`, split into words:
// the job's path is the one under test.
std::vector<std::string> unit_command(const fs::path &job, const fs::path &dir) {
  const std::string unit = read_file(BIDCLEAN_UNIT_TEMPLATE);
  // Searched with the line feed before it, so that the words in the middle of a line, as in a
  // remark, are not taken for the setting.
  std::size_t at = unit.find("\nExecStart=");
  EXPECT_NE(at, std::string::npos);
  std::string line;
  // 11 is the length of the line feed and "ExecStart=". A backslash at a line's end is left out
  // with its line feed: the inner step moves onto the feed and the loop's own step past it. Blanks
  // around the break are what keeps two words apart.
  for (at += 11; at < unit.size() && unit[at] != '\n'; ++at) {
    if (unit[at] == '\\' && at + 1 < unit.size() && unit[at + 1] == '\n')
      ++at;
    else
      line += unit[at];
  }
  // Words without quotes, which this split would not honour.
  EXPECT_EQ(line.find_first_of("'\"$"), std::string::npos) << line;
  std::vector<std::string> words;
  std::istringstream in(line);
  // The line is split before the specifiers are replaced, so a directory whose name holds a space
  // remains one argument, as it does under systemd.
  for (std::string w; in >> w;) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // %f stands for the station's path and %% for one percent sign. At the last character
      // compare sees a single one, which equals neither pair, so the loop does not read past the
      // end.
      if (w.compare(i, 2, "%f") == 0) {
        out += dir.string();
        ++i;
      } else if (w.compare(i, 2, "%%") == 0) {
        out += '%';
        ++i;
      } else {
        out += w[i];
      }
    }
    // The template's placeholder becomes the path of the copy in this test's prefix, which the
    // caller checks to be the first word.
    words.push_back(out == "@BIDCLEAN_NIGHTLY@" ? job.string() : out);
  }
  return words;
}

// A user of this machine, other than root, whose supplementary groups hold
// one besides its primary group: its id, primary group and that group.
struct member {
  std::uint32_t uid = 0, gid = 0, group = 0;
};
std::optional<member> user_with_a_further_group() {
  // The values are copied out of the entry, which the next getpwent may overwrite.
  std::optional<member> found;
  ::setpwent();
  while (const passwd *pw = ::getpwent()) {
    // Once a user is found the remaining entries are read and passed over, so the first match in
    // the database's order is the one returned.
    if (pw->pw_uid == 0 || found)
      continue;
    std::vector<gid_t> groups(64);
    // On entry the room in the array, on return the number of groups. A user with more than 64
    // makes the call return -1 and is passed over, which costs a candidate but nothing else.
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0)
      continue;
    for (int i = 0; i < n && !found; ++i)
      if (groups[static_cast<std::size_t>(i)] != pw->pw_gid)
        found = member{pw->pw_uid, pw->pw_gid, groups[static_cast<std::size_t>(i)]};
  }
  ::endpwent();
  return found;
}

// The unit's own command, run as systemd runs it (as root, in the station's
// directory) against each owner of a station and each link that a station's
// user can plant: the job runs as the list's owner as bidclean judges it,
// with that user's groups and no powers, or refuses, never running as root
// for a directory that is not root's. Programs that tell who they run as
// stand in for bidclean's.
TEST(NightlyJob, TheUnitRunsAsTheListsOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to own files as other users and to become them";
  // The expected outputs need nobody and daemon to be in the user database with groups of the same
  // numbers and no further ones, and need `unknown` not to be in it.
  constexpr std::uint32_t nobody = 65534, daemon = 1, unknown = 4321;
  install in;
  // The job gives up root for the station's owner, who must still be able to reach the station,
  // the programs and the logger below this directory.
  fs::permissions(in.root.path, fs::perms(0755));
  // Made beforehand and writable for all, because the logger runs as whichever user the job has
  // become and could not create a file in root's directory.
  write_file(in.log, "");
  fs::permissions(in.log, fs::perms(0666));
  const fs::path bin = in.root / "whoami";
  fs::create_directory(bin);
  for (const char *program : {"bidclean", "bidclean-report"}) {
    // Tells the user, group, all groups and effective capabilities it was started with, which the
    // job's mail repeats. The exit status of 2 makes the job stop after the report with status 1,
    // so no case goes on to clean anything.
    write_file(bin / program, "#!/bin/sh\necho \"ran as $(id -u):$(id -g) groups $(id -G) "
                              "$(grep CapEff /proc/self/status | tr -d '\\t')\"\nexit 2\n");
    fs::permissions(bin / program, fs::perms(0755));
  }
  auto own = [](const fs::path &p, std::uint32_t uid, std::uint32_t gid) {
    // lchown changes a link itself and not the file it leads to. With chown, the cases that plant
    // links would change the owner of the target, /etc/shadow among them.
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
  };
  // A file elsewhere, owned as given.
  auto file_of = [&](const std::string &name, std::uint32_t uid) {
    fs::path p = in.root / name;
    write_file(p, "K1000 ");
    own(p, uid, uid);
    return p;
  };
  // The link's own path comes first and its target second, the other way round from
  // create_symlink. Whatever stood at the path, such as the list that fill wrote, is removed
  // first.
  auto link = [&](const fs::path &from, const fs::path &to, std::uint32_t uid) {
    fs::remove(from);
    fs::create_symlink(to, from);
    own(from, uid, uid);
  };
  const std::optional<member> grouped = user_with_a_further_group();
  struct owner_case {
    const char *name;
    std::uint32_t dir_owner;
    std::function<void(const fs::path &)> plant; // after the station is made
    std::string ran_as;                          // empty: refused, with this told
    std::string told = {};
  };
  // Sixteen zeros mean that no capability is left. The single group before them shows that none of
  // root's groups was kept either.
  const std::string nobodys = "ran as 65534:65534 groups 65534 CapEff:0000000000000000";
  const std::string daemons = "ran as 1:1 groups 1 CapEff:0000000000000000";
  // The rule these cases spell out: the list's owner decides, and the directory's owner where
  // there is no list. A link counts if its target has the same owner, or if it is root's and leads
  // straight to a user's file. A user's link to somebody else's file is refused, as is root's link
  // that passes through another link or ends nowhere.
  std::vector<owner_case> cases = {
      {"the list is its owner's", nobody, [](const fs::path &) {}, nobodys},
      {"no list: the directory's owner", nobody,
       [](const fs::path &d) { fs::remove(d / "ZELKO.BID"); }, nobodys},
      {"the list in another case", 0,
       [&](const fs::path &d) {
         // The directory is root's here, so a job that missed the list for its lower-case name
         // would go by the directory and run as root. Running as daemon shows that the list was
         // found.
         fs::rename(d / "ZELKO.BID", d / "zelko.bid");
         own(d / "zelko.bid", daemon, daemon);
       },
       daemons},
      {"root's list in root's directory", 0, [&](const fs::path &d) { own(d / "ZELKO.BID", 0, 0); },
       "ran as 0:0 groups 0 "},
      {"root's list in a user's directory", nobody,
       [&](const fs::path &d) { own(d / "ZELKO.BID", 0, 0); }, "",
       "The list is root's but the directory is not: the job does not run as root for it.\n"},
      {"a user's link to /etc/shadow", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", "/etc/shadow", nobody); }, "",
       "ZELKO.BID is a symbolic link of user 65534 to a file of user 0: whose list it is cannot "
       "be told, and the job runs as neither.\n"},
      {"a user's link to another user's list", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", file_of("daemons", daemon), nobody); }, "",
       "ZELKO.BID is a symbolic link of user 65534 to a file of user 1: whose list it is cannot "
       "be told, and the job runs as neither.\n"},
      {"a user's link to a list of that user's", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", file_of("nobodys", nobody), nobody); },
       nobodys},
      {"a user's link to nothing", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", in.root / "none", nobody); }, nobodys},
      {"another user's link to a list of that user's", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", file_of("daemons", daemon), daemon); },
       daemons},
      {"root's link to a user's list", nobody,
       [&](const fs::path &d) { link(d / "ZELKO.BID", file_of("daemons", daemon), 0); }, daemons},
      {"root's link to a user's link to /etc/shadow", 0,
       [&](const fs::path &d) {
         // Both links have to be looked at: the first is root's, but the one it leads to is a
         // user's, and that one chooses the file. Judged by the first link and the final file
         // alone, everything would seem to be root's.
         link(in.root / "hop", "/etc/shadow", nobody);
         link(d / "ZELKO.BID", in.root / "hop", 0);
       },
       "",
       "ZELKO.BID is a symbolic link of root's that leads through further links, or to no file: "
       "whose list it is cannot be told.\n"},
      {"root's link to nothing", 0,
       [&](const fs::path &d) { link(d / "ZELKO.BID", in.root / "none", 0); }, "",
       "ZELKO.BID is a symbolic link of root's that leads through further links, or to no file: "
       "whose list it is cannot be told.\n"},
      {"a list of a user the machine does not know", nobody,
       [&](const fs::path &d) { own(d / "ZELKO.BID", unknown, unknown); }, "",
       "User 4321, the list's owner, is not in the user database, so its groups cannot be "
       "told.\n"},
  };
  if (grouped) {
    const std::string g = std::to_string(grouped->group);
    cases.push_back({"a directory the list's owner may write through a further group", 0,
                     [&, g](const fs::path &d) {
                       // The directory is root's and writable for the further group, while the
                       // list belongs to the user under its primary group. The user can write here
                       // through that further group only, so the job has to take on the user's
                       // supplementary groups and not just its id and primary group.
                       own(d, 0, grouped->group);
                       fs::permissions(d, fs::perms(02775));
                       own(d / "ZELKO.BID", grouped->uid, grouped->gid);
                     },
                     "ran as " + std::to_string(grouped->uid) + ":" + std::to_string(grouped->gid) +
                         " groups "});
  }
  for (const owner_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Station and planted files are removed and made anew, as a case may have renamed the list,
    // changed its owner or put a link in its place. Everything is given to dir_owner before plant
    // runs, so that plant has the last word.
    fs::remove_all(in.station);
    for (const char *hop : {"hop", "daemons", "nobodys"})
      fs::remove(in.root / hop);
    fs::create_directory(in.station);
    fill(in.station, 8, 2, 0);
    for (const fs::directory_entry &e : fs::directory_iterator(in.station))
      own(e.path(), c.dir_owner, c.dir_owner);
    own(in.station, c.dir_owner, c.dir_owner);
    c.plant(in.station);
    const std::vector<std::string> command = unit_command(in.job, in.station);
    ASSERT_GE(command.size(), 2u);
    ASSERT_EQ(command[0], in.job.string());
    write_file(in.log, "");
    // Run with the station as its working directory, as the unit does, so run() with its fixed
    // directory does not serve here.
    run_result r =
        testing::run_program(command[0], in.station,
                             {.args = std::vector<std::string>(command.begin() + 1, command.end()),
                              .env = {"BIDCLEAN_LOGGER=" + (in.root / "logger").string(),
                                      "BIDCLEAN_BINDIR=" + bin.string()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::size_t ran = r.out.find("\n  ran as ");
    // Refusal means that neither program was started as any user, not only that the mail gives the
    // reason.
    if (c.ran_as.empty()) {
      EXPECT_EQ(ran, std::string::npos) << r.out;
      EXPECT_EQ(happened(r.out), c.told);
      EXPECT_NE(in.logged().find("outcome=held reason=owner status=1 "), std::string::npos)
          << in.logged();
      EXPECT_EQ(r.out.find("To clean it anyway"), std::string::npos) << r.out;
      continue;
    }
    ASSERT_NE(ran, std::string::npos) << r.out;
    // Skips the line feed and the two spaces of indent, and ends before the next line feed.
    const std::string said = r.out.substr(ran + 3, r.out.find('\n', ran + 1) - ran - 3);
    EXPECT_EQ(said.substr(0, c.ran_as.size()), c.ran_as);
    // Which other groups the user has depends on the machine, so only the one that matters is
    // looked for. The spaces around it keep group 10 from being found in 100.
    if (grouped && std::string(c.name).find("further group") != std::string::npos) {
      EXPECT_NE((said + " ").find(" " + std::to_string(grouped->group) + " "), std::string::npos)
          << said;
      EXPECT_NE(said.find("CapEff:0000000000000000"), std::string::npos) << said;
    }
  }
  // Comes last, so that a machine without such a user still has the other cases checked and is
  // told which one was not.
  if (!grouped)
    GTEST_SKIP() << "no user here has a further group: a station writable through a group was "
                    "not tried";
}

// Another run holds the list's lock while the job runs: not cleaned by the
// job, status 75, told and logged; the other run cleans it.
TEST(NightlyJob, BusyStationIsLeftToTheRunAtWork) {
  install in;
  fill(in.station, 8, 2, 0);
  // Taken before the other run starts, because that run will have changed the list by the time the
  // log is read.
  const std::string size = std::to_string(read_file(in.station / "ZELKO.BID").size());
  run_result job;
  // The other run stops just before it puts the new list in place, with the lock still held. The
  // job runs to its end in that pause, and only then does the other one go on.
  run_result other =
      testing::run_bidclean(in.station, {.pause_at = "before-rename", .while_paused = [&](int) {
                                           job = in.run({in.station.string()});
                                         }});
  // Without the pause the job would not have run at all, and the checks below would look at an
  // empty result.
  ASSERT_TRUE(other.paused);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(job.status, 75);
  EXPECT_EQ(job.out.substr(0, job.out.find('\n')),
            "bidclean-nightly: " + in.station.string() + ": not cleaned, another run is at work");
  EXPECT_EQ(happened(job.out),
            "Not cleaned: another run is cleaning this list (bidclean status 75). Nothing needs "
            "doing, unless this comes back night after night: then see what holds the lock.\n");
  // The lock is no matter of judgement that --force could overrule, so the option is not brought
  // up.
  EXPECT_EQ(job.out.find("--force"), std::string::npos);
  EXPECT_EQ(without_seconds(in.logged()),
            "-t bidclean -- outcome=busy status=75 kept=- dropped=- bytes_before=" + size +
                " bytes_after=- seconds=S warnings=- dir=" + in.station.string() + "\n");
}

// What the job cannot trust stops it: arguments it does not know, a
// directory that is none, a CDPATH, missing programs, a logger that fails.
TEST(NightlyJob, FailsClosed) {
  // A call that is refused for its arguments or its environment. err is the message alone, the
  // usage text that follows it is added in the loop.
  struct refused {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  install in;
  fill(in.station, 8, 2, 0);
  const std::string list = read_file(in.station / "ZELKO.BID");
  const std::string usage = "usage: bidclean-nightly [--force] [--max-drop PERCENT] "
                            "[--max-case-only COUNT] [--as-owner] [DIR]\n"
                            "       bidclean-nightly --status [DIR] | --help | --version\n";
  // The relative "station" exists and is healthy, so nothing but the bad argument or variable can
  // be the cause of a refusal. A value is repeated in the message with its control characters
  // escaped. 9223372036854775808 is 2 to the 63rd, one more than a signed 64-bit number holds.
  const std::vector<refused> usage_errors = {
      {{"-P"}, {}, "bidclean-nightly: unknown option -P\n"},
      {{"--max-drop", "1\n2", "station"},
       {},
       "bidclean-nightly: the most that may drop is a percentage from 0 to 100, not "
       "'1\\x0a2'\n"},
      {{"station"},
       {"BIDCLEAN_STATE_DIR=state"},
       "bidclean-nightly: BIDCLEAN_STATE_DIR must be an absolute path, not 'state'\n"},
      {{"--max-drop", "101", "station"},
       {},
       "bidclean-nightly: the most that may drop is a percentage from 0 to 100, not '101'\n"},
      // Past what the shell's arithmetic holds, where a comparison would
      // fail rather than refuse.
      {{"--max-drop", "99999999999999999999", "station"},
       {},
       "bidclean-nightly: the most that may drop is a percentage from 0 to 100, not "
       "'99999999999999999999'\n"},
      {{"station"},
       {"BIDCLEAN_MAX_CASE_ONLY=9223372036854775808"},
       "bidclean-nightly: the most case-only words is a whole number, not "
       "'9223372036854775808'\n"},
      {{"station"},
       {"BIDCLEAN_MAX_CASE_ONLY=many"},
       "bidclean-nightly: the most case-only words is a whole number, not 'many'\n"},
      {{"station"},
       {"BIDCLEAN_LOGGER=logger.sh"},
       "bidclean-nightly: BIDCLEAN_LOGGER must be an absolute path, not 'logger.sh'\n"},
      {{"station", "station"}, {}, "bidclean-nightly: one directory at most\n"},
  };
  for (const refused &u : usage_errors) {
    SCOPED_TRACE(u.err);
    run_result r = testing::run_program(in.job, in.root.path, {.args = u.args, .env = u.env});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The comparison is exact: one message, then the usage. A second complaint about the same call
    // would fail it.
    EXPECT_EQ(r.err, u.err + usage);
  }
  // Checked once after all the refusals: a single call that went on to clean would have dropped
  // the two GONE words.
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), list);
  EXPECT_EQ(in.logged(), "");

  // A relative directory is the one beside the job's working directory,
  // never one that a CDPATH names.
  fs::create_directories(in.root / "decoy" / "station");
  // Filled like the real station, so that a shell that followed CDPATH would find a list it could
  // clean there, and the change would show.
  fill(in.root / "decoy" / "station", 8, 2, 0);
  const std::string decoy = read_file(in.root / "decoy" / "station" / "ZELKO.BID");
  run_result relative = in.run({"station"}, {"CDPATH=" + (in.root / "decoy").string()});
  EXPECT_EQ(relative.status, 0) << relative.out;
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), "K1000 K1001 K1002 K1003 K1004 K1005 K1006 "
                                                 "K1007 ");
  EXPECT_EQ(read_file(in.root / "decoy" / "station" / "ZELKO.BID"), decoy);

  // Without the report the run cannot be checked: held off, with the
  // command that cleans anyway.
  fill(in.station, 8, 2, 0);
  fs::create_directory(in.root / "empty");
  // bidclean is present and only the report is missing, so a job that skipped the check would be
  // able to clean the list, and the last comparison below would catch it.
  fs::create_symlink(BIDCLEAN_BINARY, in.root / "empty" / "bidclean");
  run_result no_report =
      in.run({in.station.string()}, {"BIDCLEAN_BINDIR=" + (in.root / "empty").string()});
  EXPECT_EQ(no_report.status, 1);
  EXPECT_EQ(happened(no_report.out), (in.root / "empty").string() +
                                         "/bidclean-report is not an executable program, so "
                                         "the run could not be checked.\n");
  // The command repeats BIDCLEAN_BINDIR in front, so that the forced run uses the same programs as
  // the one that was held off.
  EXPECT_NE(no_report.out.find("\n  BIDCLEAN_BINDIR=" + (in.root / "empty").string() + " " +
                               fs::canonical(in.job).string() + " --force "),
            std::string::npos)
      << no_report.out;
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), list);

  // A logger that fails does not pass for a quiet night.
  run_result unlogged = in.run({in.station.string()}, {"BIDCLEAN_LOGGER=/bin/false"});
  EXPECT_EQ(unlogged.status, 3);
  EXPECT_EQ(unlogged.out.substr(0, unlogged.out.find('\n')),
            "bidclean-nightly: " + in.station.string() + ": cleaned, but not logged");
  // The line that did not reach the log is given in the mail instead, with the status 0 the run
  // had before the logger failed, while the job ends with 3.
  EXPECT_NE(unlogged.out.find("The log line could not be written (/bin/false ended with status "
                              "1):\n    outcome=cleaned status=0 kept=8 dropped=2 "),
            std::string::npos)
      << unlogged.out;
}

} // namespace
} // namespace bidclean
