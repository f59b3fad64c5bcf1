// `vek.cast` and the one entry every change of element type goes through:
// `cast`, `Array.cast`, `asarray(dtype=)`, `compact(dtype=)` and the
// promotion of array operands during dispatch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vek/dtype.hpp"
#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"

namespace vek::py {

// `storage` as `dtype`: the same handle when the dtypes are equal, else a
// handle over a new lazy Cast node. Refused pairs (complex to a real type,
// struct or sub-array dtypes on either side, scalars of a non-natural size)
// raise TypeError "Unsupported cast from {} to {}" and release `storage`.
ArrayStorageAny cast_impl(ArrayStorageAny storage, const Dtype& dtype);

// The body of `cast(array, dtype)` (also `Array.cast`): `array` converted as
// `asarray` would, then cast. TypeError for a None dtype.
Ref cast_fn_impl(PyObject* array, PyObject* dtype);

// `array` (an Array instance) cast to `dtype_arg` (anything NumPy's dtype
// converter accepts, not None) as a new instance whose cached dtype is the
// converter's object. NumPy's errors, dtype_from_numpy's ValueError (a
// non-native byte order among them) and cast_impl's TypeError are raised.
Ref cast_array_to(PyObject* array, PyObject* dtype_arg);

}  // namespace vek::py
