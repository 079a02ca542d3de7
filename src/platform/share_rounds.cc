#include "platform/share_rounds.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/share_out.h"

namespace bidclean::sys {

bool share_rounds(
    std::size_t workers, std::span<const std::size_t> pieces_per_round,
    const std::function<bool(std::size_t worker, std::size_t round, std::size_t piece)> &f,
    crew *helpers) {
  // first[r]: round r's first piece in the order they are taken.
  std::vector<std::size_t> first(pieces_per_round.size() + 1, 0);
  for (std::size_t r = 0; r < pieces_per_round.size(); ++r)
    first[r + 1] = first[r] + pieces_per_round[r];
  // Pieces done, in all: since every piece of a round waits for the same
  // count, it reaches a round's first piece only once the rounds before are
  // done. Stopping adds more than any count, so that no piece waits again.
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> stopped{false};
  auto stop = [&] {
    if (!stopped.exchange(true, std::memory_order_acq_rel)) {
      finished.fetch_add(SIZE_MAX / 2, std::memory_order_acq_rel);
      finished.notify_all();
    }
  };
  share_out(helpers, workers, first.back(), [&](std::size_t worker, std::size_t piece) {
    // The last round starting at or before the piece: rounds without pieces
    // start where the next one does.
    auto r = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), piece) -
                                      first.begin() - 1);
    for (std::size_t d = finished.load(std::memory_order_acquire); d < first[r];
         d = finished.load(std::memory_order_acquire))
      finished.wait(d, std::memory_order_acquire);
    struct count_done {
      std::atomic<std::size_t> &finished;
      ~count_done() {
        finished.fetch_add(1, std::memory_order_acq_rel);
        finished.notify_all();
      }
    } done{finished};
    if (stopped.load(std::memory_order_acquire))
      return;
    try {
      if (!f(worker, r, piece - first[r]))
        stop();
    } catch (...) {
      stop();
      throw;
    }
  });
  return !stopped.load(std::memory_order_acquire);
}

} // namespace bidclean::sys
