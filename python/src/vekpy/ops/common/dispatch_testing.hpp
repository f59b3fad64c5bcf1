// Test hooks of promotion, operand casting, broadcasting and dispatch,
// added to the private `vek._testing` module. Not part of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_dispatch_hooks(PyObject* testing_module);

}  // namespace vek::py
