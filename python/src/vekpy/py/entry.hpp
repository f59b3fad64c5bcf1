// The boundary between the interpreter and C++: every entry point runs its
// body inside one guard, and long work runs with the thread state released.
#pragma once

#include <optional>
#include <type_traits>

#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/signals.hpp"

namespace vek::py {

// Runs the body of an entry point that returns an object. The body returns
// Ref, Result<Ref> or void (None). Any escaping C++ exception becomes the
// Python exception (see set_error_from_current_exception) and null is
// returned. Thread-state releases inside the body are RAII guards, so the
// thread state is attached again on every path before the mapping runs.
// References that other threads could not drop are dropped first.
template <typename Body>
PyObject* guard(Body&& body) noexcept {
  drain_deferred_releases();
  try {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>) {
      body();
      Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, Ref>) {
      return body().release();
    } else {
      return into_py_result(body()).release();
    }
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for entry points that report 0 on success and -1 on failure
// (module execution, setters). The body returns void or Status.
template <typename Body>
int guard_status(Body&& body) noexcept {
  drain_deferred_releases();
  try {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>)
      body();
    else
      into_py_result(body());
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Detaches the calling thread from the interpreter for its scope, so other
// Python threads run meanwhile. No Python object may be touched inside.
// An exception leaving the scope re-attaches first, so the guard can raise.
// Long core work inside stops for Ctrl-C (SignalCheck).
class ReleaseThreadState {
 public:
  explicit ReleaseThreadState(bool release = true) {
    if (!release) return;
    signals_.emplace(&saved_);
    saved_ = PyEval_SaveThread();
  }
  ~ReleaseThreadState() {
    signals_.reset();
    if (saved_) PyEval_RestoreThread(saved_);
  }
  ReleaseThreadState(const ReleaseThreadState&) = delete;
  ReleaseThreadState& operator=(const ReleaseThreadState&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
  std::optional<SignalCheck> signals_;
};

}  // namespace vek::py
