// Test hooks of the shape views (what a read hands back when no destination
// is given), added to the private `vek._testing` module. Not part of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_shape_hooks(PyObject* testing_module);

}  // namespace vek::py
