// The nightly job as shipped, installed as a sysop would (the script in
// PREFIX/sbin, the programs in PREFIX/bin), run over real stations: its exit
// status, the mail it prints and the line it logs through a logger that
// writes to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_result;
using testing::temp_dir;
using testing::write_file;

// A scratch prefix with the job and both programs, a logger, and a station.
struct install {
  temp_dir root;
  fs::path job, station, log;
  install() {
    fs::create_directories(root / "prefix" / "sbin");
    fs::create_directories(root / "prefix" / "bin");
    job = root / "prefix" / "sbin" / "bidclean-nightly";
    fs::copy_file(BIDCLEAN_NIGHTLY_JOB, job);
    fs::permissions(job, fs::perms(0755));
    fs::create_symlink(BIDCLEAN_BINARY, root / "prefix" / "bin" / "bidclean");
    fs::create_symlink(BIDCLEAN_REPORT_BINARY, root / "prefix" / "bin" / "bidclean-report");
    log = root / "log";
    write_file(root / "logger", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log.string() + "'\n");
    fs::permissions(root / "logger", fs::perms(0755));
    station = fs::canonical(root.path) / "station";
    fs::create_directory(station);
  }
  run_result run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    env.insert(env.begin(), "BIDCLEAN_LOGGER=" + (root / "logger").string());
    return testing::run_program(job, root.path, {.args = std::move(args), .env = std::move(env)});
  }
  std::string logged() const { return fs::exists(log) ? read_file(log) : ""; }
};

// A station whose list holds `kept` BIDs of its messages, `gone` of messages
// no longer stored, and `by_case` in lower case of messages stored in upper.
void fill(const fs::path &d, int kept, int gone, int by_case) {
  std::vector<record_fields> recs;
  std::string list;
  for (int i = 0; i < kept + by_case; ++i) {
    const std::string number = std::to_string(1000 + i);
    recs.push_back({"K" + number});
    list += (i < kept ? "K" : "k");
    list += number;
    list += ' ';
  }
  for (int i = 0; i < gone; ++i)
    list += "GONE" + std::to_string(i) + " ";
  write_file(d / "nebrika.dms", make_store(recs));
  write_file(d / "ZELKO.BID", list);
}

// The lines under "What happened:", without their indent.
std::string happened(const std::string &mail) {
  const std::string head = "What happened:\n";
  std::size_t from = mail.find(head);
  std::size_t to = mail.find("\n\nWhat bidclean-report said before the run:\n");
  if (from == std::string::npos || to == std::string::npos)
    return "(no such section in: " + mail + ")";
  std::string out;
  for (std::size_t at = from + head.size(); at < to;) {
    std::size_t end = mail.find('\n', at);
    end = end == std::string::npos || end > to ? to : end;
    out += mail.substr(at + 2, end - at - 2) + "\n";
    at = end + 1;
  }
  return out;
}

// The log line with its seconds, which vary, shown as S.
std::string without_seconds(const std::string &line) {
  const std::string field = " seconds=";
  std::size_t at = line.find(field);
  if (at == std::string::npos)
    return line;
  std::size_t end = line.find(' ', at + field.size());
  return line.substr(0, at + field.size()) + "S" +
         (end == std::string::npos ? "" : line.substr(end));
}

struct nightly_case {
  const char *name;
  std::function<void(const fs::path &)> make;
  std::vector<std::string> args; // before the station's directory
  std::vector<std::string> env;
  int status;
  std::string headline;     // empty: no mail at all
  std::string happened;     // what the mail says happened
  std::string outcome;      // the log line's outcome and reason
  std::string kept_dropped; // the log line's counts
  std::string warnings = "-";
  bool cleaned = false;
  // Bytes a stopped run's ZKBID$$$ adds to the list before it is cleaned.
  std::size_t taken_in = 0;
};

TEST(NightlyJob, EachStationGivesItsStatusMailAndLogLine) {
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
       "kept=0 dropped=10"},
      {"empty list: nothing drops, so nothing holds the run off",
       [](const fs::path &d) {
         fill(d, 8, 0, 0);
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
       "kept=2 dropped=8"},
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
       "-",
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
       "kept=150 dropped=150",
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
       "long-lines",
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
       "long-lines",
       true},
      {"failing: a ZKBID$$$ that is no file",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
         fs::create_directory(d / "ZKBID$$$");
       },
       {},
       {},
       1,
       "not cleaned, bidclean stopped",
       "Not cleaned: bidclean stopped with status 1, and the list is as it was. What it said "
       "tells why; bidclean(1) tells what to do.\n",
       "outcome=failed",
       "kept=8 dropped=2"},
      {"cleaned, a leftover of a run that stopped taken in, its three words dropped",
       [](const fs::path &d) {
         fill(d, 8, 2, 0);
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
    install in;
    c.make(in.station);
    const std::string before = read_file(in.station / "ZELKO.BID");
    std::vector<std::string> args = c.args;
    args.push_back(in.station.string());
    run_result r = in.run(args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    const std::string after = read_file(in.station / "ZELKO.BID");
    if (c.cleaned)
      EXPECT_NE(after, before);
    else
      EXPECT_EQ(after, before);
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
      const std::string force = "\nTo clean it anyway, this once:\n  " +
                                fs::canonical(in.job).string() + " --force " + in.station.string() +
                                "\n";
      const bool held = c.outcome.rfind("outcome=held", 0) == 0;
      EXPECT_EQ(r.out.size() >= force.size() &&
                    r.out.compare(r.out.size() - force.size(), force.size(), force) == 0,
                held)
          << r.out;
    }
    EXPECT_EQ(without_seconds(in.logged()),
              "-t bidclean -- " + c.outcome + " " + c.kept_dropped +
                  " bytes_before=" + std::to_string(before.size() + c.taken_in) +
                  " bytes_after=" + std::to_string(after.size()) +
                  " seconds=S warnings=" + c.warnings + " dir=" + in.station.string() + "\n");
  }
}

// The command at the end of a hold-off mail cleans the station, once: the
// next night holds off again what deserves it.
TEST(NightlyJob, TheMailsCommandCleansAHeldStation) {
  install in;
  fill(in.station, 2, 8, 0);
  const std::string before = read_file(in.station / "ZELKO.BID");
  run_result held = in.run({in.station.string()});
  ASSERT_EQ(held.status, 1);
  const std::string last = held.out.substr(held.out.rfind("\n  ") + 3);
  ASSERT_EQ(last, fs::canonical(in.job).string() + " --force " + in.station.string() + "\n");
  run_result forced = in.run({"--force", in.station.string()});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), "K1000 K1001 ");
  EXPECT_NE(forced.out.find("Cleaned with --force, although:\n  The run would drop 8 of"),
            std::string::npos)
      << forced.out;
  EXPECT_NE(in.logged().find("outcome=cleaned reason=forced,most-dropped kept=2 dropped=8 "
                             "bytes_before=" +
                             std::to_string(before.size()) + " bytes_after=12 "),
            std::string::npos)
      << in.logged();
}

// Another run holds the list's lock while the job runs: not cleaned by the
// job, status 75, told and logged; the other run cleans it.
TEST(NightlyJob, BusyStationIsLeftToTheRunAtWork) {
  install in;
  fill(in.station, 8, 2, 0);
  const std::string size = std::to_string(read_file(in.station / "ZELKO.BID").size());
  run_result job;
  run_result other =
      testing::run_bidclean(in.station, {.pause_at = "before-rename", .while_paused = [&](int) {
                                           job = in.run({in.station.string()});
                                         }});
  ASSERT_TRUE(other.paused);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(job.status, 75);
  EXPECT_EQ(job.out.substr(0, job.out.find('\n')),
            "bidclean-nightly: " + in.station.string() + ": not cleaned, another run is at work");
  EXPECT_EQ(happened(job.out),
            "Not cleaned: another run is cleaning this list (bidclean status 75). Nothing needs "
            "doing, unless this comes back night after night: then see what holds the lock.\n");
  EXPECT_EQ(job.out.find("--force"), std::string::npos);
  EXPECT_EQ(without_seconds(in.logged()),
            "-t bidclean -- outcome=busy kept=8 dropped=2 bytes_before=" + size +
                " bytes_after=" + size + " seconds=S warnings=- dir=" + in.station.string() + "\n");
}

// What the job cannot trust stops it: arguments it does not know, a
// directory that is none, a CDPATH, missing programs, a logger that fails.
TEST(NightlyJob, FailsClosed) {
  struct refused {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  install in;
  fill(in.station, 8, 2, 0);
  const std::string list = read_file(in.station / "ZELKO.BID");
  const std::string usage = "usage: bidclean-nightly [--force] [--max-drop PERCENT] "
                            "[--max-case-only COUNT] [DIR]\n";
  const std::vector<refused> usage_errors = {
      {{"-P"}, {}, "bidclean-nightly: unknown option -P\n"},
      {{(in.station / "ZELKO.BID").string()},
       {},
       "bidclean-nightly: '" + (in.station / "ZELKO.BID").string() + "' is not a directory\n"},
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
    EXPECT_EQ(r.err, u.err + usage);
  }
  EXPECT_EQ(read_file(in.station / "ZELKO.BID"), list);
  EXPECT_EQ(in.logged(), "");

  // A relative directory is the one beside the job's working directory,
  // never one that a CDPATH names.
  fs::create_directories(in.root / "decoy" / "station");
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
  run_result no_report =
      in.run({in.station.string()}, {"BIDCLEAN_BINDIR=" + (in.root / "empty").string()});
  EXPECT_EQ(no_report.status, 1);
  EXPECT_EQ(happened(no_report.out), (in.root / "empty").string() +
                                         "/bidclean-report is not an executable program, so "
                                         "the run could not be checked.\n");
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
  EXPECT_NE(unlogged.out.find("The log line could not be written (/bin/false ended with status "
                              "1):\n    outcome=cleaned kept=8 dropped=2 "),
            std::string::npos)
      << unlogged.out;
}

} // namespace
} // namespace bidclean
