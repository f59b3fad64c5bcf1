// `vek.insert_dim` and its alias `vek.unsqueeze`: new length-1 dims at
// positions of the output shape, as NumPy's expand_dims counts them.
#pragma once

#include <cstdint>

#include "vekpy/py/ref.hpp"
#include "vekpy/util/dims.hpp"

namespace vek::py {

// The function after argument extraction; also the body of the Array
// methods `insert_dim` and `unsqueeze` (with the instance as `array`).
Ref insert_dim_impl(PyObject* array, const ItemOrTuple<int32_t>& dim);

}  // namespace vek::py
