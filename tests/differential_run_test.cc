// bidclean against the straightforward per-record rescan (support/rescan_bidclean.cc),
// end to end on random stores and lists: both programs run in twin scratch
// directories, and standard output, the exit status and every file left
// behind must agree byte for byte (standard error only in being empty or not,
// since the wording of the warning is free).
//
// Reproduce a case: BIDCLEAN_DIFF_SEED=<seed> BIDCLEAN_DIFF_CASE=<n> runs only
// case n of that seed and prints its inputs in full; BIDCLEAN_DIFF_CASES=<n>
// changes the number of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/random_station.h"
#include "support/test_support.h"

#ifndef BIDCLEAN_REFERENCE
#error "BIDCLEAN_REFERENCE must name the built reference program"
#endif

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::case_input;
using testing::entry;
using testing::generator;
using testing::materialise;

constexpr std::uint64_t default_seed = 20261220;
constexpr int default_cases = 300;

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
  const char *v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::strtoull(v, nullptr, 10) : fallback;
}

// Shows bytes readably: printable ASCII as is, the rest escaped.
std::string shown(std::string_view s, std::size_t limit = 2000) {
  std::string o;
  static const char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n')
      o += "\\n";
    else if (c == '\r')
      o += "\\r";
    else if (c == '\\')
      o += "\\\\";
    else if (c >= 0x20 && c < 0x7f)
      o += static_cast<char>(c);
    else {
      o += "\\x";
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  if (s.size() > limit)
    o += "...(" + std::to_string(s.size()) + " bytes)";
  return o;
}

// ---- running a case ----

// Everything in the directory, in name order: kind, permission bits and content.
std::string listing(const fs::path &dir) {
  std::vector<std::string> lines;
  for (const fs::directory_entry &d : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    std::string rel = fs::relative(d.path(), dir).string();
    if (::lstat(d.path().c_str(), &st) != 0) {
      lines.push_back(rel + " <vanished>");
      continue;
    }
    std::ostringstream o;
    o << rel << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
    if (S_ISLNK(st.st_mode))
      o << " link -> " << fs::read_symlink(d.path()).string();
    else if (S_ISDIR(st.st_mode))
      o << " dir";
    else if (S_ISREG(st.st_mode))
      o << " file \"" << shown(testing::read_file(d.path()), 100000) << "\"";
    else
      o << " other";
    lines.push_back(o.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &l : lines)
    all += l + "\n";
  return all;
}

std::string describe(const case_input &in, std::size_t limit) {
  std::ostringstream o;
  for (const entry &e : in.entries) {
    o << "  " << e.name << ": ";
    if (e.kind == entry::directory)
      o << "directory\n";
    else if (e.kind == entry::link)
      o << "symbolic link to " << e.content << "\n";
    else
      o << "file mode " << std::oct << e.mode << std::dec << ", " << e.content.size() << " bytes \""
        << shown(e.content, limit) << "\"\n";
  }
  if (!in.args.empty())
    o << "  args: " << in.args[0] << "\n";
  if (in.file_size_limit)
    o << "  file size limit: " << *in.file_size_limit << " bytes\n";
  return o.str();
}

struct outcome {
  testing::run_result run;
  std::string files;
};

outcome run_in(const fs::path &binary, const fs::path &dir, const case_input &in) {
  testing::run_options opt;
  opt.args = in.args;
  opt.file_size_limit = in.file_size_limit;
  outcome o;
  o.run = testing::run_program(binary, dir, opt);
  o.files = listing(dir);
  return o;
}

// The differences between the two outcomes, empty when they agree.
std::string differences(const outcome &real, const outcome &ref) {
  std::ostringstream o;
  if (real.run.out != ref.run.out)
    o << "  stdout differs:\n    bidclean:  \"" << shown(real.run.out) << "\"\n    reference: \""
      << shown(ref.run.out) << "\"\n";
  if (real.run.status != ref.run.status)
    o << "  exit status differs: bidclean " << real.run.status << ", reference " << ref.run.status
      << "\n";
  if (real.run.err.empty() != ref.run.err.empty())
    o << "  stderr differs in being empty:\n    bidclean:  \"" << shown(real.run.err)
      << "\"\n    reference: \"" << shown(ref.run.err) << "\"\n";
  if (real.files != ref.files)
    o << "  files differ:\n    bidclean:\n" << real.files << "    reference:\n" << ref.files;
  return o.str();
}

TEST(DifferentialRun, AgreesWithThePerRecordRescanOnRandomStores) {
  const std::uint64_t seed = env_number("BIDCLEAN_DIFF_SEED", default_seed);
  const bool one_case = std::getenv("BIDCLEAN_DIFF_CASE") != nullptr;
  const std::uint64_t first = one_case ? env_number("BIDCLEAN_DIFF_CASE", 0) : 0;
  const std::uint64_t count = one_case ? 1 : env_number("BIDCLEAN_DIFF_CASES", default_cases);
  int failures = 0;
  std::map<std::string, int> outcomes; // what the runs ended with, to show what the cases reached
  for (std::uint64_t n = first; n < first + count; ++n) {
    generator gen(seed * 1000003u + n);
    case_input in = gen.make();
    if (one_case)
      std::printf("case %llu of seed %llu:\n%s", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(seed), describe(in, 100000).c_str());
    testing::temp_dir real_dir, ref_dir;
    materialise(in, real_dir.path);
    materialise(in, ref_dir.path);
    for (int pass = 1; pass <= (in.second_run ? 2 : 1); ++pass) {
      outcome real = run_in(BIDCLEAN_BINARY, real_dir.path, in);
      outcome ref = run_in(BIDCLEAN_REFERENCE, ref_dir.path, in);
      std::string diff = differences(real, ref);
      std::string ending =
          real.run.out.substr(std::min(real.run.out.size(), testing::banner.size()));
      if (ending.rfind("\nZELKO.BID: starting byte ", 0) == 0)
        ending = ending.find(", ending 0\n") != std::string::npos ? "summary, empty list"
                                                                  : "summary, keys kept";
      ++outcomes[shown(ending) + (real.run.err.empty() ? "" : " (with a warning)")];
      if (one_case)
        std::printf("run %d: bidclean stdout \"%s\", stderr \"%s\"\nfiles after it:\n%s", pass,
                    shown(real.run.out).c_str(), shown(real.run.err).c_str(), real.files.c_str());
      if (!diff.empty()) {
        ++failures;
        ADD_FAILURE() << "bidclean and the reference disagree in run " << pass << " of case " << n
                      << " (reproduce: "
                      << "BIDCLEAN_DIFF_SEED=" << seed << " BIDCLEAN_DIFF_CASE=" << n
                      << ")\ninputs:\n"
                      << describe(in, 600) << diff;
        break;
      }
    }
    if (failures >= 10) {
      ADD_FAILURE() << "stopped after 10 disagreeing cases";
      break;
    }
  }
  std::printf("%llu cases of seed %llu; the runs ended with:\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(seed));
  for (const auto &[ending, times] : outcomes)
    std::printf("  %5d  %s\n", times, ending.c_str());
}

// Stores whose keys a sender chose (tools/crafted_store.cc): to flood the
// key table, keys sharing one hash under the unseeded hash of 1.1.5, and
// keys sharing their part and first slot under a seed the sender knew; to
// crowd the lookup, BIDs of four letters in the store and the list, and
// besides keys of every long length that the list never holds. Under the
// run's own seed they are keys like any, and the run agrees with the rescan.
TEST(DifferentialRun, AgreesOnStoresCraftedToFloodTheKeyTable) {
  const std::vector<std::vector<std::string>> kinds = {{"old", "3000"},
                                                       {"seeded", "5", "400"},
                                                       {"crowded", "3000", "6000"},
                                                       {"held-back", "3000", "6000", "700"}};
  for (const std::vector<std::string> &kind : kinds) {
    SCOPED_TRACE(kind[0]);
    testing::temp_dir real_dir, ref_dir;
    testing::run_options make;
    make.args = {real_dir.path.string()};
    make.args.insert(make.args.end(), kind.begin(), kind.end());
    ASSERT_EQ(testing::run_program(BIDCLEAN_CRAFTED_STORE, real_dir.path, make).status, 0);
    for (const char *name : {"nebrika.dms", "ZELKO.BID"})
      fs::copy_file(real_dir / name, ref_dir / name);
    case_input none;
    outcome real = run_in(BIDCLEAN_BINARY, real_dir.path, none);
    outcome ref = run_in(BIDCLEAN_REFERENCE, ref_dir.path, none);
    EXPECT_EQ(differences(real, ref), "");
    EXPECT_NE(real.run.out.find(", ending "), std::string::npos) << real.run.out;
  }
}

} // namespace
} // namespace bidclean
