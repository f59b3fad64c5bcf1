// Owned references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vek::py {

// Thrown when a C API call failed and left its Python exception set; the
// entry-point guard turns it back into a null return to the interpreter.
struct ErrorAlreadySet {};

[[noreturn]] void throw_error_already_set();

// True only when the calling thread's own thread state is the attached one
// (when in doubt, false: callers then take the path that is safe detached).
bool thread_is_attached() noexcept;

// Whether the interpreter has begun to finalise (shutting down at exit).
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Owns one strong reference (or none). Moving transfers it; there is no
// implicit copy, so every extra reference is visible in the code.
class Ref {
 public:
  Ref() = default;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // At exit the interpreter ends a daemon thread that tries to take it back
  // by unwinding the thread's stack (glibc's forced unwind). That thread no
  // longer holds the interpreter, whose finalisation frees objects
  // meanwhile, so the references in the frames being unwound are left as
  // they are. Only a finalising interpreter needs the second test.
  ~Ref() {
    if (obj_ && (!interpreter_finalizing() || thread_is_attached())) Py_DECREF(obj_);
  }

  // Takes over a new reference (the result of most C API calls).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Takes over the result of a C API call that returns a new reference or
  // null with an exception set.
  static Ref checked(PyObject* obj) {
    if (!obj) throw_error_already_set();
    return Ref(obj);
  }
  // Adds a reference of its own to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // A new strong reference for the caller, e.g. to return to the interpreter.
  PyObject* new_ref() const {
    Py_XINCREF(obj_);
    return obj_;
  }
  // Gives up ownership without touching the count.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace vek::py
