// Sharing work among threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/thread_policy.h"

namespace bidclean::sys {

// Helper threads kept for the phases of one run: started when a phase first
// asks for them, they then wait for the next phase instead of ending, so
// that a phase does not wait for threads to start (a millisecond or more
// each on a busy machine). They end when the crew does.
//
// A crew serves one call at a time: its helpers hold one call's work, so the
// share_out calls given the same crew follow one another, from one thread,
// never from within a piece (an assert checks it where asserts are on).
struct crew_state;
struct crew {
  std::shared_ptr<crew_state> state;
  crew();
  crew(const crew &) = delete;
  crew &operator=(const crew &) = delete;
  crew(crew &&) = delete;
  crew &operator=(crew &&) = delete;
  ~crew();
};

// Runs f(worker, piece) once for every piece in [0, pieces). Up to `workers`
// threads, this one (worker 0) among them, each take the next piece not yet
// taken until none is left, so a thread that the system starts late, or
// stops for a while, takes fewer pieces instead of holding the rest up. The
// other threads are the helpers of `helpers`, or, when that is null, of a
// crew for this call alone.
//
// Returns once every piece is done, without waiting for a helper that came
// too late to take one; where no helper can be had, this thread does them
// all. The first exception that a piece threw is then thrown here, and the
// pieces not yet taken by then are skipped.
void share_out(crew *helpers, std::size_t workers, std::size_t pieces,
               const std::function<void(std::size_t worker, std::size_t piece)> &f);

} // namespace bidclean::sys
