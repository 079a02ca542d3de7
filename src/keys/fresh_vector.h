// A vector whose elements, when it grows by resize, are left as the memory
// holds them instead of being set to zero: large tables that threads fill
// whole are then touched first by the threads that fill them, side by side,
// rather than cleared by one thread beforehand. Large ones are mapped on
// their own (sys::map_table).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/table_memory.h"

namespace bidclean {

template <typename T> struct fresh_allocator : std::allocator<T> {
  fresh_allocator() = default;
  template <typename U> explicit fresh_allocator(const fresh_allocator<U> & /*other*/) noexcept {}
  template <typename U> struct rebind { using other = fresh_allocator<U>; };
  T *allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T))
      throw std::bad_array_new_length();
    if (n * sizeof(T) < sys::mapped_table_size)
      return std::allocator<T>::allocate(n);
    void *p = sys::map_table(n * sizeof(T));
    if (p == nullptr)
      throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t n) {
    if (n * sizeof(T) < sys::mapped_table_size)
      std::allocator<T>::deallocate(p, n);
    else
      sys::unmap_table(p, n * sizeof(T));
  }
  template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <typename U, typename... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Only for element types that have no constructor of their own to skip.
template <typename T> using fresh_vector = std::vector<T, fresh_allocator<T>>;

// A table of n elements that is about to be filled whole, put on huge pages
// if it is mapped on its own. Tables reserved ahead of use are not (see
// sys::prefer_huge_pages).
template <typename T> fresh_vector<T> fresh_table(std::size_t n) {
  fresh_vector<T> table(n);
  if (n * sizeof(T) >= sys::mapped_table_size)
    sys::prefer_huge_pages(table.data(), n * sizeof(T));
  return table;
}

// The same, every element zero. A table mapped on its own is zero as the
// system hands it over, page by page as it is first touched, so only a
// small one is cleared here: a large one is then faulted in by the threads
// that fill it, side by side, not by one thread beforehand.
template <typename T> fresh_vector<T> zeroed_table(std::size_t n) {
  fresh_vector<T> table = fresh_table<T>(n);
  if (n * sizeof(T) < sys::mapped_table_size)
    std::fill(table.begin(), table.end(), T{});
  return table;
}

} // namespace bidclean
