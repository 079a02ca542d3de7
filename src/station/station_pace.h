// How long a run waits for a station at work on the list: looks after 1, 2,
// 4, ... milliseconds, each bound the count of looks.
#pragma once

namespace bidclean {

// A write sets the file's times before its length. About a quarter of a
// second in all, so that a station's append caught in between, even on a
// loaded machine, shows as one.
inline constexpr int most_settling_looks = 8;
// A station that holds the old list open after the swap: about two seconds
// in all.
inline constexpr int most_late_looks = 11;

} // namespace bidclean
