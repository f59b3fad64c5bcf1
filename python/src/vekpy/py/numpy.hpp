// The NumPy C API, loaded on first use (never at import: `import vek` must
// not import NumPy). Include this header, never <numpy/arrayobject.h>
// directly, so that every file shares the one API table.
#pragma once

#include "vekpy/py/ref.hpp"

#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vek_numpy_api
#ifndef VEK_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vek::py {

// Loads the NumPy C API table once per process; raises ImportError (or
// NumPy's error) when NumPy is missing or incompatible. Call before any
// PyArray_* function or macro.
void ensure_numpy();

}  // namespace vek::py
