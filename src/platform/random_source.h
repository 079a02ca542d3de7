// Random bytes from the operating system, for what must not be guessed from
// outside the process.
#pragma once

#include <cstddef>

namespace bidclean::sys {

// Fills n bytes at `to` from the kernel's random source, waiting only until it
// is first ready (after boot). False with errno set when it cannot.
bool random_bytes(void *to, std::size_t n);

} // namespace bidclean::sys
