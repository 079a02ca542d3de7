// bidclean: keeps in the BID list only the keys of messages still in the store.
#include <iostream>

#include "run/cleaning_run.h"

int main() {
  // Arguments are ignored and the status is always 0: nightly jobs rely on both.
  bidclean::clean_bid_list(std::cout, std::cerr);
  return 0;
}
