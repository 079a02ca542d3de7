#include "platform/share_out.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <pthread.h>

#include "platform/posix_fs.h"

namespace bidclean::sys {

namespace {

// Helpers need little stack: their work keeps its tables on the heap. A
// small stack costs less to set up and to give back than the default 8 MiB,
// which matters to a run that starts a few dozen of them.
constexpr std::size_t helper_stack = std::size_t{512} << 10;

// What the threads of one call hold in common. A helper keeps it alive
// until it is done with it, which may be after the caller has returned: such
// a helper found every piece taken and so never touches the caller's task.
struct piece_work {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::size_t pieces = 0;
  std::size_t workers = 0;
  const std::function<void(std::size_t, std::size_t)> *task = nullptr;
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
};

void take_pieces(piece_work &w, std::size_t worker) {
  for (;;) {
    std::size_t piece = w.next.fetch_add(1, std::memory_order_relaxed);
    if (piece >= w.pieces)
      return;
    if (!w.failed.load(std::memory_order_relaxed)) {
      try {
        (*w.task)(worker, piece);
      } catch (...) {
        std::lock_guard<std::mutex> hold(w.failure_lock);
        if (!w.failure)
          w.failure = std::current_exception();
        w.failed.store(true, std::memory_order_relaxed);
      }
    }
    // Release: what the piece wrote is seen by the caller once it sees the
    // count.
    if (w.done.fetch_add(1, std::memory_order_acq_rel) + 1 == w.pieces)
      w.done.notify_all();
  }
}

bool pieces_left(const piece_work &w) { return w.next.load(std::memory_order_relaxed) < w.pieces; }

// Starts a detached helper with a small stack, running start(arg); false
// when none can be had. Helpers never take a signal that stops the run:
// those reach the run's own thread, which holds them back while it replaces
// the list (hold_stop_signals).
bool start_detached(void *(*start)(void *), void *arg) {
  sigset_t stops = stop_signals();
  sigset_t was;
  if (::pthread_sigmask(SIG_BLOCK, &stops, &was) != 0)
    return false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    (void)::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return false;
  }
  bool ok = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  (void)::pthread_attr_setstacksize(&attr, helper_stack); // else the default stack will do
  pthread_t thread;
  ok = ok && ::pthread_create(&thread, &attr, start, arg) == 0;
  (void)::pthread_attr_destroy(&attr);
  (void)::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  return ok;
}

} // namespace

// The most helpers a crew has: with the caller, most_threads. Helper h is
// worker h of every call it takes part in; the caller is worker 0.
constexpr std::size_t most_helpers = most_threads - 1;

// What a crew's helpers share: the work of the call at hand, and a count
// that moves on when there is new work, or when the crew ends.
struct crew_state {
  std::mutex lock; // of work
  std::shared_ptr<piece_work> work;
  std::atomic<std::size_t> wanted{0}; // the most helpers a call has asked for
  // Helper h is begun once: by the caller for h = 1, else by helper h / 2.
  std::array<std::atomic<bool>, most_helpers + 1> begun{};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> ending{false};
  std::atomic<bool> in_call{false}; // one call at a time: checked, not relied on
};

namespace {

struct crew_helper {
  std::shared_ptr<crew_state> state;
  std::size_t worker;
};

void *run_crew_helper(void *arg);

// Starts helper h unless it has begun or is not wanted. One that cannot be
// had is not asked for again: the helpers begun do its share.
void begin_helper(const std::shared_ptr<crew_state> &c, std::size_t h) {
  if (h > most_helpers || h > c->wanted.load(std::memory_order_acquire) ||
      c->begun[h].exchange(true, std::memory_order_acq_rel))
    return;
  std::unique_ptr<crew_helper> helper(new (std::nothrow) crew_helper{c, h});
  if (helper && start_detached(run_crew_helper, helper.get()))
    (void)helper.release(); // the helper owns it now
}

// Starting a thread can take a quarter of a millisecond or more, longer
// while other threads fault memory in, so the helpers start as a tree: the
// caller begins helper 1, and helper h, when work comes, begins helpers 2h
// and 2h + 1 if they are wanted, so that the last of a dozen starts after
// three or four starts instead of after all the others. A helper that finds
// every piece taken begins none; a later call that has pieces left begins
// them then.
void *run_crew_helper(void *arg) {
  std::unique_ptr<crew_helper> helper(static_cast<crew_helper *>(arg));
  crew_state &c = *helper->state;
  std::uint64_t seen = 0;
  for (;;) {
    c.calls.wait(seen, std::memory_order_acquire);
    seen = c.calls.load(std::memory_order_acquire);
    if (c.ending.load(std::memory_order_acquire))
      return nullptr;
    std::shared_ptr<piece_work> work;
    {
      std::lock_guard<std::mutex> hold(c.lock);
      work = c.work;
    }
    // Work that has no place for this helper, or is done, is left alone.
    if (!work || helper->worker >= work->workers || !pieces_left(*work))
      continue;
    begin_helper(helper->state, 2 * helper->worker);
    begin_helper(helper->state, 2 * helper->worker + 1);
    take_pieces(*work, helper->worker);
  }
}

// Takes pieces here until none is left, then waits for those the helpers
// took; the first exception a piece threw is thrown here.
void finish(piece_work &work) {
  take_pieces(work, 0);
  for (std::size_t d = work.done.load(std::memory_order_acquire); d < work.pieces;
       d = work.done.load(std::memory_order_acquire))
    work.done.wait(d, std::memory_order_acquire);
  if (work.failure)
    std::rethrow_exception(work.failure);
}

// Every piece on this thread, in order: where one thread is all the work
// wants, or all there is room for. The first exception ends it.
void do_here(std::size_t pieces, const std::function<void(std::size_t, std::size_t)> &f) {
  for (std::size_t piece = 0; piece < pieces; ++piece)
    f(0, piece);
}

} // namespace

crew::crew() : state(std::make_shared<crew_state>()) {}

crew::~crew() {
  state->ending.store(true, std::memory_order_release);
  state->calls.fetch_add(1, std::memory_order_acq_rel);
  state->calls.notify_all();
}

void share_out(crew *helpers, std::size_t workers, std::size_t pieces,
               const std::function<void(std::size_t, std::size_t)> &f) {
  if (workers <= 1 || pieces <= 1) {
    do_here(pieces, f);
    return;
  }
  if (helpers == nullptr) {
    std::optional<crew> once;
    try {
      once.emplace();
    } catch (const std::bad_alloc &) {
      do_here(pieces, f);
      return;
    }
    share_out(&*once, workers, pieces, f);
    return;
  }
  std::shared_ptr<piece_work> work;
  try {
    work = std::make_shared<piece_work>();
  } catch (const std::bad_alloc &) {
    do_here(pieces, f);
    return;
  }
  work->pieces = pieces;
  work->workers = std::min(workers, pieces);
  work->task = &f;
  crew_state &c = *helpers->state;
  [[maybe_unused]] bool in_call = c.in_call.exchange(true, std::memory_order_acq_rel);
  assert(!in_call && "a crew serves one call at a time");
  {
    std::lock_guard<std::mutex> hold(c.lock);
    c.work = work;
  }
  // However the call ends, the crew lets go of its work, and may serve the
  // next call.
  struct end_of_call {
    crew_state &c;
    ~end_of_call() {
      std::lock_guard<std::mutex> hold(c.lock);
      c.work.reset();
      c.in_call.store(false, std::memory_order_release);
    }
  } ending{c};
  std::size_t wanted = work->workers - 1;
  for (std::size_t had = c.wanted.load(std::memory_order_acquire);
       had < wanted && !c.wanted.compare_exchange_weak(had, wanted, std::memory_order_acq_rel);)
    ;
  c.calls.fetch_add(1, std::memory_order_acq_rel);
  c.calls.notify_all();
  begin_helper(helpers->state, 1);
  finish(*work);
}

} // namespace bidclean::sys
