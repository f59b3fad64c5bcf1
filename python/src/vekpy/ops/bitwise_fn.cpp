// The bitwise and logical functions `vek.bitwise_and`, `bitwise_or`,
// `bitwise_xor`, `bitwise_not`, the shifts and rotations, the bit counts,
// `reverse_bits`, `swap_bytes` and `logical_and`, `logical_or`,
// `logical_xor`, `logical_not`, with the Array operators & | ^ << >> ~.
// Operands are converted (and, for two, broadcast), a row of the
// operation's dispatch table picked, and one lazy node built over them. The
// logical functions build the bool bitwise nodes over operands cast to bool.
#include <utility>
#include <vector>

#include "vek/ops/bitwise.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// ---- Row constructors ------------------------------------------------------

// Node<A> over the typed operands (a value and an amount of type B for the
// rotations, of A for everything else).
template <template <typename> class Node>
constexpr auto MAKE2 = []<Element A, Element B>(IntoType<A> a, IntoType<B> b) {
  // The node type is instantiated on the first operand's type A only. For the rotations, B stays
  // u32 and is handed over as the amount operand unchanged. For every other two-input table, A and
  // B are the same row type.
  return Node<A>::make(std::move(a), std::move(b));
};
// Builds a one-input node. Its second argument to make is value-initialised with {}, so every
// unary table below shares this one constructor shape.
template <template <typename> class Node>
constexpr auto MAKE1 = []<Element T>(IntoType<T> x) { return Node<T>::make(std::move(x), {}); };

// ---- Tables ----------------------------------------------------------------
// Bool first, so that two bool operands stay bool; then the integers
// narrowest first, unsigned before signed of one width. Under the Safe rule
// that order picks the smallest type holding both operands.

using Rows1 = std::vector<OpFnDescriptor<1>>;
using Rows2 = std::vector<OpFnDescriptor<2>>;

// Nine rows, all with CastKind::Safe, tried in the listed order. Trace u8 & u16: the bool, u8 and
// i8 rows cannot hold u16, so u16 is the first fit. Trace i8 & u16: nothing narrower than i32
// holds both, so the result is i32.
template <auto Ctor>
Rows2 logic_rows() {
  // same_type_rows makes one row per listed type, with both inputs of that type and the same cast
  // kind for each.
  return OpFnDescriptor<2>::same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                                           uint64_t, int64_t>(CastKind::Safe);
}
// The logical operations: every operand cast to bool on its own, then the
// bitwise node over bool.
template <auto Ctor>
Rows2 bool_rows() {
  // One row with CastKind::Any on both sides. Any operand, integer or float, is converted to bool
  // on its own, so mixed dtypes need no common type.
  Rows2 rows;
  // Capacity matches the single row pushed below.
  rows.reserve(1);
  // The row's types are bool and bool, so the node built by Ctor always has a bool output.
  rows.push_back(OpFnDescriptor<2>::new2<bool, bool, Ctor>(CastKind::Any, CastKind::Any));
  return rows;
}
// The shifts: as the bitwise tables without the bool row, so two bool
// operands shift as u8.
template <auto Ctor>
Rows2 shift_rows() {
  // Without a bool row, two bool operands are first accepted by the u8 row, which is why they
  // shift as u8.
  return OpFnDescriptor<2>::same_type_rows<Ctor, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t>(CastKind::Safe);
}
// The rotations: the value picks its own type (signed first at each width,
// so a bool or a Python int value takes i8); the amount is always u32.
template <auto Ctor>
Rows2 rotate_rows() {
  // Every row uses Safe for both inputs. The amount column is u32 in all eight rows, so an amount
  // must convert to u32 without loss. A signed or u64 amount therefore matches no row.
  constexpr CastKind SAFE = CastKind::Safe;
  using R = OpFnDescriptor<2>;
  // Eight rows: four widths, each with a signed and an unsigned value type.
  Rows2 rows;
  rows.reserve(8);
  // i8 sits ahead of u8 at this width, so a value that fits both (a bool, or a Python int) takes
  // i8. A u8 value skips this row and lands on the next one.
  rows.push_back(R::new2<int8_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint8_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int16_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint16_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int32_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint32_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int64_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint64_t, uint32_t, Ctor>(SAFE, SAFE));
  return rows;
}
// One-input integer operations: the operand's own type or nothing (Exact).
template <auto Ctor>
Rows1 integer_rows() {
  // Exact means no conversion at all. The operand must already be one of these eight integer
  // types. bool is absent, so a bool array matches no row.
  return OpFnDescriptor<1>::same_type_rows<Ctor, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t>(CastKind::Exact);
}

// Each LazyOpDescriptor pairs the public name with a lambda that returns the rows. The lambda, not
// a ready vector, is what is stored at compile time, which lets the descriptor be constinit.
constinit const LazyOpDescriptor<2> BITWISE_AND_TABLE("bitwise_and", [] { return logic_rows<MAKE2<And>>(); });
constinit const LazyOpDescriptor<2> BITWISE_OR_TABLE("bitwise_or", [] { return logic_rows<MAKE2<Or>>(); });
constinit const LazyOpDescriptor<2> BITWISE_XOR_TABLE("bitwise_xor", [] { return logic_rows<MAKE2<Xor>>(); });
// The logical tables reuse the And/Or/Xor nodes. Only the row set differs from the bitwise tables:
// one bool row with Any casts.
constinit const LazyOpDescriptor<2> LOGICAL_AND_TABLE("logical_and", [] { return bool_rows<MAKE2<And>>(); });
constinit const LazyOpDescriptor<2> LOGICAL_OR_TABLE("logical_or", [] { return bool_rows<MAKE2<Or>>(); });
constinit const LazyOpDescriptor<2> LOGICAL_XOR_TABLE("logical_xor", [] { return bool_rows<MAKE2<Xor>>(); });
// The shifts take Safe rows without bool. The node is the shift node over the promoted type.
constinit const LazyOpDescriptor<2> LEFT_SHIFT_TABLE("bitwise_left_shift",
                                                     [] { return shift_rows<MAKE2<BitwiseShiftLeft>>(); });
constinit const LazyOpDescriptor<2> RIGHT_SHIFT_TABLE("bitwise_right_shift",
                                                      [] { return shift_rows<MAKE2<BitwiseShiftRight>>(); });
// The rotations use rows whose amount column is always u32, unlike the shifts, where both operands
// share a type.
constinit const LazyOpDescriptor<2> ROTATE_LEFT_TABLE("bitwise_rotate_left",
                                                      [] { return rotate_rows<MAKE2<BitwiseRotateLeft>>(); });
constinit const LazyOpDescriptor<2> ROTATE_RIGHT_TABLE("bitwise_rotate_right",
                                                       [] { return rotate_rows<MAKE2<BitwiseRotateRight>>(); });
// Exact rows: a float, complex or struct operand is never converted.
constinit const LazyOpDescriptor<1> BITWISE_NOT_TABLE("bitwise_not", [] {
  // Unlike integer_rows, this list starts with bool, so ~ on a bool array stays bool. The cast
  // kind is still Exact.
  return OpFnDescriptor<1>::same_type_rows<MAKE1<Not>, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                                           uint64_t, int64_t>(CastKind::Exact);
});
// One bool row with CastKind::Any. Any input dtype is cast to bool, then the bool Not node is
// applied.
constinit const LazyOpDescriptor<1> LOGICAL_NOT_TABLE("logical_not", [] {
  // Built inline rather than through a helper, since no other table has this shape.
  Rows1 rows;
  rows.reserve(1);
  rows.push_back(OpFnDescriptor<1>::new1<bool, MAKE1<Not>>(CastKind::Any));
  return rows;
});
// All six counting and reordering tables share integer_rows. Only the node type differs.
constinit const LazyOpDescriptor<1> COUNT_ONES_TABLE("count_ones", [] { return integer_rows<MAKE1<CountOnes>>(); });
constinit const LazyOpDescriptor<1> COUNT_ZEROS_TABLE("count_zeros",
                                                      [] { return integer_rows<MAKE1<CountZeros>>(); });
constinit const LazyOpDescriptor<1> LEADING_ZEROS_TABLE("leading_zeros",
                                                        [] { return integer_rows<MAKE1<LeadingZeros>>(); });
constinit const LazyOpDescriptor<1> TRAILING_ZEROS_TABLE("trailing_zeros",
                                                         [] { return integer_rows<MAKE1<TrailingZeros>>(); });
constinit const LazyOpDescriptor<1> REVERSE_BITS_TABLE("reverse_bits",
                                                       [] { return integer_rows<MAKE1<ReverseBits>>(); });
constinit const LazyOpDescriptor<1> SWAP_BYTES_TABLE("swap_bytes", [] { return integer_rows<MAKE1<SwapBytes>>(); });

// ---- Docstring sections shared within the family ----------------------------

constexpr char BITWISE_DTYPES[] = R"(Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `bool`.

)";
// Same list as BITWISE_DTYPES minus bool. It is used by the shifts and by every operation whose
// rows come from integer_rows or shift_rows.
constexpr char INTEGER_DTYPES[] = R"(Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`.

)";
// The float entries reflect the Any cast in bool_rows. Any dtype converts to bool.
constexpr char LOGICAL_DTYPES[] =
    R"(Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`.

)";
// Ends without a blank line. Each user appends its own continuation: an example sentence or
// "\n\n".
constexpr char BITWISE_PROMOTION_SENTENCE[] =
    R"(**Type promotion**: operands of different integer or `bool` dtypes are both cast to the
smallest integer type that can represent both.)";
// Describes how a Python int operand meets the Safe rows. A value below 2**63 acts as a signed
// integer. Trace u8 & 3: i16 is the first signed row that holds u8. With u64 no signed row holds
// both, so dispatch fails.
constexpr char PYTHON_INT_OPERAND[] =
    R"(A Python `int` below `2**63` is a signed integer of unknown width: with a signed operand
it takes that operand's type, with an unsigned one the next wider signed type (`u8` and
an `int` give `i16`), and with `u64` there is no common type. From `2**63` up it counts
as unsigned and keeps an integer operand's type. Float and complex operands are not
supported.

)";
// Ends with a blank line so the next section starts a new paragraph. It is shared by the three
// two-input logical docs.
constexpr char LOGICAL_CAST[] =
    R"(Each element is first cast to `bool` (zero gives `False`, any non-zero value `True`;
`bool` stays itself), then the operation is applied.

)";
// Args section used by every one-input function. The parameter is named array, matching the
// signature line in each doc.
constexpr char ARG_ARRAY[] = R"(Args:
    array: Input array.

)";
// Returns section for operations whose output dtype equals the input's: bitwise_not, reverse_bits,
// swap_bytes.
constexpr char RETURNS_LAZY_SAME[] = R"(Returns:
    A lazy [`vek.Array`][vek.Array] view with the same dtype and shape as `array`,
    computed only when read.

)";
// Returns section for the two-input logical functions. Their output is always bool, whatever the
// operands.
constexpr char RETURNS_LAZY_BOOL_BROADCAST[] = R"(Returns:
    A lazy [`vek.Array`][vek.Array] view of dtype `bool` with the broadcast shape,
    computed only when read.

)";
// Returns section for the four counting functions. It states u32 output for any integer input.
constexpr char RETURNS_LAZY_COUNTS[] = R"(Returns:
    A lazy [`vek.Array`][vek.Array] view with the same shape as `array` and the unsigned
    integer dtype `u32`, computed only when read.

)";

// ---- and, or, xor ----------------------------------------------------------

constexpr auto BITWISE_AND_DOC = doc_concat(R"(bitwise_and(a, b)
--

Element-wise bitwise AND of two arrays.

)",
    BITWISE_DTYPES, R"(The output dtype is the promoted input type. Each pair of corresponding bits is
combined with AND; for `bool` this is the logical AND. Signed integers take part as
their two's-complement bit patterns.

Available via the `&` operator on arrays.

)",
    BITWISE_PROMOTION_SENTENCE, R"( For example `u8 & u16` gives `u16` and
`i8 & u16` gives `i32`.

)",
    PYTHON_INT_OPERAND, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, doc::RETURNS_LAZY_PROMOTED, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b1100, 0b1010, 0b1111], dtype=np.uint8))
    b = vek.compact(np.array([0b1010, 0b0101, 0b0000], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_and(a, b).numpy(), [0b1000, 0b0000, 0b0000])
    assert np.array_equal((a & b).numpy(), [0b1000, 0b0000, 0b0000])
    ```)");

// Same layout as BITWISE_AND_DOC. Because no example sentence follows BITWISE_PROMOTION_SENTENCE
// here, an explicit "\n\n" closes that paragraph. The first line plus "--" and a blank line is the
// CPython signature header that inspect reads.
constexpr auto BITWISE_OR_DOC = doc_concat(R"(bitwise_or(a, b)
--

Element-wise bitwise OR of two arrays.

)",
    BITWISE_DTYPES, R"(The output dtype is the promoted input type. Each pair of corresponding bits is
combined with OR; for `bool` this is the logical OR. Signed integers take part as their
two's-complement bit patterns.

Available via the `|` operator on arrays.

)",
    BITWISE_PROMOTION_SENTENCE, "\n\n", PYTHON_INT_OPERAND, doc::BROADCASTING_NUMPY, doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b1100, 0b1010, 0b0000], dtype=np.uint8))
    b = vek.compact(np.array([0b1010, 0b0101, 0b1111], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_or(a, b).numpy(), [0b1110, 0b1111, 0b1111])
    ```)");

// Follows the BITWISE_OR_DOC layout, with the same "\n\n" after the promotion sentence.
constexpr auto BITWISE_XOR_DOC = doc_concat(R"(bitwise_xor(a, b)
--

Element-wise bitwise XOR of two arrays.

)",
    BITWISE_DTYPES, R"(The output dtype is the promoted input type. Each pair of corresponding bits is
combined with exclusive OR; for `bool` this is the logical exclusive OR. Signed
integers take part as their two's-complement bit patterns.

Available via the `^` operator on arrays.

)",
    BITWISE_PROMOTION_SENTENCE, "\n\n", PYTHON_INT_OPERAND, doc::BROADCASTING_NUMPY, doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b1100, 0b1010, 0b1111], dtype=np.uint8))
    b = vek.compact(np.array([0b1010, 0b1010, 0b1111], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_xor(a, b).numpy(), [0b0110, 0b0000, 0b0000])
    ```)");

// ---- logical and, or, xor ----------------------------------------------------

constexpr auto LOGICAL_AND_DOC = doc_concat(R"(logical_and(a, b)
--

Element-wise logical AND of two arrays.

)",
    LOGICAL_DTYPES, R"(The output dtype is always `bool`. )", LOGICAL_CAST,
    R"(Mixed dtypes are allowed: each operand is cast to `bool` on its own.

)",
    doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL_BROADCAST, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0, 1, 0, 5], dtype=np.int32))
    b = vek.compact(np.array([1, 1, 0, 0], dtype=np.int32))
    assert np.array_equal(vek.logical_and(a, b).numpy(), [False, True, False, False])

    x = vek.compact(np.array([0.0, 1.5], dtype=np.float32))
    y = vek.compact(np.array([1, 0], dtype=np.int32))
    assert np.array_equal(vek.logical_and(x, y).numpy(), [False, False])
    ```)");

// Built from the same pieces as LOGICAL_AND_DOC, minus the mixed-dtype and broadcasting
// paragraphs.
constexpr auto LOGICAL_OR_DOC = doc_concat(R"(logical_or(a, b)
--

Element-wise logical OR of two arrays.

)",
    LOGICAL_DTYPES, R"(The output dtype is always `bool`. )", LOGICAL_CAST, doc::ARGS_A_B,
    RETURNS_LAZY_BOOL_BROADCAST, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0, 1, 0, 5], dtype=np.int32))
    b = vek.compact(np.array([0, 0, 0, 0], dtype=np.int32))
    assert np.array_equal(vek.logical_or(a, b).numpy(), [False, True, False, True])
    ```)");

// Same pieces as LOGICAL_OR_DOC. The example's last pair (5 xor 0) shows a non-zero integer
// counting as True.
constexpr auto LOGICAL_XOR_DOC = doc_concat(R"(logical_xor(a, b)
--

Element-wise logical XOR of two arrays.

)",
    LOGICAL_DTYPES, R"(The output dtype is always `bool`. )", LOGICAL_CAST, doc::ARGS_A_B,
    RETURNS_LAZY_BOOL_BROADCAST, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0, 1, 0, 5], dtype=np.int32))
    b = vek.compact(np.array([0, 1, 1, 0], dtype=np.int32))
    assert np.array_equal(vek.logical_xor(a, b).numpy(), [False, False, True, True])
    ```)");

// ---- shifts and rotations ----------------------------------------------------

constexpr char SHIFT_RULES[] =
    R"(The output dtype is the promoted input type. Each element of `a` is shifted by the
corresponding element of `b`. A left shift fills the vacated bits with zeros; a right
shift is logical for unsigned types (zeros shifted in) and arithmetic for signed types
(copies of the sign bit shifted in). The amount is taken modulo the bit width of the
promoted type, so an amount of at least the width (or a negative one) is masked and does
not produce zero: shifting a `u8` by a `u8` amount of 9 shifts it by 1.

)";
// Spells out the Safe rows of shift_rows for shifts. Trace u8_array << 9: the int picks i16, whose
// 16-bit width masks 9 to 9. With a u8 amount of 9, the width 8 masks it to 1.
constexpr char SHIFT_PROMOTION[] =
    R"(**Type promotion**: operands of different integer dtypes are both cast to one type under
the "Safe casting rules": `u8` with `i8` gives `i16`, and two `bool` operands give `u8`.
A Python `int` below `2**63` counts as a signed integer of any width: a signed operand
keeps its type and an unsigned one goes to the next wider signed type, whose width then
masks the amount (`u8_array << 9` is `i16` and shifts by 9), while a `u64` operand has
no common type with it and is refused; pass a NumPy amount such as `np.uint64(1)`
instead. From `2**63` up an `int` counts as unsigned and keeps an integer operand's
type. Float operands are refused.

)";

// Shared SHIFT_RULES and SHIFT_PROMOTION keep the left and right shift docs in step. Only the
// header, the operator line and the example differ.
constexpr auto LEFT_SHIFT_DOC = doc_concat(R"(bitwise_left_shift(a, b)
--

Element-wise left shift (`a << b`).

)",
    INTEGER_DTYPES, SHIFT_RULES, "Available via the `<<` operator on arrays.\n\n", SHIFT_PROMOTION,
    doc::BROADCASTING_NUMPY, doc::ARGS_A_B, doc::RETURNS_LAZY_PROMOTED, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b00000001, 0b00000010, 0b00000100], dtype=np.uint8))
    b = vek.compact(np.array([1, 2, 3], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_left_shift(a, b).numpy(), [0b00000010, 0b00001000, 0b00100000])
    ```)");

// Right-shift counterpart of LEFT_SHIFT_DOC. The example uses u8, so the shift shown is the
// logical one.
constexpr auto RIGHT_SHIFT_DOC = doc_concat(R"(bitwise_right_shift(a, b)
--

Element-wise right shift (`a >> b`).

)",
    INTEGER_DTYPES, SHIFT_RULES, "Available via the `>>` operator on arrays.\n\n", SHIFT_PROMOTION,
    doc::BROADCASTING_NUMPY, doc::ARGS_A_B, doc::RETURNS_LAZY_PROMOTED, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b10000000, 0b00100000, 0b00001000], dtype=np.uint8))
    b = vek.compact(np.array([1, 2, 3], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_right_shift(a, b).numpy(), [0b01000000, 0b00001000, 0b00000001])
    ```)");

// Mirrors rotate_rows. A bool value reaches the i8 row first, and the amount column is u32 under
// Safe, which refuses signed ints. That is why a bare Python int below 2**63 fails as an amount.
constexpr char ROTATE_RULES[] =
    R"(Supported value dtypes (`a`): `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`; a
`bool` array is rotated as `i8`. The rotation amount (`b`) must be castable to `u32`
without loss: a `bool`, `u8`, `u16` or `u32` array or NumPy scalar. Signed, `u64` and
float amounts are refused, and so is a Python `int` below `2**63`, which counts as
signed: write `np.uint32(3)`, not `3`.

The output dtype equals `a`'s dtype (`i8` for `bool`). Each element of `a` is rotated by
the corresponding value in `b`, widened to `u32`. Unlike a shift, the bits shifted out
at one end wrap around to the other, so no bits are lost. The amount is taken modulo
the bit width of the type.

)";
// Holds its own Returns section. The rotate docs add no RETURNS_* constant, because their dtype
// comes from a alone rather than from promotion.
constexpr char ROTATE_ARGS[] = R"(Args:
    a: Value to rotate.
    b: Rotation amount. Must be castable to `u32`.

Returns:
    A lazy [`vek.Array`][vek.Array] view with `a`'s dtype and the broadcast shape,
    computed only when read.

)";

// Example trace: 0b10000001 rotated left by 1 moves the top bit to bit 0, giving 0b00000011.
constexpr auto ROTATE_LEFT_DOC = doc_concat(R"(bitwise_rotate_left(a, b)
--

Element-wise bitwise left rotation.

)",
    ROTATE_RULES, R"(Bits leaving the most-significant position enter at the least-significant one.

)",
    doc::BROADCASTING_NUMPY, ROTATE_ARGS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b10000001, 0b00000001, 0b11110000], dtype=np.uint8))
    n = vek.compact(np.array([1, 3, 4], dtype=np.uint32))
    assert np.array_equal(vek.bitwise_rotate_left(a, n).numpy(), [0b00000011, 0b00001000, 0b00001111])
    ```)");

// Example trace: 0b10000001 rotated right by 1 moves bit 0 to the top, giving 0b11000000.
constexpr auto ROTATE_RIGHT_DOC = doc_concat(R"(bitwise_rotate_right(a, b)
--

Element-wise bitwise right rotation.

)",
    ROTATE_RULES, R"(Bits leaving the least-significant position enter at the most-significant one.

)",
    doc::BROADCASTING_NUMPY, ROTATE_ARGS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b10000001, 0b00001000, 0b00001111], dtype=np.uint8))
    n = vek.compact(np.array([1, 3, 4], dtype=np.uint32))
    assert np.array_equal(vek.bitwise_rotate_right(a, n).numpy(), [0b11000000, 0b00000001, 0b11110000])
    ```)");

// ---- not ---------------------------------------------------------------------

constexpr auto BITWISE_NOT_DOC = doc_concat(R"(bitwise_not(array)
--

Element-wise bitwise NOT (one's complement).

)",
    BITWISE_DTYPES, R"(The output dtype and shape equal the input's. Every bit is flipped: for `bool` this is
the logical NOT, and for signed integers the result is `-(x + 1)` (NOT of `0` in `i32`
is `-1`).

Available via the `~` operator on arrays.

)",
    ARG_ARRAY, RETURNS_LAZY_SAME, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b00001111, 0b11110000, 0], dtype=np.uint8))
    assert np.array_equal(vek.bitwise_not(a).numpy(), [0b11110000, 0b00001111, 0xFF])
    assert np.array_equal((~a).numpy(), [0b11110000, 0b00001111, 0xFF])
    ```)");

// Lists float dtypes because LOGICAL_NOT_TABLE casts with Any. Example: -3 casts to True and
// negates to False.
constexpr auto LOGICAL_NOT_DOC = doc_concat(R"(logical_not(array)
--

Element-wise logical NOT.

)",
    LOGICAL_DTYPES, R"(Each element is first cast to `bool` (zero gives `False`, any non-zero value `True`),
then negated. The output dtype is always `bool`, with the input's shape.

)",
    ARG_ARRAY, R"(Returns:
    A lazy [`vek.Array`][vek.Array] view of dtype `bool` with the same shape as `array`,
    computed only when read.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0, 1, -3, 0], dtype=np.int32))
    assert np.array_equal(vek.logical_not(a).numpy(), [True, False, False, True])
    ```)");

// ---- bit counts ----------------------------------------------------------------

constexpr char COUNT_OUTPUT[] = R"(The output dtype is `u32` whatever the input's; the output shape equals the input
shape.

)";

// Example trace: 0b11001100 has four set bits, giving 4. A u8 all-ones gives 8.
constexpr auto COUNT_ONES_DOC = doc_concat(R"(count_ones(array)
--

Counts the number of set bits (`1`s) in each element (population count).

)",
    INTEGER_DTYPES, COUNT_OUTPUT, R"(This is the Hamming weight of each element. Signed integers are counted over their full
bit representation, sign bit included (`-1` in `i8` has 8 set bits).

)",
    ARG_ARRAY, RETURNS_LAZY_COUNTS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b00001111, 0b11001100, 0b11111111], dtype=np.uint8))
    assert np.array_equal(vek.count_ones(a).numpy(), [4, 4, 8])
    ```)");

// Example trace: a u8 zero has all 8 bits unset, giving 8.
constexpr auto COUNT_ZEROS_DOC = doc_concat(R"(count_zeros(array)
--

Counts the number of unset bits (`0`s) in each element.

)",
    INTEGER_DTYPES, COUNT_OUTPUT, R"(This equals the bit width minus [`vek.count_ones()`][vek.count_ones], over the same full
bit representation (sign bit included for signed integers).

)",
    ARG_ARRAY, RETURNS_LAZY_COUNTS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b11110000, 0b00001111, 0b11111111], dtype=np.uint8))
    assert np.array_equal(vek.count_zeros(a).numpy(), [4, 4, 0])
    assert vek.count_zeros(vek.compact(np.array([0], dtype=np.uint8))).numpy()[0] == 8
    ```)");

// Example trace: 0x00010000 has bit 16 set, so 31 - 16 = 15 leading zeros in a u32.
constexpr auto LEADING_ZEROS_DOC = doc_concat(R"(leading_zeros(array)
--

Counts the number of leading zero bits in each element.

)",
    INTEGER_DTYPES, COUNT_OUTPUT, R"(The zeros are counted from the most-significant bit down to the first set bit. A zero
gives the bit width of its type (32 for a `u32` zero).

)",
    ARG_ARRAY, RETURNS_LAZY_COUNTS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0x00010000, 0x80000000, 0x00000001], dtype=np.uint32))
    assert np.array_equal(vek.leading_zeros(a).numpy(), [15, 0, 31])
    assert vek.leading_zeros(vek.compact(np.array([0], dtype=np.uint32))).numpy()[0] == 32
    ```)");

// Example trace: 0x80000000 has only bit 31 set, giving 31 trailing zeros.
constexpr auto TRAILING_ZEROS_DOC = doc_concat(R"(trailing_zeros(array)
--

Counts the number of trailing zero bits in each element.

)",
    INTEGER_DTYPES, COUNT_OUTPUT, R"(The zeros are counted from the least-significant bit up to the first set bit. A zero
gives the bit width of its type (32 for a `u32` zero).

)",
    ARG_ARRAY, RETURNS_LAZY_COUNTS, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0x00010000, 0x80000000, 0x00000001], dtype=np.uint32))
    assert np.array_equal(vek.trailing_zeros(a).numpy(), [16, 31, 0])
    assert vek.trailing_zeros(vek.compact(np.array([0], dtype=np.uint32))).numpy()[0] == 32
    ```)");

// ---- reverse_bits, swap_bytes ----------------------------------------------------

constexpr auto REVERSE_BITS_DOC = doc_concat(R"(reverse_bits(array)
--

Reverses the bit order of each element.

)",
    INTEGER_DTYPES, R"(The output dtype and shape equal the input's. The most-significant bit becomes the
least-significant and vice versa; signed integers are reversed as their two's-complement
bit patterns.

)",
    ARG_ARRAY, RETURNS_LAZY_SAME, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0b00000001, 0b10000000, 0b10101010], dtype=np.uint8))
    assert np.array_equal(vek.reverse_bits(a).numpy(), [0b10000000, 0b00000001, 0b01010101])
    ```)");

// Example trace: the four bytes 12 34 56 78 reverse to 78 56 34 12.
constexpr auto SWAP_BYTES_DOC = doc_concat(R"(swap_bytes(array)
--

Reverses the byte order of each element.

)",
    INTEGER_DTYPES, R"(The output dtype and shape equal the input's. Swapping the bytes of each element
converts between big-endian and little-endian representation; swapping a single byte
(`i8`, `u8`) changes nothing.

)",
    ARG_ARRAY, RETURNS_LAZY_SAME, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([0x12345678], dtype=np.uint32))
    assert vek.swap_bytes(a).numpy()[0] == 0x78563412
    ```)");

// ---- Function bodies -------------------------------------------------------------

Ref bitwise_and_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(BITWISE_AND_TABLE, a, b)); }
// Each two-input body converts and broadcasts the operands through dispatch_binary with its table.
// new_array then wraps the resulting lazy node as a Python Array. These are also the targets of
// the operator methods and slots below.
Ref bitwise_or_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(BITWISE_OR_TABLE, a, b)); }
Ref bitwise_xor_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(BITWISE_XOR_TABLE, a, b)); }
Ref logical_and_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(LOGICAL_AND_TABLE, a, b)); }
Ref logical_or_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(LOGICAL_OR_TABLE, a, b)); }
Ref logical_xor_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(LOGICAL_XOR_TABLE, a, b)); }
Ref left_shift_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(LEFT_SHIFT_TABLE, a, b)); }
Ref right_shift_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(RIGHT_SHIFT_TABLE, a, b)); }
Ref rotate_left_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(ROTATE_LEFT_TABLE, a, b)); }
Ref rotate_right_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(ROTATE_RIGHT_TABLE, a, b)); }

// The one-input bodies call dispatch_unary, so there is no broadcasting step. They are otherwise
// shaped like the two-input ones.
Ref bitwise_not_impl(PyObject* x) { return new_array(dispatch_unary(BITWISE_NOT_TABLE, x)); }
Ref logical_not_impl(PyObject* x) { return new_array(dispatch_unary(LOGICAL_NOT_TABLE, x)); }
Ref count_ones_impl(PyObject* x) { return new_array(dispatch_unary(COUNT_ONES_TABLE, x)); }
Ref count_zeros_impl(PyObject* x) { return new_array(dispatch_unary(COUNT_ZEROS_TABLE, x)); }
Ref leading_zeros_impl(PyObject* x) { return new_array(dispatch_unary(LEADING_ZEROS_TABLE, x)); }
Ref trailing_zeros_impl(PyObject* x) { return new_array(dispatch_unary(TRAILING_ZEROS_TABLE, x)); }
Ref reverse_bits_impl(PyObject* x) { return new_array(dispatch_unary(REVERSE_BITS_TABLE, x)); }
Ref swap_bytes_impl(PyObject* x) { return new_array(dispatch_unary(SWAP_BYTES_TABLE, x)); }

// Adapts an impl to the Args form used by function_def. Both positional arguments are taken as
// plain objects (kind::Any), so all type checks happen in dispatch.
template <Ref (*Impl)(PyObject*, PyObject*)>
Ref binary_fn(const Args& a) {
  return Impl(a[0].get<kind::Any>(), a[1].get<kind::Any>());
}
// One-argument counterpart of binary_fn. It passes the single positional argument through
// untouched.
template <Ref (*Impl)(PyObject*)>
Ref unary_fn(const Args& a) {
  return Impl(a[0].get<kind::Any>());
}

// ---- Operators --------------------------------------------------------------------

// A method and its reflected twin share one text.
constexpr char AND_TEXT[] = "Element-wise bitwise AND of two arrays.";
// Each text is shared by a forward method and its reflected twin below. Only the signature header
// differs.
constexpr char OR_TEXT[] = "Element-wise bitwise OR of two arrays.";
constexpr char XOR_TEXT[] = "Element-wise bitwise XOR of two arrays.";
constexpr char LSHIFT_TEXT[] = "Element-wise left shift (`a << b`).";
constexpr char RSHIFT_TEXT[] = "Element-wise right shift (`a >> b`).";
// forward_doc combines the method signature with a one-line text and the name of the module
// function it forwards to.
constexpr auto OP_AND_DOC = forward_doc("__and__($self, other, /)", AND_TEXT, "bitwise_and");
constexpr auto OP_RAND_DOC = forward_doc("__rand__($self, other, /)", AND_TEXT, "bitwise_and");
constexpr auto OP_OR_DOC = forward_doc("__or__($self, other, /)", OR_TEXT, "bitwise_or");
constexpr auto OP_ROR_DOC = forward_doc("__ror__($self, other, /)", OR_TEXT, "bitwise_or");
constexpr auto OP_XOR_DOC = forward_doc("__xor__($self, other, /)", XOR_TEXT, "bitwise_xor");
constexpr auto OP_RXOR_DOC = forward_doc("__rxor__($self, other, /)", XOR_TEXT, "bitwise_xor");
constexpr auto OP_LSHIFT_DOC = forward_doc("__lshift__($self, other, /)", LSHIFT_TEXT, "bitwise_left_shift");
constexpr auto OP_RLSHIFT_DOC = forward_doc("__rlshift__($self, other, /)", LSHIFT_TEXT, "bitwise_left_shift");
constexpr auto OP_RSHIFT_DOC = forward_doc("__rshift__($self, other, /)", RSHIFT_TEXT, "bitwise_right_shift");
constexpr auto OP_RRSHIFT_DOC = forward_doc("__rrshift__($self, other, /)", RSHIFT_TEXT, "bitwise_right_shift");
constexpr auto OP_INVERT_DOC =
    forward_doc("__invert__($self, /)", "Element-wise bitwise NOT (one's complement).", "bitwise_not");

// The module-level functions. Each pairs its docstring, which carries the signature line, with the
// adapter for its impl.
const PyMethodDef FUNCTIONS[] = {
    function_def<BITWISE_AND_DOC, binary_fn<bitwise_and_impl>>(),
    function_def<LEFT_SHIFT_DOC, binary_fn<left_shift_impl>>(),
    function_def<BITWISE_NOT_DOC, unary_fn<bitwise_not_impl>>(),
    function_def<BITWISE_OR_DOC, binary_fn<bitwise_or_impl>>(),
    function_def<RIGHT_SHIFT_DOC, binary_fn<right_shift_impl>>(),
    function_def<ROTATE_LEFT_DOC, binary_fn<rotate_left_impl>>(),
    function_def<ROTATE_RIGHT_DOC, binary_fn<rotate_right_impl>>(),
    function_def<BITWISE_XOR_DOC, binary_fn<bitwise_xor_impl>>(),
    function_def<COUNT_ONES_DOC, unary_fn<count_ones_impl>>(),
    function_def<COUNT_ZEROS_DOC, unary_fn<count_zeros_impl>>(),
    function_def<LEADING_ZEROS_DOC, unary_fn<leading_zeros_impl>>(),
    function_def<LOGICAL_AND_DOC, binary_fn<logical_and_impl>>(),
    function_def<LOGICAL_NOT_DOC, unary_fn<logical_not_impl>>(),
    function_def<LOGICAL_OR_DOC, binary_fn<logical_or_impl>>(),
    function_def<LOGICAL_XOR_DOC, binary_fn<logical_xor_impl>>(),
    function_def<REVERSE_BITS_DOC, unary_fn<reverse_bits_impl>>(),
    function_def<SWAP_BYTES_DOC, unary_fn<swap_bytes_impl>>(),
    function_def<TRAILING_ZEROS_DOC, unary_fn<trailing_zeros_impl>>(),
};
// Named dunder methods on Array. The reflected entries serve Python's right-operand calls such as
// `1 << arr`. For the shifts the operand order changes the result, so forward and reflected
// entries are not interchangeable.
const PyMethodDef METHODS[] = {
    operator_method<OP_LSHIFT_DOC, forward_binary<left_shift_impl>>(),
    operator_method<OP_RLSHIFT_DOC, reflected_binary<left_shift_impl>>(),
    operator_method<OP_RSHIFT_DOC, forward_binary<right_shift_impl>>(),
    operator_method<OP_RRSHIFT_DOC, reflected_binary<right_shift_impl>>(),
    operator_method<OP_AND_DOC, forward_binary<bitwise_and_impl>>(),
    operator_method<OP_RAND_DOC, reflected_binary<bitwise_and_impl>>(),
    operator_method<OP_OR_DOC, forward_binary<bitwise_or_impl>>(),
    operator_method<OP_ROR_DOC, reflected_binary<bitwise_or_impl>>(),
    operator_method<OP_XOR_DOC, forward_binary<bitwise_xor_impl>>(),
    operator_method<OP_RXOR_DOC, reflected_binary<bitwise_xor_impl>>(),
    protocol_method<OP_INVERT_DOC, forward_unary<bitwise_not_impl>>(),
};
// Number-protocol slots, so the operators & | ^ << >> ~ on an Array call the same impls as the
// module functions. Only ~ is unary.
const PyType_Slot SLOTS[] = {
    {Py_nb_lshift, slot_fn(&binary_slot<left_shift_impl>)},
    {Py_nb_rshift, slot_fn(&binary_slot<right_shift_impl>)},
    {Py_nb_and, slot_fn(&binary_slot<bitwise_and_impl>)},
    {Py_nb_or, slot_fn(&binary_slot<bitwise_or_impl>)},
    {Py_nb_xor, slot_fn(&binary_slot<bitwise_xor_impl>)},
    {Py_nb_invert, slot_fn(&unary_slot<bitwise_not_impl>)},
};

}  // namespace

// Groups this file's functions, methods and slots for registration. This family adds no
// properties.
const Family BITWISE_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .properties = {}, .slots = SLOTS};

}  // namespace vek::py
