// `vek.asarray`: any array-like object as an Array, without compressing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vek::py {

extern const PyMethodDef ASARRAY_DEF;

}  // namespace vek::py
