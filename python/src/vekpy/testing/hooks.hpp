// Test hooks: the private submodule `vek._testing`, which reaches what no
// public function can show (the argument binder before any function uses a
// kind, a compact array's stored frames, the per-array cache, forced
// failures). Some hooks break the objects they are given for good
// (array_poison), so they are compiled only with the CMake option
// VEK_TEST_HOOKS, which scripts/test.sh turns on; a plain `pip install .`
// builds only off/no_hooks.cpp of this folder and the module has no
// `_testing`.
//
// A new hook goes into the file of this folder for its subsystem and is
// listed in that file's table. Test through the public API first: a hook is
// for what nothing public can observe.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

// Sets the attribute `_testing` (outside `__all__`) of the module being
// executed to a new module holding every hook.
void add_testing_module(PyObject* module);

// Each adds the hooks of one file of this folder to the `_testing` module.
void add_binding_hooks(PyObject* testing_module);
void add_array_hooks(PyObject* testing_module);
void add_compact_hooks(PyObject* testing_module);
void add_dispatch_hooks(PyObject* testing_module);
void add_numpy_read_hooks(PyObject* testing_module);
void add_dtype_and_plain_hooks(PyObject* testing_module);
void add_shape_hooks(PyObject* testing_module);

}  // namespace vek::py
