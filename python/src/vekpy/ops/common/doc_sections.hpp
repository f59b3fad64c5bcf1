// Docstring sections that many operations share word for word, composed
// into docstrings with doc_concat (py/doc.hpp). A section is a paragraph
// followed by its blank line, except where a name says it is a sentence
// that the composing docstring continues.
#pragma once

#include "vekpy/py/doc.hpp"

namespace vek::py::doc {

// Two-operand element-wise operations.
inline constexpr char PROMOTION_SAFE_SENTENCE[] =
    R"(**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules). The
exception is `f64`, which holds integers exactly only up to `2**53` in magnitude yet
takes `u64` with a signed integer, and a 64-bit integer with a float, where the
operation has it. Beside an array, a Python `int` (not a `bool`) fits every signed,
float and complex type, and from `2**63` up every unsigned one too (one that fits
neither `i64` nor `u64` raises `OverflowError`), and a Python `float` every float and
complex type. The smallest such type that holds the array's dtype is chosen, and the
scalar is converted to it: an `int` wraps in an integer type, and any scalar rounds in
a float type.)";
inline constexpr auto PROMOTION_SAFE = doc_concat(PROMOTION_SAFE_SENTENCE, "\n\n");

inline constexpr char BROADCASTING_NUMPY[] =
    "**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.\n\n";

inline constexpr char ARGS_A_B[] = R"(Args:
    a: First operand.
    b: Second operand.

)";

inline constexpr char RETURNS_LAZY_PROMOTED[] = R"(Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

)";

// One-input element-wise operations.
inline constexpr char ARGS_ARRAY[] = R"(Args:
    array: Input array, NumPy array or scalar.

)";

inline constexpr char RETURNS_LAZY_SAME_SHAPE[] = R"(Returns:
    A lazy [`vek.Array`][vek.Array] with the same shape as `array`. No computation occurs
    until the result is read.

)";

// Shape operations.
inline constexpr char LAZY_VIEW[] = "The result is a lazy view; no computation occurs until the array is read.\n\n";

}  // namespace vek::py::doc
