// Dropping Python references from threads that may not touch Python objects.
//
// A storage node that holds a Python object (the NumPy array of plain
// storage) can be destroyed on a thread that has released its thread state,
// or on a thread the interpreter never saw. Such a drop is queued and done by
// the next call into the module, which runs with the thread state attached.
#pragma once

#include <atomic>
#include <cstddef>

#include "vekpy/py/ref.hpp"

namespace vek::py {

namespace detail {
extern std::atomic<bool> deferred_releases_pending;
void drain_deferred_releases_slow() noexcept;
}  // namespace detail

// Drops one reference to `obj`: at once when the calling thread has an
// attached thread state, otherwise later, from drain_deferred_releases().
// Never calls into Python while it holds the queue's lock.
void release_or_defer(PyObject* obj) noexcept;

// The same with the signature of OwnerRef's release function.
void release_or_defer_owner(void* obj) noexcept;

// Performs the queued drops; called by every entry point (see py/entry.hpp)
// with the thread state attached. Costs one atomic load when nothing waits.
inline void drain_deferred_releases() noexcept {
  if (detail::deferred_releases_pending.load(std::memory_order_acquire)) [[unlikely]]
    detail::drain_deferred_releases_slow();
}

// Drops waiting in the queue; for tests.
size_t deferred_release_count() noexcept;

}  // namespace vek::py
