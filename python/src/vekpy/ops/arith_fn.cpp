// The arithmetic functions `vek.add`, `subtract`, `multiply`, `divide`,
// `floor_divide` and `power` with their Array methods and operators:
// operands converted and broadcast, a row of the operation's dispatch table
// picked, and a lazy Add, Sub, Mul, Div, Pow (or, for power's exponents 2
// and 0.5, Square or Sqrt) node built over them.
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vek/ops/arith.hpp"
#include "vekpy/ops/common/broadcast.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// ---- Row constructors ------------------------------------------------------

constexpr auto MAKE_ADD = []<Element T>(IntoType<T> a, IntoType<T> b) { return Add<T>::make(std::move(a), std::move(b)); };
// Argument order is operand order, so for Sub and Div the first argument is the left-hand side;
// each constructor receives both operands already cast to the row's element type and moves them
// into the node.
constexpr auto MAKE_SUB = []<Element T>(IntoType<T> a, IntoType<T> b) { return Sub<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_MUL = []<Element T>(IntoType<T> a, IntoType<T> b) { return Mul<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_DIV = []<Element T>(IntoType<T> a, IntoType<T> b) { return Div<T>::make(std::move(a), std::move(b)); };
// Power's constructor alone takes two element types, so a row can pair, for example, an i32 base
// with a u32 exponent and the node keeps both.
constexpr auto MAKE_POW = []<Element B, Element E>(IntoType<B> base, IntoType<E> exponent) {
  return Pow<B, E>::make(std::move(base), std::move(exponent));
};
// The exponent was cast only to satisfy the row's key; it is dropped here.
constexpr auto MAKE_SQUARE = []<Element B, Element E>(IntoType<B> base, IntoType<E>) {
  return Square<B>::make(std::move(base), SquareKernel{});
};
// Sqrt likewise ignores the exponent; its table is reached only when the scalar exponent was
// exactly 0.5.
constexpr auto MAKE_SQRT = []<Element B, Element E>(IntoType<B> base, IntoType<E>) {
  return Sqrt<B>::make(std::move(base), SqrtKernel{});
};

// ---- Tables ----------------------------------------------------------------
// Every row admits its operands under the Safe rule, so the row order is the
// promotion policy: the first row that holds both operands wins. Integers
// come narrowest first, unsigned before signed of one width; then f16, f32,
// f64, complex64 and complex128.

using Rows2 = std::vector<OpFnDescriptor<2>>;

// Shared by add, subtract and multiply: the thirteen element types are passed in promotion order.
// Worked through: u8 + i32 skips the u8 to u32 rows, since i32 fits none of them, and stops at
// i32; i32 + f32 skips f16 and f32, because i32 does not fit f32 safely, and lands on f64.
template <auto Ctor>
Rows2 all_type_rows() {
  return OpFnDescriptor<2>::same_type_rows<Ctor, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
}

// The rows come from a lambda rather than a constant, since a std::vector global cannot be
// constant-initialised; constinit makes the descriptor itself constant-initialised, so it is ready
// before any dynamic initialisation runs.
constinit const LazyOpDescriptor<2> ADD_TABLE("add", [] { return all_type_rows<MAKE_ADD>(); });
constinit const LazyOpDescriptor<2> SUBTRACT_TABLE("subtract", [] { return all_type_rows<MAKE_SUB>(); });
constinit const LazyOpDescriptor<2> MULTIPLY_TABLE("multiply", [] { return all_type_rows<MAKE_MUL>(); });
// Never an integer result: integers divide in the narrowest float that
// holds them (8-bit in f16, 16-bit in f32, wider in f64).
constinit const LazyOpDescriptor<2> DIVIDE_TABLE("divide", [] {
  // The same MAKE_DIV also serves floor_divide below; which division happens depends only on the
  // row's element type, not on the table.
  return OpFnDescriptor<2>::same_type_rows<MAKE_DIV, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
});
// Integers only, truncating toward zero.
constinit const LazyOpDescriptor<2> FLOOR_DIVIDE_TABLE("floor_divide", [] {
  // There are no float or complex rows, so a float operand finds no row here and is refused rather
  // than truncated.
  return OpFnDescriptor<2>::same_type_rows<MAKE_DIV, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                                           uint64_t, int64_t>(CastKind::Safe);
});

// The (base, exponent) keys of power, shared by its general and squaring
// tables: an integer base with an unsigned exponent no wider than 32 bits
// (so a signed or 64-bit exponent sends an integer base to a float row), a
// float base with an i32 or a same-width float exponent.
template <auto Ctor>
Rows2 power_rows() {
  // Rows are pushed one by one instead of through same_type_rows because base and exponent types
  // differ in most rows.
  constexpr CastKind SAFE = CastKind::Safe;
  using R = OpFnDescriptor<2>;
  Rows2 rows;
  // Twelve pushes follow; keep this count in step when rows are added.
  rows.reserve(12);
  rows.push_back(R::new2<uint8_t, uint8_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int8_t, uint8_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint16_t, uint16_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int16_t, uint16_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint32_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int32_t, uint32_t, Ctor>(SAFE, SAFE));
  // Bases of 64 bits still take a u32 exponent; a u64 exponent fits no unsigned row and goes on to
  // the float rows.
  rows.push_back(R::new2<uint64_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int64_t, uint32_t, Ctor>(SAFE, SAFE));
  // Example i8 ** i8: every row above wants an unsigned exponent, which i8 cannot safely become,
  // so this row wins with the base cast to f32. For i32 ** i32, i32 does not fit f32 safely, so
  // the search goes on to the f64 with i32 row.
  rows.push_back(R::new2<float, int32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<float, float, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<double, int32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<double, double, Ctor>(SAFE, SAFE));
  return rows;
}

// General table, used for every exponent that power_table_for does not single out.
constinit const LazyOpDescriptor<2> POWER_TABLE("power", [] { return power_rows<MAKE_POW>(); });
// Same keys, so `x ** 2` has the dtype `x ** 3` would have.
constinit const LazyOpDescriptor<2> POWER_SQUARE_TABLE("power", [] { return power_rows<MAKE_SQUARE>(); });
// Chosen only for a float exponent, which only the float-exponent rows hold.
constinit const LazyOpDescriptor<2> POWER_SQRT_TABLE("power", [] {
  // Only float with float rows: a double scalar such as 0.5 fits neither a u32 nor an i32
  // exponent, so in POWER_TABLE it could reach only these rows as well. A u8 base gives f32 in
  // both tables, and an i32 base gives f64 in both.
  Rows2 rows;
  rows.reserve(2);
  rows.push_back(OpFnDescriptor<2>::new2<float, float, MAKE_SQRT>(CastKind::Safe, CastKind::Safe));
  rows.push_back(OpFnDescriptor<2>::new2<double, double, MAKE_SQRT>(CastKind::Safe, CastKind::Safe));
  return rows;
});

// A scalar exponent of exactly 2 (integer or float) squares and of 0.5 takes
// the square root; every other exponent, every bool or complex scalar and
// every array (a 0-d Array or a one-element NumPy array included) takes the
// general table. A NumPy f16 or f32 scalar is held as its exact binary64
// value, so np.float32(2.0) squares too.
const LazyOpDescriptor<2>& power_table_for(const Operand& exponent) {
  if (!exponent.is_scalar()) return POWER_TABLE;
  // The visitor returns a reference to a namespace-scope table, so nothing is copied and the
  // reference outlives the call.
  return std::visit(
      [](const auto& v) -> const LazyOpDescriptor<2>& {
        using V = std::remove_cvref_t<decltype(v)>;
        // Python ints come as one of the two 64-bit integer alternatives; an integer can never
        // equal 0.5, so only squaring is checked for them.
        if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          if (v == 2) return POWER_SQUARE_TABLE;
        } else if constexpr (std::is_same_v<V, double>) {
          // Exact comparisons: 2.0000001 or 0.4999 go to the general Pow table.
          if (v == 2.0) return POWER_SQUARE_TABLE;
          if (v == 0.5) return POWER_SQRT_TABLE;
        }
        return POWER_TABLE;
      },
      exponent.scalar().value.value());
}

// Shared path for the five operations whose table does not depend on the operands; conversion,
// broadcasting and the row choice are left to dispatch_binary, and new_array wraps the node it
// returns.
Ref binary(const LazyOpDescriptor<2>& table, PyObject* a, PyObject* b) {
  return new_array(dispatch_binary(table, a, b));
}

// ---- Module functions --------------------------------------------------------

constexpr auto ADD_DOC = doc_concat(R"(add(a, b)
--

Element-wise addition of two arrays.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer addition wraps on overflow (two's complement). For complex types the real and
imaginary components are added independently:
`(a + bi) + (c + di) = (a+c) + (b+d)i`.

Available via the `+` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE,
    R"( For example `u8 + i32` gives `i32` and `i32 + f32` gives `f64`. This is
similar to NumPy's promotion but may pick a different common type. With Python scalars,
`u8 + 1` gives `i16`, `u64 + 1` and `i32 + 0.5` give `f64`, and an `i8` array plus `300`
adds 44 in `i8`.

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules exactly
(prepend missing leading dimensions as 1, then expand size-1 dims).

)",
    doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1, 2, 3], dtype=np.int32))
    b = vek.compact(np.array([10, 20, 30], dtype=np.int32))
    assert np.array_equal(vek.add(a, b).numpy(), [11, 22, 33])

    # Broadcasting: (3, 1) + (1, 4) -> (3, 4)
    col = vek.compact(np.arange(3, dtype=np.int32).reshape(3, 1))
    row = vek.compact(np.arange(4, dtype=np.int32).reshape(1, 4))
    assert vek.add(col, row).shape == (3, 4)

    # Promotion: u8 + i32 -> i32
    c = vek.compact(np.array([200, 250], dtype=np.uint8))
    d = vek.compact(np.array([100, 10], dtype=np.int32))
    assert vek.add(c, d).dtype == np.int32
    assert np.array_equal((c + d).numpy(), [300, 260])
    ```)");

// Each docstring opens with `name(sig)` and a `--` line, the form CPython turns into
// __text_signature__; doc_concat joins the shared doc:: sections at compile time.
constexpr auto SUBTRACT_DOC = doc_concat(R"(subtract(a, b)
--

Element-wise subtraction of two arrays (`a - b`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer subtraction wraps on underflow (two's complement). For complex types the real
and imaginary components are subtracted independently:
`(a + bi) - (c + di) = (a-c) + (b-d)i`.

Available via the `-` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE,
    R"( For example `u8 - i32` gives `i32`. An `i16` array minus `70000` subtracts
4464 in `i16`.

)",
    doc::BROADCASTING_NUMPY,
    doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([10, 20, 30], dtype=np.int32))
    b = vek.compact(np.array([1, 2, 3], dtype=np.int32))
    assert np.array_equal(vek.subtract(a, b).numpy(), [9, 18, 27])
    assert np.array_equal((2 - b).numpy(), [1, 0, -1])
    ```)");

// Multiply takes doc::PROMOTION_SAFE whole, where add and subtract append examples to the
// one-sentence variant.
constexpr auto MULTIPLY_DOC = doc_concat(R"(multiply(a, b)
--

Element-wise multiplication of two arrays.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer multiplication wraps on overflow (two's complement). For complex types this is
the full complex multiplication, every product rounded on its own:
`(a + bi) * (c + di) = (ac - bd) + (ad + bc)i`.

Available via the `*` operator on arrays.

)",
    doc::PROMOTION_SAFE,
    doc::BROADCASTING_NUMPY,
    doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1.5, 2.0, -3.0], dtype=np.float32))
    assert np.array_equal(vek.multiply(a, 2.0).numpy(), [3.0, 4.0, -6.0])
    assert (a * 2.0).dtype == np.float32
    ```)");

// The integer-to-float widths quoted here are what the Safe rule makes of DIVIDE_TABLE's order,
// f16 before f32 before f64.
constexpr auto DIVIDE_DOC = doc_concat(R"(divide(a, b)
--

Element-wise (true) division of two arrays (`a / b`).

Supported dtypes: `f16`, `f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

Integer operands are cast to a floating-point type first (8-bit integers to `f16`,
16-bit to `f32`, wider to `f64`), so the result is never an integer; for integer
division use [`vek.floor_divide()`][vek.floor_divide] (or `//`).

Floating-point division by zero gives `+/-inf` or `NaN`, as IEEE arithmetic does.
For **complex** types this is full complex division. The quotient is
`((ac + bd) + (bc - ad)i) / (c^2 + d^2)`, without scaling against overflow.

Available via the `/` operator on arrays.

)",
    doc::PROMOTION_SAFE,
    doc::BROADCASTING_NUMPY,
    doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1.0, 3.0, -1.0], dtype=np.float64))
    b = vek.compact(np.array([2.0, 4.0, 0.0], dtype=np.float64))
    assert np.array_equal(vek.divide(a, b).numpy(), [0.5, 0.75, -np.inf])
    ```)");

// The refusals described here follow from FLOOR_DIVIDE_TABLE having only integer rows in Safe
// order.
constexpr auto FLOOR_DIVIDE_DOC = doc_concat(R"(floor_divide(a, b)
--

Element-wise integer division of two arrays (`a // b`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`.

Float and complex dtypes are not supported; use [`vek.divide()`][vek.divide] (or `/`).

The quotient is truncated toward zero. For signed operands with a negative quotient
this differs from NumPy's `floor_divide`, which rounds toward negative infinity:
`-7 // 2` is `-3` here and `-4` in NumPy. Unsigned operands agree with NumPy.

Dividing by zero, or dividing the most negative value of a signed type by `-1`, raises
an error when the result is read. The error is a `vek.PanicException` ("attempt to divide
by zero" or "attempt to divide with overflow"), which derives from `BaseException` and not
from `Exception`, so `except Exception` does not catch it.

Available via the `//` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE,
    R"( For example `u8 // i32` gives `i32`. `u64` with a signed integer, or with
a Python `int` below `2**63`, has no common type here and is refused, as is a Python
`float`.

)",
    doc::BROADCASTING_NUMPY,
    doc::ARGS_A_B,
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([7, -7, 9], dtype=np.int32))
    b = vek.compact(np.array([2, 2, -4], dtype=np.int32))
    assert np.array_equal(vek.floor_divide(a, b).numpy(), [3, -3, -2])
    ```)");

// The pair order and the square/sqrt rule in this text restate power_rows and power_table_for, so
// a change to either needs this text changed too.
constexpr auto POWER_DOC = doc_concat(R"(power(a, b)
--

Element-wise exponentiation (`a` raised to the power `b`).

Supported base dtypes: `u8`, `i8`, `u16`, `i16`, `u32`, `i32`, `u64`, `i64`, `f32`, `f64`.

An integer base needs a non-negative integer exponent, which is cast to an unsigned
type; a float base takes an integer or a float exponent. Complex dtypes are not
supported yet.

For a directly supported (base, exponent) pair the output dtype is the base dtype:
`u8 ** u8 -> u8`, `i32 ** u32 -> i32`, `f32 ** i32 -> f32`, `f64 ** f64 -> f64`.
Integer results wrap on overflow. Negative base with a non-integer exponent produces `NaN`.

Otherwise both operands are cast under the Safe rules and the first matching pair is
used. So a signed exponent promotes an integer base to float (`i8 ** i8 -> f32`,
`i32 ** i32 -> f64`; a plain Python `int` exponent makes an integer base's power float,
while `np.uint32(3)` keeps it integer), and a 64-bit exponent promotes to float
(`u8 ** u64 -> f64`).

The pairs, in the order tried, are `u8` then `i8` with `u8`, `u16` then `i16` with
`u16`, `u32`, `i32`, `u64` then `i64` with `u32`, `f32` with `i32` then `f32`, and `f64`
with `i32` then `f64`. A Python number has no width of its own: an `int` (not a `bool`)
fits every signed and float type, and from `2**63` up every unsigned one too, a `float`
every float type, and it is converted to its type in the pair chosen: an `int` wraps in
an integer type, and either rounds in a float type. So a Python base goes by the
exponent alone: `200 ** u8_array` is `i8` with the base wrapped to -56, and
`3 ** i32_array` is `f32` (where `i32 ** i32` is `f64`), in which 3**20 rounds to
3486784256.

A scalar exponent of `2` is computed as a square and `0.5` as a square root, with the
dtype the general rule gives.

**Type promotion**: as described above; the result dtype is the base type of the
(base, exponent) pair chosen.

)",
    doc::BROADCASTING_NUMPY,
    R"(Args:
    a: First operand (the base).
    b: Second operand (the exponent).

)",
    doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.compact(np.array([1.0, 2.0, 3.0], dtype=np.float32))
    y = vek.compact(np.array([2.0, 0.5, 3.0], dtype=np.float32))
    assert vek.power(x, y).dtype == np.float32
    assert np.array_equal(vek.power(x, np.float32(2.0)).numpy(), [1.0, 4.0, 9.0])

    i = vek.compact(np.array([2, 3], dtype=np.int32))
    r = vek.power(i, np.uint32(3))
    assert r.dtype == np.int32
    assert np.array_equal(r.numpy(), [8, 27])
    ```)");

// Each entry point fixes one table, so the module function, the named method, the operators and
// the number slot of an operation all dispatch through that same table.
Ref add_impl(PyObject* a, PyObject* b) { return binary(ADD_TABLE, a, b); }
Ref subtract_impl(PyObject* a, PyObject* b) { return binary(SUBTRACT_TABLE, a, b); }
Ref multiply_impl(PyObject* a, PyObject* b) { return binary(MULTIPLY_TABLE, a, b); }
Ref divide_impl(PyObject* a, PyObject* b) { return binary(DIVIDE_TABLE, a, b); }
Ref floor_divide_impl(PyObject* a, PyObject* b) { return binary(FLOOR_DIVIDE_TABLE, a, b); }

// Cannot go through binary(): the table depends on the exponent, so both operands are converted
// here, once, and the same Operands go on to broadcasting and dispatch.
Ref power_impl(PyObject* a, PyObject* b) {
  // The table is chosen from the exponent as converted, before broadcasting.
  Operand base = Operand::from_any_with_params(a, ArrayParams(), false);
  Operand exponent = Operand::from_any_with_params(b, ArrayParams(), false);
  const LazyOpDescriptor<2>& table = power_table_for(exponent);
  // Operands stay in (base, exponent) order, the order the row keys use.
  return new_array(table.dispatch_args(broadcast_operands<2>({std::move(base), std::move(exponent)})));
}

// Adapts a two-argument impl to the Args form function_def expects; each argument may be any
// Python object, and only the impl checks it.
template <Ref (*Impl)(PyObject*, PyObject*)>
Ref binary_fn(const Args& a) {
  // a[0] is the first operand (the base for power), a[1] the second.
  return Impl(a[0].get<kind::Any>(), a[1].get<kind::Any>());
}

// ---- Array methods and operators -------------------------------------------

constexpr auto ADD_METHOD_DOC = forward_doc("add($self, other)", "Element-wise addition of two arrays.", "add");
// Named-method docs; the third argument names the module function, which for the `pow` method is
// `power`.
constexpr auto SUBTRACT_METHOD_DOC =
    forward_doc("subtract($self, other)", "Element-wise subtraction of two arrays.", "subtract");
constexpr auto MULTIPLY_METHOD_DOC =
    forward_doc("multiply($self, other)", "Element-wise multiplication of two arrays.", "multiply");
constexpr auto DIVIDE_METHOD_DOC =
    forward_doc("divide($self, other)", "Element-wise (true) division of two arrays.", "divide");
constexpr auto POW_METHOD_DOC =
    forward_doc("pow($self, exponent)", "Element-wise exponentiation of the array by `exponent`.", "power");

// A method and its reflected twin share one text.
constexpr char ADD_TEXT[] = "Element-wise addition of two arrays.";
// A reflected operator shares the forward operator's text and target; only the signature line
// differs.
constexpr char SUB_TEXT[] = "Element-wise subtraction of two arrays.";
constexpr char MUL_TEXT[] = "Element-wise multiplication of two arrays.";
constexpr char TRUEDIV_TEXT[] = "Element-wise division of two arrays.";
constexpr char FLOORDIV_TEXT[] = "Element-wise floor division of two arrays.";
constexpr auto OP_ADD_DOC = forward_doc("__add__($self, other, /)", ADD_TEXT, "add");
constexpr auto OP_RADD_DOC = forward_doc("__radd__($self, other, /)", ADD_TEXT, "add");
constexpr auto OP_SUB_DOC = forward_doc("__sub__($self, other, /)", SUB_TEXT, "subtract");
constexpr auto OP_RSUB_DOC = forward_doc("__rsub__($self, other, /)", SUB_TEXT, "subtract");
constexpr auto OP_MUL_DOC = forward_doc("__mul__($self, other, /)", MUL_TEXT, "multiply");
constexpr auto OP_RMUL_DOC = forward_doc("__rmul__($self, other, /)", MUL_TEXT, "multiply");
constexpr auto OP_TRUEDIV_DOC = forward_doc("__truediv__($self, other, /)", TRUEDIV_TEXT, "divide");
constexpr auto OP_RTRUEDIV_DOC = forward_doc("__rtruediv__($self, other, /)", TRUEDIV_TEXT, "divide");
constexpr auto OP_FLOORDIV_DOC = forward_doc("__floordiv__($self, other, /)", FLOORDIV_TEXT, "floor_divide");
constexpr auto OP_RFLOORDIV_DOC = forward_doc("__rfloordiv__($self, other, /)", FLOORDIV_TEXT, "floor_divide");
// Both power dunders declare `modulo=None` because the interpreter's pow protocol can pass a third
// argument; the methods below refuse it.
constexpr auto OP_POW_DOC =
    forward_doc("__pow__($self, exponent, modulo=None, /)", "Element-wise exponentiation (`a ** b`).", "power");
constexpr auto OP_RPOW_DOC =
    forward_doc("__rpow__($self, base, modulo=None, /)", "Element-wise exponentiation (`b ** a`).", "power");

// Kept in one place so the two operator methods and the nb_power slot raise the same error;
// [[noreturn]] lets callers skip a return path.
[[noreturn]] void raise_pow_modulo() {
  raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
}

Ref pow_operator_method(PyObject* self, const Args& a) {
  // a[0] is the exponent and a[1] the optional modulo; the modulo is refused before any conversion
  // work starts.
  if (a[1].opt<kind::Any>()) raise_pow_modulo();
  return power_impl(self, a[0].get<kind::Any>());
}

Ref rpow_operator_method(PyObject* self, const Args& a) {
  if (a[1].opt<kind::Any>()) raise_pow_modulo();
  // Reflected: self is the exponent, so `2 ** a` calls power_impl(2, a) and the base stays first.
  return power_impl(a[0].get<kind::Any>(), self);
}

// x ** y and pow(x, y, z). Only the presence of a modulo is looked at, and
// before anything else. Neither x nor y an Array is pow(2, 3, a), which the
// interpreter sends to the modulo's type and then refuses itself.
PyObject* power_slot(PyObject* x, PyObject* y, PyObject* z) {
  // Returning NotImplemented hands the operation back to the interpreter, which then tries the
  // other operands' types.
  if (!is_array(x) && !is_array(y)) Py_RETURN_NOTIMPLEMENTED;
  return guard([&] {
    // For a plain `x ** y` the interpreter passes Py_None as z, so only a real third argument from
    // pow() is refused.
    if (z != Py_None) raise_pow_modulo();
    return power_impl(x, y);
  });
}

// Module-level functions; every one takes its two operands through binary_fn.
const PyMethodDef FUNCTIONS[] = {
    function_def<ADD_DOC, binary_fn<add_impl>>(),
    function_def<DIVIDE_DOC, binary_fn<divide_impl>>(),
    function_def<FLOOR_DIVIDE_DOC, binary_fn<floor_divide_impl>>(),
    function_def<MULTIPLY_DOC, binary_fn<multiply_impl>>(),
    function_def<POWER_DOC, binary_fn<power_impl>>(),
    function_def<SUBTRACT_DOC, binary_fn<subtract_impl>>(),
};

// The named methods are add, subtract, multiply, divide and pow, while floor division is reachable
// only through `//` and its dunders. The named pow goes through forward_binary and so has no
// modulo parameter, while __pow__ and __rpow__ use the methods above to check it.
const PyMethodDef METHODS[] = {
    array_method<ADD_METHOD_DOC, forward_binary<add_impl>>(),
    array_method<SUBTRACT_METHOD_DOC, forward_binary<subtract_impl>>(),
    array_method<MULTIPLY_METHOD_DOC, forward_binary<multiply_impl>>(),
    array_method<DIVIDE_METHOD_DOC, forward_binary<divide_impl>>(),
    array_method<POW_METHOD_DOC, forward_binary<power_impl>>(),
    operator_method<OP_ADD_DOC, forward_binary<add_impl>>(),
    operator_method<OP_RADD_DOC, reflected_binary<add_impl>>(),
    operator_method<OP_SUB_DOC, forward_binary<subtract_impl>>(),
    operator_method<OP_RSUB_DOC, reflected_binary<subtract_impl>>(),
    operator_method<OP_MUL_DOC, forward_binary<multiply_impl>>(),
    operator_method<OP_RMUL_DOC, reflected_binary<multiply_impl>>(),
    operator_method<OP_TRUEDIV_DOC, forward_binary<divide_impl>>(),
    operator_method<OP_RTRUEDIV_DOC, reflected_binary<divide_impl>>(),
    operator_method<OP_FLOORDIV_DOC, forward_binary<floor_divide_impl>>(),
    operator_method<OP_RFLOORDIV_DOC, reflected_binary<floor_divide_impl>>(),
    operator_method<OP_POW_DOC, pow_operator_method>(),
    operator_method<OP_RPOW_DOC, rpow_operator_method>(),
};

// nb_power is ternary in the C API, so it cannot use binary_slot and goes through power_slot
// instead.
const PyType_Slot SLOTS[] = {
    {Py_nb_add, slot_fn(&binary_slot<add_impl>)},
    {Py_nb_subtract, slot_fn(&binary_slot<subtract_impl>)},
    {Py_nb_multiply, slot_fn(&binary_slot<multiply_impl>)},
    {Py_nb_true_divide, slot_fn(&binary_slot<divide_impl>)},
    {Py_nb_floor_divide, slot_fn(&binary_slot<floor_divide_impl>)},
    {Py_nb_power, slot_fn(&power_slot)},
};

}  // namespace

// The three arrays are namespace-scope constants, so the Family can refer to them for the whole
// run of the program.
const Family ARITH_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .slots = SLOTS};

}  // namespace vek::py
