// The members and protocol entries of `vek.Array`, assembled into the type
// object by array.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vek::py {

// The method and property tables, null-terminated.
PyMethodDef* array_methods();
PyGetSetDef* array_getset();

// tp_str and tp_repr.
PyObject* array_str(PyObject* self);
// a[key]
PyObject* array_getitem(PyObject* self, PyObject* key);
// len(a)
Py_ssize_t array_len(PyObject* self);
// +a
PyObject* array_positive(PyObject* self);
// bool(a): always an error.
int array_bool(PyObject* self);

// The operator entries of the element-wise operations that exist, as type
// slots; terminated by {0, nullptr}.
const PyType_Slot* array_operator_slots();

}  // namespace vek::py
