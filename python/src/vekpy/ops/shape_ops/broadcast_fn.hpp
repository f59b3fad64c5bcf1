// `vek.broadcast`: length-1 dims stretched to a larger shape of the same
// rank, as a lazy view.
#pragma once

#include <cstdint>

#include "vekpy/py/ref.hpp"
#include "vekpy/util/dims.hpp"

namespace vek::py {

// The function after argument extraction; also the body of the Array
// method `broadcast` (with the instance as `array`).
Ref broadcast_impl(PyObject* array, const ItemOrTuple<int64_t>& shape);

}  // namespace vek::py
