/*
 * Fills a buffer through repeated getrandom calls, since one call may give fewer bytes than asked
 * or be interrupted by a signal.
 */
#include "platform/random_source.h"

#include <cerrno>

#include <sys/random.h>

namespace bidclean::sys {

bool random_bytes(void *to, std::size_t n) {
  auto *at = static_cast<unsigned char *>(to);
  while (n > 0) {
    ssize_t got = ::getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace bidclean::sys
