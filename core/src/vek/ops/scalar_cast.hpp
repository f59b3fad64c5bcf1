// Conversion of a number not yet bound to an element type (a Python scalar
// operand) to the element kind of an operation's row. The element rules are
// the array casts' own (CastKernel), applied to the value in its 64-bit form;
// the result goes back to that form, so the value is exactly the element the
// scalar later becomes.
#pragma once

#include <cstdint>
#include <variant>

#include "vek/element_type.hpp"

namespace vek {

// A scalar's value by family: bool, unsigned, signed, float, complex (the
// variant index is the family's rank). Integers of narrower kinds are held
// zero-extended (unsigned) or sign-extended (signed); floats as the binary64
// value equal to the element; complex as two binary64 parts.
using ScalarValue = std::variant<bool, uint64_t, int64_t, double, Complex<double>>;

// The value converted to `kind` and widened back to the 64-bit form of
// `kind`'s family: a Python int that does not fit wraps, a float that does
// not fit an integer kind saturates (NaN gives 0), f16 rounds through f32.
// A complex value goes only to a complex kind or to bool; any other target
// is a broken invariant of the caller (panic).
ScalarValue cast_scalar_value(const ScalarValue& value, ScalarKind kind);

}  // namespace vek
