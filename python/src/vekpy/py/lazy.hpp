// Process-wide Python objects built on first use.
#pragma once

#include <atomic>

#include "vekpy/py/ref.hpp"

namespace vek::py {

// One object per process, made by the first caller. No C++ lock is held
// while Python runs (that would deadlock against the interpreter's own
// lock): concurrent first callers may each build one, the first to publish
// wins and the others drop theirs. The published object lives for the rest
// of the process.
class LazyObject {
 public:
  constexpr LazyObject() = default;
  LazyObject(const LazyObject&) = delete;
  LazyObject& operator=(const LazyObject&) = delete;

  // A borrowed reference to the object; `make` returns a Ref and may throw.
  template <typename Make>
  PyObject* get(Make&& make) {
    if (PyObject* obj = obj_.load(std::memory_order_acquire)) return obj;
    Ref fresh = make();
    PyObject* published = nullptr;
    if (obj_.compare_exchange_strong(published, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return fresh.release();
    return published;
  }

 private:
  std::atomic<PyObject*> obj_{nullptr};
};

}  // namespace vek::py
