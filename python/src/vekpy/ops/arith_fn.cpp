#include "vekpy/ops/arith_fn.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vek/ops/arith.hpp"
#include "vekpy/ops/common/broadcast.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// ---- Row constructors ------------------------------------------------------

constexpr auto MAKE_ADD = []<Element T>(IntoType<T> a, IntoType<T> b) { return Add<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_SUB = []<Element T>(IntoType<T> a, IntoType<T> b) { return Sub<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_MUL = []<Element T>(IntoType<T> a, IntoType<T> b) { return Mul<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_DIV = []<Element T>(IntoType<T> a, IntoType<T> b) { return Div<T>::make(std::move(a), std::move(b)); };
constexpr auto MAKE_POW = []<Element B, Element E>(IntoType<B> base, IntoType<E> exponent) {
  return Pow<B, E>::make(std::move(base), std::move(exponent));
};
// The exponent was cast only to satisfy the row's key; it is dropped here.
constexpr auto MAKE_SQUARE = []<Element B, Element E>(IntoType<B> base, IntoType<E>) {
  return Square<B>::make(std::move(base), SquareKernel{});
};
constexpr auto MAKE_SQRT = []<Element B, Element E>(IntoType<B> base, IntoType<E>) {
  return Sqrt<B>::make(std::move(base), SqrtKernel{});
};

// ---- Tables ----------------------------------------------------------------
// Every row admits its operands under the Safe rule, so the row order is the
// promotion policy: the first row that holds both operands wins. Integers
// come narrowest first, unsigned before signed of one width; then f16, f32,
// f64, complex64 and complex128.

using Rows2 = std::vector<OpFnDescriptor<2>>;

template <auto Ctor>
Rows2 all_type_rows() {
  return OpFnDescriptor<2>::same_type_rows<Ctor, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
}

constinit const LazyOpDescriptor<2> ADD_TABLE("add", [] { return all_type_rows<MAKE_ADD>(); });
constinit const LazyOpDescriptor<2> SUBTRACT_TABLE("subtract", [] { return all_type_rows<MAKE_SUB>(); });
constinit const LazyOpDescriptor<2> MULTIPLY_TABLE("multiply", [] { return all_type_rows<MAKE_MUL>(); });
// Never an integer result: integers divide in the narrowest float that
// holds them (8-bit in f16, 16-bit in f32, wider in f64).
constinit const LazyOpDescriptor<2> DIVIDE_TABLE("divide", [] {
  return OpFnDescriptor<2>::same_type_rows<MAKE_DIV, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
});
// Integers only, truncating toward zero.
constinit const LazyOpDescriptor<2> FLOOR_DIVIDE_TABLE("floor_divide", [] {
  return OpFnDescriptor<2>::same_type_rows<MAKE_DIV, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                                           uint64_t, int64_t>(CastKind::Safe);
});

// The (base, exponent) keys of power, shared by its general and squaring
// tables: an integer base with an unsigned exponent no wider than 32 bits
// (so a signed or 64-bit exponent sends an integer base to a float row), a
// float base with an i32 or a same-width float exponent.
template <auto Ctor>
Rows2 power_rows() {
  constexpr CastKind SAFE = CastKind::Safe;
  using R = OpFnDescriptor<2>;
  Rows2 rows;
  rows.reserve(12);
  rows.push_back(R::new2<uint8_t, uint8_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int8_t, uint8_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint16_t, uint16_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int16_t, uint16_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint32_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int32_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<uint64_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<int64_t, uint32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<float, int32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<float, float, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<double, int32_t, Ctor>(SAFE, SAFE));
  rows.push_back(R::new2<double, double, Ctor>(SAFE, SAFE));
  return rows;
}

constinit const LazyOpDescriptor<2> POWER_TABLE("power", [] { return power_rows<MAKE_POW>(); });
// Same keys, so `x ** 2` has the dtype `x ** 3` would have.
constinit const LazyOpDescriptor<2> POWER_SQUARE_TABLE("power", [] { return power_rows<MAKE_SQUARE>(); });
// Chosen only for a float exponent, which only the float-exponent rows hold.
constinit const LazyOpDescriptor<2> POWER_SQRT_TABLE("power", [] {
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
  return std::visit(
      [](const auto& v) -> const LazyOpDescriptor<2>& {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, uint64_t> || std::is_same_v<V, int64_t>) {
          if (v == 2) return POWER_SQUARE_TABLE;
        } else if constexpr (std::is_same_v<V, double>) {
          if (v == 2.0) return POWER_SQUARE_TABLE;
          if (v == 0.5) return POWER_SQRT_TABLE;
        }
        return POWER_TABLE;
      },
      exponent.scalar().value.value());
}

Ref binary(const LazyOpDescriptor<2>& table, PyObject* a, PyObject* b) {
  return new_array(dispatch_binary(table, a, b));
}

// ---- Module functions --------------------------------------------------------

constexpr char ADD_DOC[] = R"(add(a, b)
--

Element-wise addition of two arrays.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer addition wraps on overflow (two's complement). For complex types the real and
imaginary components are added independently:
`(a + bi) + (c + di) = (a+c) + (b+d)i`.

Available via the `+` operator on arrays.

**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules). For
example `u8 + i32` gives `i32` and `i32 + f32` gives `f64`. This is similar to NumPy's
promotion but may pick a different common type.

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules exactly
(prepend missing leading dimensions as 1, then expand size-1 dims).

Args:
    a: First operand.
    b: Second operand.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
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
    ```)";

constexpr char SUBTRACT_DOC[] = R"(subtract(a, b)
--

Element-wise subtraction of two arrays (`a - b`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer subtraction wraps on underflow (two's complement). For complex types the real
and imaginary components are subtracted independently:
`(a + bi) - (c + di) = (a-c) + (b-d)i`.

Available via the `-` operator on arrays.

**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules). For
example `u8 - i32` gives `i32`.

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.

Args:
    a: First operand.
    b: Second operand.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([10, 20, 30], dtype=np.int32))
    b = vek.compact(np.array([1, 2, 3], dtype=np.int32))
    assert np.array_equal(vek.subtract(a, b).numpy(), [9, 18, 27])
    assert np.array_equal((2 - b).numpy(), [1, 0, -1])
    ```)";

constexpr char MULTIPLY_DOC[] = R"(multiply(a, b)
--

Element-wise multiplication of two arrays.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`.

Integer multiplication wraps on overflow (two's complement). For complex types this is
the full complex multiplication, every product rounded on its own:
`(a + bi) * (c + di) = (ac - bd) + (ad + bc)i`.

Available via the `*` operator on arrays.

**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules).

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.

Args:
    a: First operand.
    b: Second operand.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1.5, 2.0, -3.0], dtype=np.float32))
    assert np.array_equal(vek.multiply(a, 2.0).numpy(), [3.0, 4.0, -6.0])
    assert (a * 2.0).dtype == np.float32
    ```)";

constexpr char DIVIDE_DOC[] = R"(divide(a, b)
--

Element-wise (true) division of two arrays (`a / b`).

Supported dtypes: `f16`, `f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

Integer operands are cast to a floating-point type first (8-bit integers to `f16`,
16-bit to `f32`, wider to `f64`), so the result is never an integer; for integer
division use [`vek.floor_divide()`][vek.floor_divide] (or `//`).

Floating-point division by zero gives `+/-inf` or `NaN`, as IEEE arithmetic does. For
**complex** types this is full complex division,
`((ac + bd) + (bc - ad)i) / (c^2 + d^2)`, without scaling against overflow.

Available via the `/` operator on arrays.

**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules).

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.

Args:
    a: First operand.
    b: Second operand.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1.0, 3.0, -1.0], dtype=np.float64))
    b = vek.compact(np.array([2.0, 4.0, 0.0], dtype=np.float64))
    assert np.array_equal(vek.divide(a, b).numpy(), [0.5, 0.75, -np.inf])
    ```)";

constexpr char FLOOR_DIVIDE_DOC[] = R"(floor_divide(a, b)
--

Element-wise integer division of two arrays (`a // b`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`.

Float and complex dtypes are not supported; use [`vek.divide()`][vek.divide] (or `/`).

The quotient is truncated toward zero. For signed operands with a negative quotient
this differs from NumPy's `floor_divide`, which rounds toward negative infinity:
`-7 // 2` is `-3` here and `-4` in NumPy. Unsigned operands agree with NumPy.

Dividing by zero, or dividing the most negative value of a signed type by `-1`, raises
an error when the result is read.

Available via the `//` operator on arrays.

**Type promotion**: if `a` and `b` have different dtypes, both are cast to the smallest
type that can represent both without information loss ("Safe casting" rules). For
example `u8 // i32` gives `i32`.

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.

Args:
    a: First operand.
    b: Second operand.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([7, -7, 9], dtype=np.int32))
    b = vek.compact(np.array([2, 2, -4], dtype=np.int32))
    assert np.array_equal(vek.floor_divide(a, b).numpy(), [3, -3, -2])
    ```)";

constexpr char POWER_DOC[] = R"(power(a, b)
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

A scalar exponent of `2` is computed as a square and `0.5` as a square root, with the
dtype the general rule gives.

**Type promotion**: as described above; the result dtype is the base type of the
(base, exponent) pair chosen.

**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.

Args:
    a: First operand (the base).
    b: Second operand (the exponent).

Returns:
    A lazy [`vek.Array`][vek.Array] view with the result dtype (after type promotion) and
    the broadcast shape. No computation occurs until the result is read.

Examples:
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
    ```)";

Ref add_fn(const Args& a) { return add_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }
Ref subtract_fn(const Args& a) { return subtract_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }
Ref multiply_fn(const Args& a) { return multiply_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }
Ref divide_fn(const Args& a) { return divide_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }
Ref floor_divide_fn(const Args& a) { return floor_divide_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }
Ref power_fn(const Args& a) { return power_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }

}  // namespace

Ref add_impl(PyObject* a, PyObject* b) { return binary(ADD_TABLE, a, b); }
Ref subtract_impl(PyObject* a, PyObject* b) { return binary(SUBTRACT_TABLE, a, b); }
Ref multiply_impl(PyObject* a, PyObject* b) { return binary(MULTIPLY_TABLE, a, b); }
Ref divide_impl(PyObject* a, PyObject* b) { return binary(DIVIDE_TABLE, a, b); }
Ref floor_divide_impl(PyObject* a, PyObject* b) { return binary(FLOOR_DIVIDE_TABLE, a, b); }

Ref power_impl(PyObject* a, PyObject* b) {
  // The table is chosen from the exponent as converted, before broadcasting.
  Operand base = Operand::from_any_with_params(a, ArrayParams(), false);
  Operand exponent = Operand::from_any_with_params(b, ArrayParams(), false);
  const LazyOpDescriptor<2>& table = power_table_for(exponent);
  return new_array(table.dispatch_args(broadcast_operands<2>({std::move(base), std::move(exponent)})));
}

const PyMethodDef ADD_DEF = function_def<ADD_DOC, add_fn>();
const PyMethodDef DIVIDE_DEF = function_def<DIVIDE_DOC, divide_fn>();
const PyMethodDef FLOOR_DIVIDE_DEF = function_def<FLOOR_DIVIDE_DOC, floor_divide_fn>();
const PyMethodDef MULTIPLY_DEF = function_def<MULTIPLY_DOC, multiply_fn>();
const PyMethodDef POWER_DEF = function_def<POWER_DOC, power_fn>();
const PyMethodDef SUBTRACT_DEF = function_def<SUBTRACT_DOC, subtract_fn>();

}  // namespace vek::py
