// A vector whose elements, when it grows by resize, are left as the memory
// holds them instead of being set to zero: large tables that threads fill
// whole are then touched first by the threads that fill them, side by side,
// rather than cleared by one thread beforehand.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/huge_pages.h"

namespace bidclean {

template <typename T> struct fresh_allocator : std::allocator<T> {
  fresh_allocator() = default;
  template <typename U> explicit fresh_allocator(const fresh_allocator<U> & /*other*/) noexcept {}
  template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <typename U, typename... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Only for element types that have no constructor of their own to skip.
template <typename T> using fresh_vector = std::vector<T, fresh_allocator<T>>;

// A table of n elements that is about to be filled whole, put on huge pages
// if it is large enough. Tables reserved ahead of use are not: a huge page
// would hold their room in memory before it is used.
template <typename T> fresh_vector<T> fresh_table(std::size_t n) {
  fresh_vector<T> table(n);
  sys::prefer_huge_pages(table.data(), n * sizeof(T));
  return table;
}

} // namespace bidclean
