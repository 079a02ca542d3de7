// bidclean-report: what a cleaning run would keep and drop, changing nothing.
// The only code of the report that prints.
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/posix_fs.h"
#include "platform/table_memory.h"
#include "report/report.h"
#include "report/report_texts.h"
#include "run/console_texts.h"
#include "station/trusted_names.h"

namespace bidclean {
namespace {

// Parses the arguments, takes one report of the station and shows it in one form on standard
// output: text, JSON, figures, keys, words or the new list's bytes. Control runs from main through
// report_main and parse to report_station, which opens the files, has the figures made, writes a
// new list file if one was named, and only then prints. Failures past parsing go through fail, so
// that --json gets an error object too. The JSON and the figures share as_json, and both text and
// JSON take a warning's wording from warning_line. Each path ends in one of the three statuses
// below.
constexpr int status_clear = 0;
constexpr int status_warned = 1;
constexpr int status_failed = 2;

// An unset `dir` means the working directory is never changed. `new_list` has three cases: unset,
// "-" for standard output, or a file's name, and only the file can be combined with another form
// of output.
struct options {
  std::optional<std::string> dir;
  bool kept = false;
  bool dropped = false;
  bool json = false;
  bool figures = false;
  std::optional<std::string> new_list; // "-" is standard output
  bool help = false;
  bool version = false;
};

// Where and when the report is taken, which its JSON names.
struct taken {
  std::string given;                   // -C's argument, or "." without it
  std::optional<std::string> resolved; // the absolute path, once entered
  std::string time;                    // RFC 3339, in UTC
};

// The time now, as 2026-12-21T03:30:00Z.
std::string now_rfc3339() {
  using namespace std::chrono;
  // Cut to whole seconds first, so that the time of day below has no fraction to print.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  // What is left after the day's midnight lies from 0 up to, but not including, 24 hours. For
  // 03:30:00 it is 12600 seconds, split into 3, 30 and 0.
  const hh_mm_ss clock{now - day};
  // sizeof counts the literal's closing NUL: 20 characters and 1 more, 21 in all, which is the
  // room snprintf needs to write its own NUL.
  std::string s(sizeof "2026-12-21T03:30:00Z", '\0');
  const int n = std::snprintf(
      s.data(), s.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  // snprintf returns the length without the NUL, so 21 bytes shrink to the 20 of the text. A
  // negative result, an error, gives an empty string.
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

// The braces become JSON objects because each inner list is a pair that starts with a string.
// `resolved` is null until the directory has been entered, so a reader can tell a failure before
// that point from a later one.
nlohmann::json where_and_when(const taken &t) {
  return {{"directory",
           {{"given", t.given},
            {"resolved", t.resolved ? nlohmann::json(*t.resolved) : nlohmann::json()}}},
          {"version", BIDCLEAN_VERSION},
          {"time", t.time}};
}

// The replacing handler is needed because dump's default one throws on a byte sequence that is not
// UTF-8, and one odd name would then cost the whole report. The `false` leaves valid non-ASCII
// characters unescaped.
void print_json(const nlohmann::json &j) {
  // Names and words are bytes; what is not UTF-8 shows as U+FFFD.
  std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// A file that stopped the report: named on standard error, and with --json
// also on standard output as an error object, `code` one of those listed in
// the manual page.
int fail(const options &o, const taken &t, std::string_view code, std::string_view file,
         std::string_view why) {
  std::cerr << "bidclean-report: " << file << ": " << why << '\n';
  if (o.json) {
    nlohmann::json j = where_and_when(t);
    j["error"] = {{"file", file}, {"cause", why}, {"code", code}};
    print_json(j);
    // The stream's state is not checked here, unlike in flushed: the status is already the failing
    // one, and the cause has gone to standard error.
    std::cout.flush();
  }
  return status_failed;
}

// `status` once what was printed has reached standard output; a failure, told
// on standard error, when it could not be written there.
int flushed(int status) {
  // Output is buffered, so a full disk or a closed pipe may show only at this flush. A stream that
  // fails earlier stays failed, so this one check after the last print covers all of them.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "bidclean-report: standard output: could not be written\n";
    return status_failed;
  }
  return status;
}

int usage_error(std::string_view why) {
  std::cerr << "bidclean-report: " << why << '\n' << report_text::usage;
  return status_failed;
}

// Parses the arguments; an empty result is a usage error, already told.
std::optional<options> parse(int argc, char **argv) {
  // Long options without a letter are numbered from 256, above any character's value, so they
  // can't be mistaken for a letter that getopt_long returns.
  enum { opt_kept = 256, opt_dropped, opt_new_list, opt_json, opt_figures };
  static const option longs[] = {{"kept", no_argument, nullptr, opt_kept},
                                 {"dropped", no_argument, nullptr, opt_dropped},
                                 {"new-list", required_argument, nullptr, opt_new_list},
                                 {"json", no_argument, nullptr, opt_json},
                                 {"figures", no_argument, nullptr, opt_figures},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  options o;
  opterr = 0; // the messages are ours
  optind = 1;
  // The leading colon makes a missing argument come back as ':' instead of '?', which lets the two
  // errors have different messages. Only C takes an argument. An option given twice keeps its last
  // value.
  for (int c; (c = getopt_long(argc, argv, ":C:hV", longs, nullptr)) != -1;) {
    switch (c) {
    case 'C':
      o.dir = optarg;
      break;
    case opt_kept:
      o.kept = true;
      break;
    case opt_dropped:
      o.dropped = true;
      break;
    case opt_new_list:
      o.new_list = optarg;
      break;
    case opt_json:
      o.json = true;
      break;
    case opt_figures:
      o.figures = true;
      break;
    case 'h':
      o.help = true;
      break;
    case 'V':
      o.version = true;
      break;
    case ':':
      usage_error(std::string("option ") + argv[optind - 1] + " needs an argument");
      return std::nullopt;
    // Besides unknown names, getopt_long's '?' covers an ambiguous abbreviation and an argument
    // given to a long option that takes none, so these are told as unknown as well.
    default:
      usage_error(std::string("unknown option ") + argv[optind - 1]);
      return std::nullopt;
    }
  }
  // The program takes no operands, so whatever the options leave over is an error.
  if (optind < argc) {
    usage_error(std::string("unexpected argument ") + argv[optind]);
    return std::nullopt;
  }
  if ((o.new_list && o.new_list->empty()) || (o.dir && o.dir->empty())) {
    usage_error("an empty name was given");
    return std::nullopt;
  }
  // Counts the outputs that would share standard output. A new list written to a named file is not
  // one of them: "--json --new-list out" counts 1 and passes, "--json --new-list -" counts 2 and
  // is refused. With 0 the plain text report is printed.
  int on_stdout = (o.kept ? 1 : 0) + (o.dropped ? 1 : 0) + (o.json ? 1 : 0) + (o.figures ? 1 : 0) +
                  (o.new_list && *o.new_list == "-" ? 1 : 0);
  if (on_stdout > 1) {
    usage_error("only one of --kept, --dropped, --json, --figures and --new-list - can be given");
    return std::nullopt;
  }
  return o;
}

constexpr std::string_view help_text =
    "Tells what a cleaning run of bidclean would keep and drop in the station's\n"
    "directory, changing nothing there.\n"
    "\n"
    "  -C DIR           the station's directory (the working directory by default)\n"
    "  --kept           the kept keys, one a line, in store order\n"
    "  --dropped        the list's words that would go, one a line, in list order\n"
    "  --new-list FILE  write the new list a run would write to FILE (- for\n"
    "                   standard output); never one of the station's files\n"
    "  --json           the report as one JSON object\n"
    "  --figures        its figures as NAME=VALUE lines, for scripts\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Exit status: 0 no warning, 1 at least one warning, 2 a usage error or a file\n"
    "that cannot be read.\n";

// Gives an ending to append to a warning's line: ", e.g. A, B" for two examples, and nothing at
// all for none, so the caller needs no test.
std::string examples(const std::vector<std::string> &shown) {
  std::string s;
  for (const std::string &e : shown)
    s += (s.empty() ? ", e.g. " : ", ") + e;
  return s;
}

// A warning's line: its text, then its figures.
std::string warning_line(const report &r, warning_kind k) {
  // The figures follow the text after a colon, as in "TEXT: 60 of 100" where there is a whole to
  // compare with. The switch has no default, so a compiler that warns about unhandled enumerators
  // points at a kind added without a line here.
  std::string line = std::string(report_text::text_of(k).text);
  switch (k) {
  case warning_kind::empty_store:
    return line;
  case warning_kind::most_words_go:
    return line + ": " + std::to_string(r.dropped_words) + " of " + std::to_string(r.words);
  case warning_kind::case_only:
    return line + ": " + std::to_string(r.case_only_words) + examples(r.case_only_examples);
  case warning_kind::inside_words_only:
    return line + ": " + std::to_string(r.inside_words_only_keys) +
           examples(r.inside_words_only_examples);
  case warning_kind::overlong_lines:
    return line + ": " + std::to_string(r.overlong_lines);
  case warning_kind::store_tail:
    return line + ": " + std::to_string(r.ignored_tail);
  case warning_kind::leftover:
    return line + ": " + std::to_string(r.leftover_bids);
  case warning_kind::empty_bids:
    return line + ": " + std::to_string(r.kept_empty_bids) + " of " +
           std::to_string(r.kept_records);
  }
  return line;
}

// Values line up in column 25: 2 spaces, then the label filled up to 22. "bytes" gets 17 spaces; a
// label of 22 characters or more still gets one, so it never runs into its value.
void print_row(std::ostream &out, std::string_view label, const std::string &value) {
  out << "  " << label << std::string(label.size() < 22 ? 22 - label.size() : 1, ' ') << value
      << '\n';
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }
std::string num(std::int64_t n) { return std::to_string(n); }

// Counts such as overlong lines or words that differ only in case have no row here; they show only
// through their warnings. The JSON always carries them.
void print_report(std::ostream &out, const report &r) {
  out << "store " << r.store_name << '\n';
  print_row(out, "bytes", num(r.store_bytes));
  print_row(out, "records", num(r.records));
  print_row(out, "ignored tail bytes", num(r.ignored_tail));
  print_row(out, "distinct keys", num(r.distinct_keys));
  print_row(out, "unproto records", num(r.unproto_records));
  print_row(out, "empty BIDs", num(r.empty_bids));
  out << "list " << r.list_name << '\n';
  print_row(out, "bytes", num(r.list_bytes));
  print_row(out, "lines", num(r.lines));
  print_row(out, "words", num(r.words));
  print_row(out, "longest line", num(r.longest_line) + " bytes");
  print_row(out, "NUL bytes", yes_no(r.has_nul));
  print_row(out, "carriage returns", yes_no(r.has_cr));
  out << "a run now\n";
  print_row(out, "keeps records", num(r.kept_records));
  print_row(out, "keeps distinct keys", num(r.kept_keys));
  print_row(out, "writes a list of", num(static_cast<std::int64_t>(r.new_list.size())) + " bytes");
  print_row(out, "drops words", num(r.dropped_words));
  if (r.warnings.empty())
    out << "no warnings\n";
  for (warning_kind k : r.warnings)
    out << "warning " << report_text::text_of(k).code << ": " << warning_line(r, k) << '\n';
}

nlohmann::json as_json(const report &r) {
  // Starts as an array so that a report without warnings gives [] and not null.
  nlohmann::json warnings = nlohmann::json::array();
  for (warning_kind k : r.warnings)
    warnings.push_back({{"code", report_text::text_of(k).code}, {"message", warning_line(r, k)}});
  // Numbers and truths placed directly in one of these sections also become lines of --figures,
  // under the same names. Renaming a member here therefore changes what scripts read there.
  return {
      {"store",
       {{"file", r.store_name},
        {"bytes", r.store_bytes},
        {"records", r.records},
        {"ignored_tail_bytes", r.ignored_tail},
        {"distinct_keys", r.distinct_keys},
        {"unproto_records", r.unproto_records},
        {"empty_bids", r.empty_bids}}},
      {"list",
       {{"file", r.list_name},
        {"bytes", r.list_bytes},
        {"lines", r.lines},
        {"words", r.words},
        {"longest_line", r.longest_line},
        {"long_lines", r.overlong_lines},
        {"has_nul", r.has_nul},
        {"has_cr", r.has_cr}}},
      {"run",
       {{"kept_records", r.kept_records},
        {"kept_keys", r.kept_keys},
        {"kept_empty_bids", r.kept_empty_bids},
        {"new_list_bytes", r.new_list.size()},
        {"dropped_words", r.dropped_words}}},
      {"checks",
       {{"case_only_words", r.case_only_words},
        {"case_only_examples", r.case_only_examples},
        {"inside_words_only_keys", r.inside_words_only_keys},
        {"inside_words_only_examples", r.inside_words_only_examples}}},
      {"warnings", warnings},
  };
}

// The JSON's numbers and truths, one SECTION.NAME=VALUE a line, and the
// warnings' codes on one line: what a shell script can read without a JSON
// reader. Names are left out, since a name may hold a line feed.
void print_figures(std::ostream &out, const report &r) {
  // The default JSON object keeps its members sorted by name, so the lines come out by section,
  // from "checks" to "store", and sorted within each, not in the order as_json lists them.
  const nlohmann::json j = as_json(r);
  for (const auto &[section, members] : j.items()) {
    // Passes over the warnings, which are an array and are printed from the report itself below.
    if (!members.is_object())
      continue;
    for (const auto &[name, value] : members.items())
      if (value.is_number() || value.is_boolean())
        out << section << '.' << name << '=' << value.dump() << '\n';
  }
  // Printed even without warnings, then with nothing after the sign, so a script can count on the
  // line being there.
  out << "warnings=";
  std::string_view gap;
  for (warning_kind k : r.warnings) {
    out << gap << report_text::text_of(k).code;
    gap = " ";
  }
  out << '\n';
}

// For failures that may or may not come from the system: an errno of 0 means it gave none, and
// `other` tells the cause instead.
std::string os_cause(int e, std::string_view other) {
  return e != 0 ? sys::error_text(e) : std::string(other);
}

// Why the station's files could not be made ready, in the report's words.
std::string cause_of(const station_outcome &o) {
  // Several statuses can share a cause, and the combined causes are settled by `err`: when it is
  // set, the system's message wins over the fixed text.
  switch (failure_of(o.status).cause) {
  case station_cause::os_error:
  case station_cause::os_error_then_not_cut_back:
    return sys::error_text(o.err);
  case station_cause::os_error_or_not_a_file:
    return os_cause(o.err, text::not_a_file);
  case station_cause::os_error_or_replaced:
    return os_cause(o.err, report_text::replaced);
  case station_cause::untrusted_link:
    return untrusted_link(o.link);
  case station_cause::became_link:
    return std::string(text::became_link);
  case station_cause::replaced:
    return std::string(report_text::replaced);
  case station_cause::holder:
    return o.holder > 0 ? std::string(text::locked_by) + std::to_string(o.holder)
                        : std::string(text::locked_by_unknown);
  case station_cause::our_store:
    return std::string(text::temp_is_store);
  case station_cause::other_store:
    return std::string(text::other_store);
  case station_cause::other_names:
    return std::string(text::other_names);
  }
  return {};
}

int report_station(const options &o) {
  taken t{o.dir.value_or("."), std::nullopt, now_rfc3339()};
  // Holds `t` by reference, so an error told after the directory was entered also names the
  // resolved path.
  auto failed = [&](std::string_view code, std::string_view file, std::string_view why) {
    return fail(o, t, code, file, why);
  };
  // The new list's file is named from where the program was started.
  std::optional<sys::place> target;
  if (o.new_list && *o.new_list != "-") {
    // Must come before change_dir: a relative name such as "out.txt" means the directory the
    // program was started in, and after the change it would lead into the station's.
    target.emplace();
    sys::link_seen link;
    switch (sys::resolve_place(*o.new_list, *target, trusted_links(), link)) {
    case sys::resolve_status::ok:
      break;
    case sys::resolve_status::refused:
      return failed("link-refused", *o.new_list, untrusted_link(link));
    case sys::resolve_status::failed:
      return failed("new-list-not-written", *o.new_list, sys::error_text(errno));
    }
  }
  if (o.dir && !sys::change_dir(*o.dir))
    return failed("directory", *o.dir, sys::error_text(errno));
  // Not being able to name the directory does not stop the report; `resolved` just stays null in
  // the JSON.
  if (std::string here; sys::current_dir(here))
    t.resolved = here;

  station files;
  station_outcome got = open_station(files, station_use::report, nullptr);
  // Only tried once the first step succeeded. Its outcome replaces the first one, so the single
  // test below handles a failure of either.
  if (got.status == station_status::ready)
    got = reopen_store(files);
  if (got.status != station_status::ready)
    return failed(report_text::code_of(got.status), file_named(files, failure_of(got.status).file),
                  cause_of(got));
  report r;
  // Stays 0 unless a call sets an errno, which is how os_cause tells a store that shrank from a
  // read that failed.
  int e = 0;
  if (!make_report(files, {o.kept, o.dropped}, r, e))
    return failed("store-not-read", files.store_name,
                  os_cause(e, "shorter than when it was measured"));

  // Written before anything is printed, so a failure here leaves standard output empty, or with
  // --json holding just the error object, and never a report followed by an error.
  if (target) {
    switch (write_new_list(files, *target, r.new_list.view(), e)) {
    case new_list_status::written:
      break;
    case new_list_status::refused:
      return failed("new-list-refused", *o.new_list, report_text::station_file);
    case new_list_status::store_refused:
      return failed("new-list-refused", *o.new_list, report_text::store_file);
    case new_list_status::failed:
      return failed("new-list-not-written", *o.new_list, sys::error_text(e));
    }
  }

  // parse let at most one of these forms through, so the order of the tests decides nothing. The
  // new list goes out byte for byte, with no line feed added, to match what a run would write.
  if (o.new_list && *o.new_list == "-") {
    std::cout << r.new_list.view();
  } else if (o.kept) {
    for (std::uint32_t i : r.kept_list)
      std::cout << key_at(r.keys, i) << '\n';
  } else if (o.dropped) {
    for (std::string_view w : r.dropped_list)
      std::cout << w << '\n';
  } else if (o.json) {
    nlohmann::json j = as_json(r);
    // Adds "directory", "version" and "time" beside the report's sections; none of these names is
    // used by as_json, so nothing is overwritten.
    j.update(where_and_when(t));
    print_json(j);
  } else if (o.figures) {
    print_figures(std::cout, r);
  } else {
    print_report(std::cout, r);
  }
  // Warnings decide the status whatever form was printed, so --kept can also end in 1. Output that
  // could not be written turns either status into 2.
  return flushed(r.warnings.empty() ? status_clear : status_warned);
}

// Help comes before version when both are given, and neither touches a station. Arguments are
// checked in full first, so "--help --kept --json" is still a usage error.
int report_main(int argc, char **argv) {
  std::optional<options> o = parse(argc, argv);
  if (!o)
    return status_failed;
  if (o->help) {
    std::cout << report_text::usage << '\n' << help_text;
    return flushed(status_clear);
  }
  if (o->version) {
    std::cout << "bidclean-report " << BIDCLEAN_VERSION << '\n';
    return flushed(status_clear);
  }
  return report_station(*o);
}

} // namespace
} // namespace bidclean

int main(int argc, char **argv) {
  // Comes first, ahead of the allocations that parsing and the report make.
  bidclean::sys::set_heap_policy();
  try {
    // A size limit is caught by its own type to be told in the program's words; other standard
    // exceptions, such as running out of memory, show their own what(). Both end in 2, the same
    // value as status_failed.
    return bidclean::report_main(argc, argv);
  } catch (const bidclean::past_size_limit &past) {
    std::cerr << "bidclean-report: "
              << (past.which == bidclean::size_limit::too_many_keys ? bidclean::text::too_many_keys
                                                                    : bidclean::text::key_too_long)
              << '\n';
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "bidclean-report: " << e.what() << '\n';
    return 2;
  }
}
