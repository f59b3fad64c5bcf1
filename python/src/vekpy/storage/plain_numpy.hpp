// Plain storage over a NumPy array's buffer: shared, never copied, and the
// array kept alive for as long as the node lives.
#pragma once

#include "vek/dtype.hpp"
#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/params.hpp"

namespace vek::py {

// A new handle to a Plain node over `array` (a NumPy ndarray, borrowed;
// anything else raises TypeError) whose elements are of `dtype`, the array's
// dtype already converted with dtype_from_numpy. Raises ValueError "Number
// of dimensions {} exceeds the maximum supported {}" beyond 8 dims and
// ValueError "Negative strides are not supported" for any negative stride;
// an error of Plain::make raises RuntimeError. Needs an attached thread
// state.
ArrayStorageAny plain_from_ndarray(PyObject* array, TypeDyn dtype, ArrayParams params);

// The same, converting the array's dtype first (its ValueError comes before
// the checks above).
ArrayStorageAny plain_from_ndarray(PyObject* array, ArrayParams params);

}  // namespace vek::py
