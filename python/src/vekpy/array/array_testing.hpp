// Test hooks of the Array cache, operands and the storage text, added to the
// private `vek._testing` module. Not part of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_array_hooks(PyObject* testing_module);

}  // namespace vek::py
