// The boundary between the interpreter and C++: every entry point runs its
// body inside one guard, and long work runs with the thread state released.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/signals.hpp"

namespace vek::py {

// Threads ended at exit. When the interpreter finalises, a daemon thread
// that takes it back (after releasing it, or inside any Python code it
// calls) never returns: the interpreter ends it with pthread_exit, which
// unwinds its stack as the exception abi::__forced_unwind. That unwind
// must run to the thread's start: every `catch (...)` lets it through
// (is_thread_exit, py/exceptions.hpp), no `noexcept` frame may lie between
// a call into Python and the interpreter's frame that called the entry
// point (so the entry points are not noexcept), and nothing that runs
// during the unwind touches a Python object (see ~Ref).

// Runs the body of an entry point that returns an object. The body returns
// Ref, Result<Ref> or void (None). Any escaping C++ exception becomes the
// Python exception (see set_error_from_current_exception) and null is
// returned; only the unwind of a thread ended at exit passes on.
// References that other threads could not drop are dropped first.
template <typename Body>
PyObject* guard(Body&& body) {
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
    if (is_thread_exit()) throw;
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for entry points that report 0 on success and -1 on failure
// (module execution, setters). The body returns void or Status.
template <typename Body>
int guard_status(Body&& body) {
  drain_deferred_releases();
  try {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<R>)
      body();
    else
      into_py_result(body());
    return 0;
  } catch (...) {
    if (is_thread_exit()) throw;
    set_error_from_current_exception();
    return -1;
  }
}

namespace detail {

// Detaches the calling thread from the interpreter for its scope and
// attaches it again at the end, which at exit may end the thread (hence not
// noexcept). Only run_released makes one: it lets no exception leave the
// scope but the unwind that ends the thread, and abandons the saved state
// before that one, so the destructor never attaches during an unwind.
class ReleaseThreadState {
 public:
  explicit ReleaseThreadState(bool release) {
    if (!release) return;
    signals_.emplace(&saved_);
    saved_ = PyEval_SaveThread();
  }
  ~ReleaseThreadState() noexcept(false) {
    signals_.reset();
    if (saved_) PyEval_RestoreThread(saved_);
  }
  ReleaseThreadState(const ReleaseThreadState&) = delete;
  ReleaseThreadState& operator=(const ReleaseThreadState&) = delete;

  // The thread is being ended: it must not attach again.
  void abandon() noexcept { saved_ = nullptr; }

 private:
  PyThreadState* saved_ = nullptr;
  std::optional<SignalCheck> signals_;
};

}  // namespace detail

// Runs `body()` with the calling thread detached from the interpreter (when
// `release`), so other Python threads run meanwhile, and returns its
// result. No Python object may be touched inside. Long core work inside
// stops for Ctrl-C (SignalCheck). An exception from the body waits until
// the thread is attached again and is then rethrown for the guard to raise:
// attaching, which may end the thread at exit, never runs while another
// exception unwinds.
template <typename Body>
std::invoke_result_t<Body&> run_released(Body&& body, bool release = true) {
  using R = std::invoke_result_t<Body&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr failure;
  {
    detail::ReleaseThreadState released(release);
    try {
      if constexpr (std::is_void_v<R>) {
        body();
      } else {
        result.emplace(body());
      }
    } catch (...) {
      if (is_thread_exit()) {
        released.abandon();
        throw;
      }
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace vek::py
