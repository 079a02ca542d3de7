// Running one piece of work per index on threads of their own.
#pragma once

#include <cstddef>
#include <functional>

namespace bidclean::sys {

// Runs f(0) .. f(n - 1): f(0) here, the others on helper threads where they
// can be had and here where not. Returns once all have ended; the first
// exception that any of them threw is then thrown here.
void fan_out(std::size_t n, const std::function<void(std::size_t)> &f);

// The CPUs this process may run on (its affinity), at least 1: the number of
// threads worth starting for work that can be shared.
std::size_t usable_cpus();

// Has helper threads allocate from the program's one heap rather than each
// from a heap of its own: each such heap reserves 64 MiB of address space
// up front, so a dozen threads would have a limit on the address space met
// long before the memory is used.
void share_one_heap();

} // namespace bidclean::sys
