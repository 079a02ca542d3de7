// bidclean: keeps in the BID list only the keys of messages still in the store.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "run/cleaning_run.h"
#include "run/console_texts.h"
#include "run/exit_status.h"

namespace {

// An option only asks; it never opens a file. Anything else given is
// refused before a file is opened, so that no mistyped question cleans.
int answer(int argc, char **argv) {
  namespace text = bidclean::text;
  const std::string_view first = argv[1];
  const bool help = first == "-h" || first == "--help";
  const bool version = first == "-V" || first == "--version";
  if ((help || version) && argc == 2) {
    if (help)
      std::cout << text::usage << text::help;
    else
      std::cout << text::version << BIDCLEAN_VERSION << '\n';
    std::cout.flush();
    return std::cout ? bidclean::exit_clean : bidclean::exit_failed;
  }
  std::cerr << text::cause_prefix
            << (help || version ? text::extra_argument : text::unknown_argument)
            << (help || version ? argv[2] : argv[1]) << '\n'
            << text::usage;
  return bidclean::exit_usage;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1)
    return answer(argc, argv);
  std::unique_ptr<bidclean::run_tables> tables;
  bidclean::run_outcome outcome = bidclean::clean_bid_list(std::cout, std::cerr, tables);
  // What was printed is flushed by now; the tables go with the process.
  (void)std::fflush(nullptr);
  std::_Exit(bidclean::exit_status_of(outcome));
}
