// Sharing work among threads in rounds, each round free to use what the
// rounds before it made and to take the room they used.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/share_out.h"

namespace bidclean::sys {

// Runs f(worker, round, piece) for every piece of every round, round r
// having pieces_per_round[r] pieces; a piece of a round starts once every
// piece of the rounds before it is done. All rounds are shared out at once
// (share_out), so the threads start once and not once a round; pieces are
// taken in order, so a piece only ever waits for pieces already running,
// and the thread that takes a round's first piece never waits for its own.
// When f returns false, or throws, the pieces not yet started are skipped,
// those waiting for a round let go; an exception is then thrown here.
// Returns false when a piece stopped the rounds so.
// The helpers are those of `helpers`, or of a crew of its own when that is
// null (see share_out).
bool share_rounds(
    std::size_t workers, std::span<const std::size_t> pieces_per_round,
    const std::function<bool(std::size_t worker, std::size_t round, std::size_t piece)> &f,
    crew *helpers = nullptr);

} // namespace bidclean::sys
