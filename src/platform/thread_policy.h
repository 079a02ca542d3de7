// How many threads a phase of a run uses: one policy for every phase.
#pragma once

#include <cstddef>

namespace bidclean::sys {

// The most threads that share one phase's work. The crew keeps this many
// less one helpers; the walk's and the lookup's per-thread tables are sized
// for it; past it, more threads only queue for memory.
constexpr std::size_t most_threads = 64;

// The CPUs this process may run on (its affinity), at least 1: the number of
// threads worth starting for work that can be shared.
std::size_t usable_cpus();

// The threads for `work` units when a thread is worth starting for every
// `per_thread` of them beyond the first: 1 + work / per_thread, but no more
// than the usable CPUs nor most_threads. `per_thread` is not 0.
std::size_t threads_for(std::size_t work, std::size_t per_thread);

} // namespace bidclean::sys
