#include "vek/util/stack_guard.hpp"

#include <algorithm>

#include <pthread.h>

namespace vek::stack_detail {

constinit thread_local ThreadStack thread_stack;

namespace {

struct StackBounds {
  uintptr_t low = 0;
  uint64_t size = 0;
};

// The calling thread's stack; size 0 where the platform cannot tell. For
// the main thread glibc reports the extent the stack may grow to (its
// rlimit, cut at the mapping below it), not the part mapped so far.
StackBounds thread_stack_bounds() {
  StackBounds b;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.size = size;
  }
  pthread_attr_destroy(&attr);
#elif defined(__APPLE__)
  const pthread_t self = pthread_self();
  const auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  b.size = pthread_get_stacksize_np(self);
  b.low = top - b.size;
#endif
  return b;
}

// No count in the text: the levels a read had entered are not the nodes
// the user built (a fused chain of element-wise nodes takes one level for
// several), so any number here would mislead.
std::unexpected<Error> too_deep() {
  return make_error(ErrorKind::InvalidArgument, "Expression tree too deep to read on this thread's stack");
}

}  // namespace

Status check_slow(ThreadStack& stack, uintptr_t frame) {
  if (stack.floor == UINTPTR_MAX) {
    const StackBounds b = thread_stack_bounds();
    // A thread with a small stack keeps half of it as the margin, so that a
    // shallow tree stays readable there.
    stack.floor = b.size == 0 ? 0 : b.low + std::min(STACK_SAFETY_MARGIN, b.size / 2);
    if (frame >= stack.floor) return {};
  }
  return too_deep();
}

}  // namespace vek::stack_detail
