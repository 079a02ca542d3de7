#include "platform/table_memory.h"

#include <cstdint>

#include <sys/mman.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace bidclean::sys {

void prefer_huge_pages(void *p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < huge_page_worth)
    return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  auto from = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  if (from < to)
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is p's own, rounded
    (void)::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void keep_freed_blocks() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  constexpr int kept_top = 64 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kept_block_size));
  (void)::mallopt(M_TRIM_THRESHOLD, kept_top);
#endif
}

void *map_table(std::size_t bytes) {
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_table(void *p, std::size_t bytes) {
  // Fails only for a range map_table did not give.
  (void)::munmap(p, bytes);
}

} // namespace bidclean::sys
