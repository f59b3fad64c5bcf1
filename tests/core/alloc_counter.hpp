// Test support: the test binary replaces the global operator new/delete
// (every form) with counting pass-throughs to malloc/free, so a test can
// show that a code path allocates nothing, or make the next allocation fail.
#pragma once

#include <cstdint>

namespace vek::test {

// Counts global operator new calls made by this thread while alive.
class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  uint64_t count() const;

 private:
  uint64_t start_;
  bool was_active_;
};

// The next global operator new on this thread throws std::bad_alloc (the
// nothrow forms return null).
void fail_next_allocation();

}  // namespace vek::test
