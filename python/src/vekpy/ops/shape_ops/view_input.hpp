// What every shape operation does around its node: take the `array`
// argument as an Array object, and wrap the new node as a view that shares
// its input's NumPy dtype object.
#pragma once

#include <vector>

#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"

namespace vek::py {

// An Array as given (the caller's own object); anything else converted as
// an operand with unset params and wrapped in a new Array (a Python scalar
// becomes a 0-dim array). Conversion errors pass unchanged.
Ref shape_op_array(PyObject* obj);

// Each item converted as shape_op_array does, in order; the first failure
// is raised (the objects made so far are released).
std::vector<Ref> shape_op_arrays(const std::vector<Ref>& items);

// A new Array over `node` whose cache already holds the NumPy dtype object
// of `input` (an Array), so `view.dtype is input.dtype`. A failure to get
// that object (a poisoned cache) raises and drops the node.
Ref new_view(PyObject* input, ArrayStorageAny node);

}  // namespace vek::py
