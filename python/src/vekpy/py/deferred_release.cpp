#include "vekpy/py/deferred_release.hpp"

#include <exception>
#include <mutex>
#include <vector>

namespace vek::py {

namespace detail {
constinit std::atomic<bool> deferred_releases_pending{false};
}

namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: a node may be dropped by a thread that outlives the
// static destructors of this library.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

bool thread_is_attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  // Before 3.12 the unchecked getter answers the thread state holding the
  // GIL, from any thread; it must be this thread's own.
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

void release_or_defer(PyObject* obj) noexcept {
  if (!obj) return;
  if (thread_is_attached()) {
    Py_DECREF(obj);
    return;
  }
  Queue& q = queue();
  try {
    std::lock_guard lock(q.mutex);
    q.objects.push_back(obj);
    detail::deferred_releases_pending.store(true, std::memory_order_release);
  } catch (const std::exception&) {
    // Out of memory (or a failed lock) on a thread that may not touch
    // Python: the reference leaks, which is the only safe choice left.
  }
}

void release_or_defer_owner(void* obj) noexcept { release_or_defer(static_cast<PyObject*>(obj)); }

namespace detail {

void drain_deferred_releases_slow() noexcept {
  Queue& q = queue();
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.objects);
    deferred_releases_pending.store(false, std::memory_order_relaxed);
  }
  // Outside the lock: a drop may run arbitrary Python code (finalizers),
  // which may itself drop nodes and queue again.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace detail

size_t deferred_release_count() noexcept {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.objects.size();
}

}  // namespace vek::py
