// Test hooks of the NumPy dtype conversion and of plain storage, added to
// the private `vek._testing` module. Not part of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_dtype_and_plain_hooks(PyObject* testing_module);

}  // namespace vek::py
