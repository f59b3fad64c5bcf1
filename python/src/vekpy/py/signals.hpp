// Ctrl-C during long core work.
//
// The interpreter runs the Python handler of a signal (KeyboardInterrupt for
// SIGINT) on its main thread only, between bytecodes; core work started from
// Python runs no bytecode, so a signal would wait for the work to end. A
// SignalCheck installs an InterruptCheck (vek/util/interrupt.hpp) for its
// scope: every few milliseconds of work it attaches the thread state (when
// the caller released it), runs the handlers of signals that arrived
// (PyErr_CheckSignals) and detaches again; when a handler raised, the work
// stops with an Error of kind Interrupted and the exception stays set for
// the entry-point guard to raise. On any other thread it installs nothing:
// no handler would run there, and taking the lock back would only slow the
// other threads down.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "vek/util/interrupt.hpp"

namespace vek::py {

class SignalCheck {
 public:
  // Call with the thread state attached. `saved` points at where the caller
  // keeps its saved thread state while it is released, or is null when the
  // thread stays attached (file-like objects).
  explicit SignalCheck(PyThreadState* const* saved);
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

 private:
  static bool handler_raised(void* self);

  PyThreadState* const* saved_;
  std::optional<InterruptCheck> installed_;
};

}  // namespace vek::py
