// A hint to start loading memory that will be needed soon. Lookups in large
// tables wait on memory far more than they compute; asking for a whole batch
// of slots before looking at any lets those waits overlap.
#pragma once

namespace bidclean::sys {

inline void prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

} // namespace bidclean::sys
