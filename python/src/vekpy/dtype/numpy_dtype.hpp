// Conversion between our Dtype and NumPy dtype objects (array descriptors).
#pragma once

#include "vek/dtype.hpp"
#include "vekpy/py/ref.hpp"

namespace vek::py {

// A NumPy dtype object (borrowed; anything else raises TypeError) as a
// Dtype. Everything the Dtype model cannot express raises ValueError: an
// unsupported kind or size, a sub-array of more than 4 dims or with an
// extent above 65535, a struct whose fields are in neither the packed nor
// the aligned layout, and a non-native byte order at any nesting level.
// Errors that NumPy or CPython raise while the descriptor is read pass
// through unchanged. Needs an attached thread state.
Dtype dtype_from_numpy(PyObject* descr);

// A new reference to the native NumPy dtype of `dtype`: structs come back
// with their field names, offsets and layout (packed, or aligned through
// numpy.dtype(..., align=True)), sub-arrays with their shape. ValueError
// when NumPy's dtype does not have the Dtype's itemsize and alignment.
// Needs an attached thread state.
Ref dtype_to_numpy(const Dtype& dtype);

// A new reference to the dtype NumPy's descriptor converter makes of `obj`
// (a dtype, a type, a string, ...); its errors pass through. Not for None,
// which the converter maps to no dtype. Needs an attached thread state.
Ref descr_from_converter(PyObject* obj);

}  // namespace vek::py
