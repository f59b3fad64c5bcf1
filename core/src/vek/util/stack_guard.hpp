// Walks down user-built trees (reads, compaction) recurse once per node, and
// a lazy tree can be far deeper than any thread's stack: a loop of
// `x = x * 0.5 + y` builds thousands of nodes, and a thread may have been
// started with a few hundred KiB of stack. Every level of such a walk holds
// a StackDepthGuard and checks it before descending: the check compares the
// current frame with the calling thread's real stack bounds (looked up once
// per thread) and turns the end of the stack into an error while a safety
// margin is still free, so the process never overflows its stack.
//
// Stacks are assumed to grow downwards, as on every platform the system
// builds for.
#pragma once

#include <cstdint>

#include "vek/error.hpp"

namespace vek {

namespace stack_detail {

struct ThreadStack {
  // The lowest frame address at which a guarded level may still descend;
  // UINTPTR_MAX until the thread's bounds have been looked up, 0 where the
  // platform cannot tell them.
  uintptr_t floor = UINTPTR_MAX;
  // Guarded levels the thread is inside.
  uint64_t depth = 0;
};

extern constinit thread_local ThreadStack thread_stack;

// The rare path of StackDepthGuard::check: looks the bounds up on a
// thread's first check, then compares again.
Status check_slow(ThreadStack& stack, uintptr_t frame);

}  // namespace stack_detail

// The stack kept free below the deepest level that may descend: room for a
// leaf's read (block decoding, the element-wise loops), allocation and error
// paths. AddressSanitizer's frames are several times larger, so it gets more.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint64_t STACK_SAFETY_MARGIN = 512 * 1024;
#else
inline constexpr uint64_t STACK_SAFETY_MARGIN = 128 * 1024;
#endif

// One level of a walk down a tree, for as long as it lives.
class StackDepthGuard {
 public:
  StackDepthGuard() noexcept : stack_(stack_detail::thread_stack) { ++stack_.depth; }
  ~StackDepthGuard() { --stack_.depth; }
  StackDepthGuard(const StackDepthGuard&) = delete;
  StackDepthGuard& operator=(const StackDepthGuard&) = delete;

  // Before descending: InvalidArgument "Expression tree too deep to read on
  // this thread's stack" when less than the safety margin of the thread's
  // stack is left. One comparison once the thread's bounds are known.
  Status check() const {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame >= stack_.floor) [[likely]]
      return {};
    return stack_detail::check_slow(stack_, frame);
  }

  // Levels entered on the calling thread, this one included.
  uint64_t depth() const { return stack_.depth; }

 private:
  stack_detail::ThreadStack& stack_;
};

}  // namespace vek
