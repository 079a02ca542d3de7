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

} // namespace bidclean::sys
