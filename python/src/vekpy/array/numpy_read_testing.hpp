// Test hooks of the NumPy read path, added to the private `vek._testing`
// module. Not part of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_numpy_read_hooks(PyObject* testing_module);

}  // namespace vek::py
