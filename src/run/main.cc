// bidclean: keeps in the BID list only the keys of messages still in the store.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "platform/posix_fs.h"
#include "run/cleaning_run.h"
#include "run/console_texts.h"
#include "run/exit_status.h"

namespace {

namespace text = bidclean::text;

// What the arguments ask for: a run (in another directory with -C), or an
// answer that opens no file, already given.
struct asked {
  bool run = false;
  int status = bidclean::exit_clean;
};

int refused(std::string_view cause, std::string_view argument) {
  std::cerr << text::cause_prefix << cause << argument << '\n' << text::usage;
  return bidclean::exit_usage;
}

// An option only asks; it never opens a file. Anything else given is
// refused before a file is opened, so that no mistyped question cleans.
// -C DIR (or -CDIR) enters DIR first, as make and bidclean-report do; a
// directory that cannot be entered is told as the run's failures are, with
// nothing opened.
asked answer(int argc, char **argv) {
  const std::string_view first = argv[1];
  if (first.substr(0, 2) == "-C") {
    const bool joined = first.size() > 2;
    const int rest = joined ? 2 : 3;
    if (!joined && (argc < 3 || *argv[2] == '\0'))
      return {false, refused(text::needs_directory, "")};
    if (argc > rest)
      return {false, refused(text::extra_argument, argv[rest])};
    const std::string dir = joined ? std::string(first.substr(2)) : std::string(argv[2]);
    if (!bidclean::sys::change_dir(dir)) {
      std::cerr << text::cause_prefix << dir << text::cause_separator
                << bidclean::sys::error_text(errno) << '\n';
      return {false, bidclean::exit_failed};
    }
    return {true};
  }
  const bool help = first == "-h" || first == "--help";
  const bool version = first == "-V" || first == "--version";
  if ((help || version) && argc == 2) {
    if (help)
      std::cout << text::usage << text::help;
    else
      std::cout << text::version << BIDCLEAN_VERSION << '\n';
    std::cout.flush();
    return {false, std::cout ? bidclean::exit_clean : bidclean::exit_failed};
  }
  return {false, refused(help || version ? text::extra_argument : text::unknown_argument,
                         help || version ? argv[2] : argv[1])};
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const asked a = answer(argc, argv);
    if (!a.run)
      return a.status;
  }
  std::unique_ptr<bidclean::run_tables> tables;
  bidclean::run_outcome outcome = bidclean::clean_bid_list(std::cout, std::cerr, tables);
  // What was printed is flushed by now; the tables go with the process.
  (void)std::fflush(nullptr);
  std::_Exit(bidclean::exit_status_of(outcome));
}
