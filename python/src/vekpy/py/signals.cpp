#include "vekpy/py/signals.hpp"

#include <atomic>

#include "vekpy/py/ref.hpp"

namespace vek::py {

namespace {

// The identifier of the interpreter's main thread, from threading (the one
// public source of it), looked up on first use; 0 while unknown.
constinit std::atomic<unsigned long> main_thread_ident{0};

bool on_main_thread() {
  unsigned long main = main_thread_ident.load(std::memory_order_relaxed);
  if (main == 0) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref thread = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = thread ? Ref::steal(PyObject_GetAttrString(thread.get(), "ident")) : Ref();
    main = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
      // Without the answer nothing is checked; the work runs to its end.
      PyErr_Clear();
      return false;
    }
    main_thread_ident.store(main, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == main;
}

}  // namespace

SignalCheck::SignalCheck(PyThreadState* const* saved) : saved_(saved) {
  if (on_main_thread()) installed_.emplace(&handler_raised, this);
}

bool SignalCheck::handler_raised(void* self) {
  PyThreadState* const* const where = static_cast<SignalCheck*>(self)->saved_;
  PyThreadState* const saved = where ? *where : nullptr;
  if (saved) PyEval_RestoreThread(saved);
  const bool raised = PyErr_CheckSignals() < 0;
  // The same thread state is saved again, where the caller keeps it.
  if (saved) PyEval_SaveThread();
  return raised;
}

}  // namespace vek::py
