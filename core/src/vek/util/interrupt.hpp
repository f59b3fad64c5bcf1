// Stopping long work early. A caller that wants to be asked (the binding,
// for Ctrl-C) installs an InterruptCheck on its thread for the length of a
// call; long loops (the tiles of a read, of a reduction, the blocks of a
// compaction, the pieces of a large archive read or write) call
// poll_interrupt() between units of work. Work never spreads over threads,
// so a check installed on the calling thread sees all of it.
//
// A poll with nothing installed is one thread-local load; with a check
// installed it reads a coarse clock, and the check itself runs at most once
// per INTERRUPT_INTERVAL_NS of work, so a unit of work may be as small as a
// few microseconds. When the check asks to stop, the poll returns an Error of
// kind Interrupted, which the loops pass up like any other error: buffers go
// back to their pools, and a partial output is left as any failure leaves it.
#pragma once

#include <cstdint>

#include "vek/error.hpp"

namespace vek {

// How much work may pass between two calls of a check: long enough that a
// check that takes the interpreter's lock costs nothing measurable, short
// enough that a stop requested by Ctrl-C is seen at once.
inline constexpr int64_t INTERRUPT_INTERVAL_NS = 10'000'000;

class InterruptCheck {
 public:
  // Returns true when the work should stop.
  using Fn = bool (*)(void* state);

  // Installs `fn` on the calling thread until this object goes; the check
  // it displaced (if any) is installed again then. The first poll only
  // starts the clock; `fn` then runs once per `interval_ns` of work (tests
  // pass 0: once per poll).
  InterruptCheck(Fn fn, void* state, int64_t interval_ns = INTERRUPT_INTERVAL_NS) noexcept;
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;

  // Calls the check when the interval has passed since the last call (or
  // since the first poll); Interrupted "operation interrupted" when it asks
  // to stop.
  Status poll();

 private:
  Fn fn_;
  void* state_;
  int64_t interval_ns_;
  int64_t next_ns_ = 0;  // 0: the clock has not started
  InterruptCheck* outer_;
};

namespace interrupt_detail {
extern constinit thread_local InterruptCheck* current;
}  // namespace interrupt_detail

// Between two units of long work: the installed check's verdict, or success
// when nothing is installed.
inline Status poll_interrupt() {
  InterruptCheck* check = interrupt_detail::current;
  if (check == nullptr) [[likely]]
    return {};
  return check->poll();
}

}  // namespace vek
