#include "platform/table_memory.h"

#include <cstdint>

#include <sys/mman.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace bidclean::sys {

void set_heap_policy() {
#ifdef M_ARENA_MAX
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  constexpr int kept_top = 64 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kept_allocation_limit));
  (void)::mallopt(M_TRIM_THRESHOLD, kept_top);
#endif
}

namespace {

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + huge_page_size - 1) & ~(huge_page_size - 1);
}

} // namespace

void *map_table(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * huge_page_size)
    return nullptr;
  std::size_t size = whole_huge_pages(bytes);
  // Mapped a huge page longer, then cut to start at a huge page's start.
  std::size_t mapped = size + huge_page_size;
  void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t from = (at + huge_page_size - 1) & ~std::uintptr_t{huge_page_size - 1};
  std::size_t head = from - at;
  // NOLINTBEGIN(performance-no-int-to-ptr): the addresses are within the mapping
  // Cutting a mapping's ends fails only for a range outside it.
  if (head > 0)
    (void)::munmap(p, head);
  (void)::munmap(reinterpret_cast<void *>(from + size), mapped - head - size);
  void *table = reinterpret_cast<void *>(from);
  // NOLINTEND(performance-no-int-to-ptr)
  return table;
}

void prefer_huge_pages(void *table, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  (void)::madvise(table, whole_huge_pages(bytes), MADV_HUGEPAGE);
#else
  (void)table;
  (void)bytes;
#endif
}

void unmap_table(void *p, std::size_t bytes) {
  // Fails only for a range map_table did not give.
  (void)::munmap(p, whole_huge_pages(bytes));
}

} // namespace bidclean::sys
