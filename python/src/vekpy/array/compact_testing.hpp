// Test hooks of compact storage (its stored frames and block layout, and how
// reads decode blocks), added to the private `vek._testing` module. Not part
// of the API.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

void add_compact_hooks(PyObject* testing_module);

}  // namespace vek::py
