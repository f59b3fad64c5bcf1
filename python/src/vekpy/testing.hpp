// Test hook: `vek._testing`, a private submodule that lets the Python tests
// reach the binding layer's argument parser, converters and error mapping
// before any public function uses them. Not part of the API; not in
// `__all__`.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

Ref make_testing_module();

}  // namespace vek::py
