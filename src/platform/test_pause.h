// Points where the build used by the race tests can be held still, so that a
// test can change the files at exactly that moment. The program itself is
// built without them, and then they are nothing.
#pragma once

#ifdef BIDCLEAN_TEST_PAUSES
#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

namespace bidclean::sys {

// With BIDCLEAN_PAUSE_AT naming this point, the process stops itself here
// until the test sends SIGCONT.
inline void test_pause([[maybe_unused]] const char *point) {
#ifdef BIDCLEAN_TEST_PAUSES
  const char *at = std::getenv("BIDCLEAN_PAUSE_AT");
  if (at != nullptr && std::strcmp(at, point) == 0)
    (void)std::raise(SIGSTOP);
#endif
}

} // namespace bidclean::sys
