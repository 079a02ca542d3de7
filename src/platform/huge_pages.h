// Large tables are touched once, in full, by a run that lasts a second or
// so. On 4 KiB pages, faulting them in and handing them back at exit cost
// more than filling them; on 2 MiB pages these costs nearly vanish.
#pragma once

#include <cstddef>

namespace bidclean::sys {

// Below this a table is left on small pages: little of it would fill a huge
// page.
constexpr std::size_t huge_page_worth = std::size_t{2} << 20;

// Asks for the whole 2 MiB pages within [p, p + bytes), memory not yet
// touched, to be huge pages where the system has them, if the range is
// huge_page_worth or more. Only a hint: nothing changes if it is refused.
void prefer_huge_pages(void *p, std::size_t bytes);

} // namespace bidclean::sys
