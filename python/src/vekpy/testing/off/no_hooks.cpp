// A build without the test hooks links this in place of the hooks' files:
// the module gets no `_testing`. Choosing between the two at link time,
// rather than with a define in module.cpp, lets a build directory switch
// between a test build and a plain one without compiling anything again.
#include "vekpy/testing/hooks.hpp"

namespace vek::py {

void add_testing_module(PyObject*) {}

}  // namespace vek::py
