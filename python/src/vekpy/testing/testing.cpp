/*
 * Creates the vek._testing module, fills it from each group of hooks in turn, and attaches it to
 * the extension module as `_testing`.
 */
#include "vekpy/testing/hooks.hpp"

#include "vekpy/py/exceptions.hpp"

namespace vek::py {

void add_testing_module(PyObject* module) {
  Ref testing = Ref::checked(PyModule_New("vek._testing"));
  add_binding_hooks(testing.get());
  add_dtype_and_plain_hooks(testing.get());
  add_numpy_read_hooks(testing.get());
  add_array_hooks(testing.get());
  add_dispatch_hooks(testing.get());
  add_compact_hooks(testing.get());
  add_shape_hooks(testing.get());
  // PyModule_AddObjectRef adds its own reference, so the local `testing` Ref can drop its
  // reference on return.
  if (PyModule_AddObjectRef(module, "_testing", testing.get()) < 0) throw_error_already_set();
}

}  // namespace vek::py
