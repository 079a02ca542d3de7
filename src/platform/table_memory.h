// Memory for large tables. A run fills each of them once, in full, and lasts
// a second or so: on 4 KiB pages, faulting them in and handing them back at
// exit cost more than filling them; on 2 MiB pages these costs nearly vanish.
// They are mapped on their own, apart from the heap, so that a table freed
// is handed back at once, whatever the heap holds around it.
#pragma once

#include <cstddef>

namespace bidclean::sys {

// Tables of this size or more are mapped on their own, at the start of a
// huge page (huge_page_size) and in whole huge pages, so that such a table,
// once asked to be on huge pages, has none of itself on small pages: mapped
// where it fell, most of a table of a few megabytes lay on 4 KiB pages, each
// faulted in on its own.
constexpr std::size_t mapped_table_size = std::size_t{1} << 20;
constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Allocations below this size, freed, are kept by the heap for the
// allocations asked for after them, and are never mapped on their own.
constexpr std::size_t kept_allocation_limit = std::size_t{512} << 10;

// The heap's policy for a run, set once before any thread starts. Only
// hints: nothing changes where the heap does not take them.
//
// One heap for every thread, rather than one of its own for each helper:
// each such heap reserves 64 MiB of address space up front, so a dozen
// threads would have a limit on the address space met long before the
// memory is used; threads allocate seldom here (their tables are sized
// before they start), so the one heap's lock is rarely waited on.
//
// Freed allocations below kept_allocation_limit, and what is free at the
// heap's top up to a few tens of megabytes, kept instead of handed back to
// the system. A run's phases free many such allocations (a part of the walk's
// table, a thread's read buffer) and the next phase asks for as many: kept,
// they are used again as they are instead of faulted in anew, and no
// unmapping stops every thread of the run to flush what its CPU remembers of
// the memory.
void set_heap_policy();

// Fresh zeroed memory of `bytes`, mapped on its own as above; nullptr when
// none can be had.
void *map_table(std::size_t bytes);

// Asks for the huge pages of a table that map_table gave for `bytes`, not
// yet touched, to be huge pages where the system has them. Only for tables
// about to be filled whole: a huge page is held whole once any of it is
// touched, so a table reserved ahead of use would hold room it may never
// use. Only a hint: nothing changes if it is refused.
void prefer_huge_pages(void *table, std::size_t bytes);

// Hands back what map_table gave, with the same size.
void unmap_table(void *p, std::size_t bytes);

} // namespace bidclean::sys
