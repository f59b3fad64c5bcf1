// Argument kinds: how a Python argument becomes a C++ value. Each kind has a
// `type` and a static `extract(PyObject*)` that returns it or raises (throws
// ErrorAlreadySet with the Python exception set). Through `Arg::get/opt/
// get_or` a failure also gets the note "while processing '{}'".
#pragma once

#include <cstdint>
#include <vector>

#include "vekpy/py/ref.hpp"
#include "vekpy/util/dims.hpp"

namespace vek::py {

// Whether `obj` is an instance of collections.abc.Sequence (looked up once).
bool is_abc_sequence(PyObject* obj);

}  // namespace vek::py

namespace vek::py::kind {

// Any object, unchanged (borrowed).
struct Any {
  using type = PyObject*;
  static PyObject* extract(PyObject* obj) { return obj; }
};

// Integers through __index__. Beyond 64 bits the interpreter's
// OverflowError "Python int too large to convert to C long"; beyond 32 bits
// OverflowError "out of range integral type conversion attempted".
struct Int32 {
  using type = int32_t;
  static int32_t extract(PyObject* obj);
};

struct Int64 {
  using type = int64_t;
  static int64_t extract(PyObject* obj);
};

// Negative or too large values raise the interpreter's OverflowError.
struct UInt64 {
  using type = uint64_t;
  static uint64_t extract(PyObject* obj);
};

// Whatever the interpreter turns into a double (__float__, __index__).
struct Float {
  using type = double;
  static double extract(PyObject* obj);
};

// Only `bool` or NumPy's boolean scalar: the integer 1 is refused, and None
// ("'None' is not an instance of 'bool'").
struct Bool {
  using type = bool;
  static bool extract(PyObject* obj);
};

// One dim or a tuple of dims; lists are refused.
struct Dims {
  using type = ItemOrTuple<int32_t>;
  static type extract(PyObject* obj) { return type::extract(obj); }
};

// One extent or a tuple of extents.
struct Shape {
  using type = ItemOrTuple<int64_t>;
  static type extract(PyObject* obj) { return type::extract(obj); }
};

// Any collections.abc.Sequence but `str` (TypeError "Can't extract `str`
// to `Vec`"), each item an Int32.
struct Int32Seq {
  using type = std::vector<int32_t>;
  static type extract(PyObject* obj);
};

// The items of a sequence (anything the interpreter's sequence check or
// collections.abc.Sequence admits) but `str`, in order.
struct ObjectSeq {
  using type = std::vector<Ref>;
  static type extract(PyObject* obj);
};

// A dict or subclass (borrowed).
struct Dict {
  using type = PyObject*;
  static PyObject* extract(PyObject* obj);
};

// A NumPy ndarray or subclass (borrowed; cast to PyArrayObject* after
// including py/numpy.hpp). Loads the NumPy C API on first use.
struct NdArray {
  using type = PyObject*;
  static PyObject* extract(PyObject* obj);
};

}  // namespace vek::py::kind
