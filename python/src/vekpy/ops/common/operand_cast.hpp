// Converting an operand to the element kind a dispatch row chose for it.
// Arrays and storage get a lazy cast node (or stay as they are when their
// dtype already is the kind's plain dtype); scalars have their value
// rewritten at once and take the kind's rank and precision, so that
// `into_array` afterwards builds a Scalar leaf of exactly that kind. The
// conversion is the same whatever rule admitted the row: a Python int that
// does not fit wraps, a float out of an integer kind's range saturates.
#pragma once

#include "vek/element_type.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vek/storage/any.hpp"

namespace vek::py {

// Consumes the operand. An Array whose dtype already is the kind's plain
// dtype comes back as the same Array operand; any other array or storage
// becomes a storage operand over cast_array_operand. Raises what that
// raises, and TypeError "Unsupported cast from {} to {}" for a complex
// scalar to a kind that is neither complex nor bool.
Operand cast_operand(Operand operand, ScalarKind kind);

// A scalar's value for `kind`, in its 64-bit form: integer kinds wrap
// (low bits, sign- or zero-extended by the kind's signedness), floats to
// integer kinds truncate toward zero and saturate (NaN gives 0), f32 and
// f16 round to nearest even (f16 through f32, also for integers), bool is
// value != 0 (either part for complex; NaN counts as true). The tag becomes
// the kind's family. A complex value to a non-complex, non-bool kind is a
// broken invariant (panic); cast_operand refuses that case before.
Scalar cast_scalar_value(const Scalar& value, ScalarKind kind);

// The lazy conversion of storage to the plain dtype of `kind` (cast_impl):
// the same handle when the dtype already is that, else a cast node. A pair
// outside the cast matrix raises TypeError "Unsupported cast from {} to {}".
ArrayStorageAny cast_array_operand(ArrayStorageAny storage, ScalarKind kind);

}  // namespace vek::py
