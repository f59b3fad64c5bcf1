// `vek.dtype_sub_field`: one named field of a struct array as a lazy view.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vek::py {

extern const PyMethodDef DTYPE_SUB_FIELD_DEF;

}  // namespace vek::py
