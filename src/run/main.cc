// bidclean: keeps in the BID list only the keys of messages still in the store.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "run/cleaning_run.h"

int main() {
  // Arguments are ignored and the status is always 0: nightly jobs rely on both.
  std::unique_ptr<bidclean::run_tables> tables;
  bidclean::clean_bid_list(std::cout, std::cerr, tables);
  // What was printed is flushed by now; the tables go with the process.
  (void)std::fflush(nullptr);
  std::_Exit(0);
}
