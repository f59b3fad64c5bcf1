// `vek.compact` and `Array.compact`: any array-like object compressed into
// new blocks, as a new Array over Compact storage.
#pragma once

#include <optional>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vekpy/py/ref.hpp"

namespace vek::py {

// The body both entries run once their arguments are converted: `array` any
// object; `dtype` null for no cast, else anything numpy.dtype() accepts;
// `params` null (no settings) or a dict. Returns the new Array. The
// compaction itself runs with the thread state released, including taking
// the source's read context and giving it back.
Ref compact_array(PyObject* array, PyObject* dtype, PyObject* params);

}  // namespace vek::py
