#include "vek/util/interrupt.hpp"

#include <time.h>

namespace vek {

namespace interrupt_detail {
constinit thread_local InterruptCheck* current = nullptr;
}  // namespace interrupt_detail

namespace {

// The coarse clock is read from the vDSO without a system call, in a few
// nanoseconds; its resolution (a scheduler tick) is finer than the interval.
int64_t now_ns() {
  timespec ts;
#if defined(CLOCK_MONOTONIC_COARSE)
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

InterruptCheck::InterruptCheck(Fn fn, void* state, int64_t interval_ns) noexcept
    : fn_(fn), state_(state), interval_ns_(interval_ns), outer_(interrupt_detail::current) {
  interrupt_detail::current = this;
}

InterruptCheck::~InterruptCheck() { interrupt_detail::current = outer_; }

Status InterruptCheck::poll() {
  const int64_t now = now_ns();
  if (now < next_ns_) return {};
  if (next_ns_ != 0 && fn_(state_)) return fail(ErrorKind::Interrupted, "operation interrupted");
  // From the end of the check: time spent waiting in it is no work.
  next_ns_ = (next_ns_ == 0 ? now : now_ns()) + interval_ns_;
  return {};
}

}  // namespace vek
