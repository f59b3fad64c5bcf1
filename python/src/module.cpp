/*
 * Builds the `vek` extension module and sets its `__version__`; if that fails, the module is
 * released and null returned.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef vek_module = {PyModuleDef_HEAD_INIT, "vek", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" PyMODINIT_FUNC PyInit_vek() {
  PyObject* m = PyModule_Create(&vek_module);
  if (m && PyModule_AddStringConstant(m, "__version__", "0.0.6") < 0) { Py_DECREF(m); return nullptr; }
  return m;
}
