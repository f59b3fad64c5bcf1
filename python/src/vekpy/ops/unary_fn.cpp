// The unary math functions `vek.absolute`, `negative`, `sign`, `square`,
// `sqrt`, `exp`, `log`, `sin`, `cos`, `tan`, `asin`, `acos`, `atan`,
// `floor`, `ceil` and `round`, with their Array methods and the `-a` and
// `abs(a)` operators: the argument converted to an operand, the first row
// of the operation's dispatch table that admits it picked, and a lazy node
// of ops/unary.hpp built over it.
#include <optional>
#include <utility>
#include <vector>

#include "vek/ops/arith.hpp"
#include "vek/ops/unary.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/doc.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// ---- Row constructors ------------------------------------------------------

// The node Node<T> over the row's operand; every unary node's kernel is an
// empty struct.
template <template <Element> class Node>
constexpr auto MAKE = []<Element T>(IntoType<T> x) { return Node<T>::make(std::move(x), {}); };

// log's extra argument: 1/ln(base), absent without a base.
struct LogArgs {
  // Multiplier applied to each natural logarithm; nullopt leaves plain `ln x`. For base 10 the
  // factor is 1/ln 10 ≈ 0.4343, so an element 1000 gives ln 1000 ≈ 6.9078 times 0.4343 ≈ 3.
  std::optional<double> factor;
};
// log is the one table whose row constructor takes an extra argument. make_log receives the factor
// instead of an empty kernel, and the table's second template argument, LogArgs, carries it from
// dispatch to here.
constexpr auto MAKE_LOG = []<Element T>(IntoType<T> x, LogArgs args) { return make_log(std::move(x), args.factor); };

// ---- Tables ----------------------------------------------------------------
// The float functions take any real input under the Safe rule, so integers
// and bool land in the narrowest float that holds them (i8, u8 and bool in
// f16, 16-bit in f32, wider in f64). The roundings, sign, square and
// absolute take their input as it is (Exact). negative is the one table
// with integer rows under the Safe rule: unsigned inputs move to the next
// wider signed type, u64 to f64, bool to i8.

using Rows = std::vector<OpFnDescriptor<1>>;

// Three rows, f16 then f32 then f64, in that order. With CastKind::Safe the first row that admits
// an input is the narrowest float holding it: an i16 input passes over f16 and lands in the f32
// row, as the cos docstring example checks. With CastKind::Exact only the three float dtypes
// match, so integers and bool find no row.
template <template <Element> class Node>
Rows float_rows(CastKind cast) {
  // The type list expands into one row per type, each built with MAKE<Node> and all under the
  // given cast kind.
  return OpFnDescriptor<1>::same_type_rows<MAKE<Node>, f16, float, double>(cast);
}

// Signed integers from narrowest to widest, then floats, then complex, with no unsigned or bool
// row. Under Safe, a u8 input skips i8, which cannot hold 200, and takes the i16 row. u64 fits no
// signed integer and reaches the f64 row. Under Exact, unsigned inputs find no row.
template <template <Element> class Node>
Rows neg_abs_rows(CastKind cast) {
  return OpFnDescriptor<1>::same_type_rows<MAKE<Node>, int8_t, int16_t, int32_t, int64_t, f16, float, double,
                                           Complex<float>, Complex<double>>(cast);
}

// constinit demands constant initialization, and a std::vector filled in a constant expression
// cannot outlive it. So each table stores a lambda that returns its rows instead of the rows
// themselves.
constinit const LazyOpDescriptor<1> COS_TABLE("cos", [] { return float_rows<Cos>(CastKind::Safe); });
constinit const LazyOpDescriptor<1> EXP_TABLE("exp", [] { return float_rows<Exp>(CastKind::Safe); });
// Same three float rows as float_rows, but built through OpFnDescriptor<1, LogArgs>, so dispatch
// must pass a LogArgs to every row.
constinit const LazyOpDescriptor<1, LogArgs> LOG_TABLE("log", [] {
  return OpFnDescriptor<1, LogArgs>::same_type_rows<MAKE_LOG, f16, float, double>(CastKind::Safe);
});
// sin, tan and the inverse trig functions below all use Safe float rows, so their integer-input
// dtypes follow the same narrowest-float rule as cos.
constinit const LazyOpDescriptor<1> SIN_TABLE("sin", [] { return float_rows<Sin>(CastKind::Safe); });
constinit const LazyOpDescriptor<1> TAN_TABLE("tan", [] { return float_rows<Tan>(CastKind::Safe); });
constinit const LazyOpDescriptor<1> ACOS_TABLE("acos", [] { return float_rows<Acos>(CastKind::Safe); });
constinit const LazyOpDescriptor<1> ASIN_TABLE("asin", [] { return float_rows<Asin>(CastKind::Safe); });
constinit const LazyOpDescriptor<1> ATAN_TABLE("atan", [] { return float_rows<Atan>(CastKind::Safe); });
// sqrt also casts under Safe: a u8 input lands in the f16 row, which the sqrt docstring example
// checks.
constinit const LazyOpDescriptor<1> SQRT_TABLE("sqrt", [] { return float_rows<Sqrt>(CastKind::Safe); });
// The three roundings reuse the float rows with Exact, so an integer input finds no row instead of
// being cast, as ROUNDING_DTYPES states.
constinit const LazyOpDescriptor<1> CEIL_TABLE("ceil", [] { return float_rows<Ceil>(CastKind::Exact); });
constinit const LazyOpDescriptor<1> FLOOR_TABLE("floor", [] { return float_rows<Floor>(CastKind::Exact); });
constinit const LazyOpDescriptor<1> ROUND_TABLE("round", [] { return float_rows<Round>(CastKind::Exact); });
// Signed and unsigned integers of every width plus the floats. There is no bool or complex row, so
// those inputs find none. Under Exact only the identical dtype matches, so the interleaved order
// of the integer rows does not change which row is picked.
constinit const LazyOpDescriptor<1> SIGN_TABLE("sign", [] {
  return OpFnDescriptor<1>::same_type_rows<MAKE<Sign>, int8_t, uint8_t, uint16_t, int16_t, uint32_t, int32_t,
                                           uint64_t, int64_t, f16, float, double>(CastKind::Exact);
});
// The widest Exact table: every integer width, the floats and both complex types, leaving only
// bool out.
constinit const LazyOpDescriptor<1> SQUARE_TABLE("square", [] {
  return OpFnDescriptor<1>::same_type_rows<MAKE<Square>, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                                           uint32_t, uint64_t, f16, float, double, Complex<float>,
                                           Complex<double>>(CastKind::Exact);
});
// absolute and negative share neg_abs_rows and differ only in the cast kind: absolute refuses
// unsigned and bool inputs, while negative widens them first.
constinit const LazyOpDescriptor<1> ABSOLUTE_TABLE("absolute", [] { return neg_abs_rows<Abs>(CastKind::Exact); });
// negative is the one Safe table with integer rows, so u8 becomes i16 before negation. An element
// 200 gives -200 in i16, as the negative docstring example checks.
constinit const LazyOpDescriptor<1> NEGATIVE_TABLE("negative", [] { return neg_abs_rows<Neg>(CastKind::Safe); });

// ---- Module functions --------------------------------------------------------

template <const LazyOpDescriptor<1>& Table>
Ref unary_impl(PyObject* array) {
  // dispatch_unary converts the argument, picks the first admitting row and builds the node. The
  // result is wrapped with new_array, not new_view, since the output dtype can differ from the
  // input's.
  return new_array(dispatch_unary(Table, array));
}

// Adapts any single-argument impl to the module-function signature; argument 0 is passed on as a
// raw object.
template <Ref (*Impl)(PyObject*)>
Ref unary_fn(const Args& a) {
  return Impl(a[0].get<kind::Any>());
}

// Shared by vek.log and Array.log. A missing base gives no factor, so the rows build plain natural
// logs. Base 2 gives 1/ln 2 ≈ 1.4427, and an element 8 gives ln 8 ≈ 2.0794 times that, about 3.
Ref log_impl(PyObject* array, std::optional<double> base) {
  // Once per call, never per element; any base gives some factor.
  LogArgs args{base ? std::optional<double>(log_base_factor(*base)) : std::nullopt};
  // The LogArgs passed here reaches MAKE_LOG for whichever float row dispatch picks.
  return new_array(dispatch_unary(LOG_TABLE, array, args));
}

// The base is converted before the array is looked at.
Ref log_fn(const Args& a) {
  // An empty optional here sends log_impl down the natural-log path.
  const std::optional<double> base = a[1].opt<kind::Float>();
  return log_impl(a[0].get<kind::Any>(), base);
}

// Sections shared by the float functions.
constexpr char FLOAT_DTYPES[] = R"(Supported dtypes: `f16`, `f32`, `f64`.

Integer and `bool` inputs are cast to the smallest float type that holds them first
(8-bit integers and `bool` to `f16`, 16-bit integers to `f32`, wider ones to `f64`); a
Python `int` or `float` gives `f64`. Complex inputs are not supported.

)";
// Appended to the cos, exp, sin, tan, asin, acos and atan docstrings only; log and sqrt state
// their own precision.
constexpr char LIBM_NOTE[] = R"(Each element is one call of the C library's single-precision function (`f16`, `f32`) or
double-precision function (`f64`), so results are the platform library's, bit for bit.
`f16` elements are widened to `f32`, computed, and rounded once to `f16`.

)";
// Shared by ceil, floor and round, matching their Exact float tables.
constexpr char ROUNDING_DTYPES[] = R"(Supported dtypes: `f16`, `f32`, `f64`. The input is never cast: integer, `bool` and
complex inputs are not supported. The result is exact and keeps the sign of a zero
result; infinities and `NaN` pass through.

)";

// Each docstring opens with a signature line and a `--` line, CPython's convention for a text
// signature. doc_concat joins the pieces in a constant expression, with the shared sections placed
// in between.
constexpr auto COS_DOC = doc_concat(R"(cos(array)
--

Computes the cosine of each element (input in radians).

)", FLOAT_DTYPES, LIBM_NOTE, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, np.pi / 3, np.pi], dtype=np.float64))
    assert np.allclose(vek.cos(x).numpy(), [1.0, 0.5, -1.0])
    assert vek.cos(np.arange(3, dtype=np.int16)).dtype == np.float32
    ```)");

// exp adds an overflow note between LIBM_NOTE and the Args section; acos, asin and atan insert
// their range notes at the same place.
constexpr auto EXP_DOC = doc_concat(R"(exp(array)
--

Computes the natural exponential (`e^x`) of each element.

)", FLOAT_DTYPES, LIBM_NOTE, R"(Large inputs overflow to `+inf`; `exp(-inf)` is `0.0`.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, 1.0, -np.inf], dtype=np.float32))
    assert np.allclose(vek.exp(x).numpy(), [1.0, np.e, 0.0])
    assert vek.exp(np.array([12.0], dtype=np.float16)).numpy()[0] == np.inf
    ```)");

// log keeps its own Args section for `base` and its own precision text, so it takes neither
// doc::ARGS_ARRAY nor LIBM_NOTE.
constexpr auto LOG_DOC = doc_concat(R"(log(array, base=None)
--

Computes the logarithm of each element.

When `base` is `None` (the default), computes the natural logarithm (`ln x`).

When `base` is provided, computes `log_base(x) = ln(x) / ln(base)`.

)", FLOAT_DTYPES, R"(Negative inputs produce `NaN`; zero produces `-inf`.

The natural logarithm is one call of the C library's `logf` (`f16`, `f32`) or `log`
(`f64`) per element. With a base, the factor `1 / ln(base)` is computed once in `f64`,
rounded to the element type (through `f32` for `f16`), and each natural logarithm is
multiplied by it in the element type, so a result may differ from a correctly rounded
logarithm to that base in the last place (`log(8.0, 2)` in `f64` is
`2.9999999999999996`). The base is not checked: base `1` gives infinite results (`NaN`
for an element equal to `1`), a negative or `NaN` base gives `NaN`.

Args:
    array: Input array, NumPy array or scalar.
    base: Optional logarithm base. When omitted or `None`, the natural logarithm is computed.
        Must be a positive number other than 1.

)", doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([1.0, np.e, np.e ** 2], dtype=np.float64))
    assert np.allclose(vek.log(x).numpy(), [0.0, 1.0, 2.0])

    y = vek.asarray(np.array([1.0, 2.0, 8.0, 1024.0], dtype=np.float32))
    assert np.allclose(vek.log(y, base=2).numpy(), [0.0, 1.0, 3.0, 10.0], atol=1e-5)

    z = vek.asarray(np.array([1.0, 10.0, 1000.0], dtype=np.float64))
    assert np.allclose(vek.log(z, 10).numpy(), [0.0, 1.0, 3.0], atol=1e-10)
    ```)");

constexpr auto SIN_DOC = doc_concat(R"(sin(array)
--

Computes the sine of each element (input in radians).

)", FLOAT_DTYPES, LIBM_NOTE, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, np.pi / 6, np.pi / 2], dtype=np.float64))
    assert np.allclose(vek.sin(x).numpy(), [0.0, 0.5, 1.0])
    ```)");

constexpr auto TAN_DOC = doc_concat(R"(tan(array)
--

Computes the tangent of each element (input in radians).

)", FLOAT_DTYPES, LIBM_NOTE, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, np.pi / 4], dtype=np.float64))
    assert np.allclose(vek.tan(x).numpy(), [0.0, 1.0])
    ```)");

constexpr auto ACOS_DOC = doc_concat(R"(acos(array)
--

Computes the arccosine of each element; output is in radians in `[0, pi]`.

)", FLOAT_DTYPES, LIBM_NOTE, R"(Inputs outside `[-1, 1]` produce `NaN`. `acos(-1)` is the output dtype's value nearest
`pi`, which for `f32` is slightly greater than `pi`.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([1.0, 0.0, -1.0, 1.5], dtype=np.float64))
    r = vek.acos(x).numpy()
    assert np.allclose(r[:3], [0.0, np.pi / 2, np.pi])
    assert np.isnan(r[3])
    ```)");

constexpr auto ASIN_DOC = doc_concat(R"(asin(array)
--

Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.

)", FLOAT_DTYPES, LIBM_NOTE, R"(Inputs outside `[-1, 1]` produce `NaN`. `asin(1)` and `asin(-1)` are the output dtype's
values nearest `pi/2` and `-pi/2`, which for `f32` lie just outside `[-pi/2, pi/2]`.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, 1.0, -1.0, 2.0], dtype=np.float32))
    r = vek.asin(x).numpy()
    assert np.allclose(r[:3], [0.0, np.pi / 2, -np.pi / 2])
    assert np.isnan(r[3])
    ```)");

constexpr auto ATAN_DOC = doc_concat(R"(atan(array)
--

Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.

)", FLOAT_DTYPES, LIBM_NOTE, R"(`atan(+inf)` and `atan(-inf)` are the output dtype's (`f16`, `f32` or `f64`) values
nearest `pi/2` and `-pi/2`, which for `f32` lie just outside `(-pi/2, pi/2)`.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.0, 1.0, -1.0], dtype=np.float64))
    assert np.allclose(vek.atan(x).numpy(), [0.0, np.pi / 4, -np.pi / 4])
    ```)");

// sqrt's FLOAT_DTYPES section matches its Safe table, and its correct-rounding text takes the
// place of LIBM_NOTE.
constexpr auto SQRT_DOC = doc_concat(R"(sqrt(array)
--

Computes the square root of each element.

)", FLOAT_DTYPES, R"(The IEEE square root, correctly rounded (`f16` through `f32`, rounded once).
Negative inputs produce `NaN`. `sqrt(-0.0)` is `-0.0`.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([4.0, 2.0, -1.0], dtype=np.float64))
    r = vek.sqrt(x).numpy()
    assert r[0] == 2.0 and r[1] == np.sqrt(2.0) and np.isnan(r[2])
    assert vek.sqrt(np.array([9], dtype=np.uint8)).dtype == np.float16
    ```)");

// ceil keeps the sign of a zero result: -0.5 rounds up to -0.0, which the example checks with
// signbit.
constexpr auto CEIL_DOC = doc_concat(R"(ceil(array)
--

Rounds each element up to the nearest integer (towards +inf).

)", ROUNDING_DTYPES, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.2, -0.5, 2.0], dtype=np.float32))
    r = vek.ceil(x).numpy()
    assert np.array_equal(r, [1.0, -0.0, 2.0]) and np.signbit(r[1])
    ```)");

constexpr auto FLOOR_DOC = doc_concat(R"(floor(array)
--

Rounds each element down to the nearest integer (towards -inf).

)", ROUNDING_DTYPES, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([2.9, -0.5, -0.0], dtype=np.float64))
    assert np.array_equal(vek.floor(x).numpy(), [2.0, -1.0, -0.0])
    ```)");

constexpr auto ROUND_DOC = doc_concat(R"(round(array)
--

Rounds each element to the nearest integer.

Ties are broken away from zero: `round(0.5) = 1.0`, `round(-0.5) = -1.0`,
`round(2.5) = 3.0`. This differs from NumPy's `round`, which uses "round-half-to-even"
(`numpy.round(2.5) = 2.0`).

)", ROUNDING_DTYPES, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([0.5, -0.5, 1.5, 2.5, -2.5, 0.4], dtype=np.float32))
    assert np.array_equal(vek.round(x).numpy(), [1.0, -1.0, 2.0, 3.0, -3.0, 0.0])
    ```)");

// The dtype list here matches SIGN_TABLE's rows: every integer width and the three floats.
constexpr auto SIGN_DOC = doc_concat(R"(sign(array)
--

Returns the sign of each element.

- Signed integers (`i8`, `i16`, `i32`, `i64`): `-1`, `0` or `1`.
- Unsigned integers (`u8`, `u16`, `u32`, `u64`): `0` or `1`.
- Floats (`f16`, `f32`, `f64`): `-1.0` or `1.0` with the sign of the element, signed
  zeros included (`sign(0.0) = 1.0`, `sign(-0.0) = -1.0`, unlike NumPy's `0.0`); `NaN`
  gives `NaN`.

The input is never cast: the result has the input's dtype. `bool` and complex inputs
are not supported.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    i = vek.asarray(np.array([-5, 0, 7], dtype=np.int32))
    assert np.array_equal(vek.sign(i).numpy(), [-1, 0, 1])

    f = vek.asarray(np.array([-2.5, 0.0, -0.0], dtype=np.float64))
    assert np.array_equal(vek.sign(f).numpy(), [-1.0, 1.0, -1.0])
    ```)");

// The dtype list matches SQUARE_TABLE's thirteen rows.
constexpr auto SQUARE_DOC = doc_concat(R"(square(array)
--

Squares each element (`x * x`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`. The input is never cast; `bool` is not supported.

Integer results wrap on overflow (two's complement). For complex types the square is
`(a + bi)^2 = (a*a - b*b) + (a*b + b*a)i`, every product rounded on its own.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([3, -4, 12], dtype=np.int8))
    assert np.array_equal(vek.square(x).numpy(), [9, 16, -112])  # 144 wraps

    z = vek.asarray(np.array([3 + 4j], dtype=np.complex64))
    assert vek.square(z).numpy()[0] == -7 + 24j
    ```)");

// The input side of this table matches neg_abs_rows under Exact: signed integers, floats and both
// complex types.
constexpr auto ABSOLUTE_DOC = doc_concat(R"(absolute(array)
--

Computes the absolute value of each element.

| input dtype | output dtype |
|---|---|
| `i8`, `i16`, `i32`, `i64` | the same |
| `f16`, `f32`, `f64` | the same |
| `Complex<f32>` | `f32` |
| `Complex<f64>` | `f64` |

The input is never cast: unsigned integers and `bool` are not supported. The modulus of
a complex element is computed via `hypot` (no overflow for large parts). The minimum
value of a signed type wraps to itself (`absolute` of `i8` `-128` is `-128`). Float
results clear the sign bit (`absolute(-0.0) = 0.0`).

Available via the built-in `abs()` and [`vek.Array.abs`][vek.Array.abs].

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([-3, 0, 5, -128], dtype=np.int8))
    assert np.array_equal(vek.absolute(x).numpy(), [3, 0, 5, -128])

    z = vek.asarray(np.array([3 + 4j, -5j], dtype=np.complex128))
    r = vek.absolute(z)
    assert r.dtype == np.float64
    assert np.array_equal(r.numpy(), [5.0, 5.0])
    assert np.array_equal(abs(z).numpy(), r.numpy())
    ```)");

// The casts listed here are what Safe picks among neg_abs_rows' rows: u8 to i16, u64 to f64, and
// bool to i8.
constexpr auto NEGATIVE_DOC = doc_concat(R"(negative(array)
--

Arithmetic negation applied element-wise (`-array`).

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `f16`, `f32`, `f64`, `Complex<f32>`,
`Complex<f64>`.

Unsigned inputs are cast to the next larger signed type first (`u8 -> i16`,
`u16 -> i32`, `u32 -> i64`; `u64`, which has none, to `f64`), and a `bool` input is
cast to `i8` (False -> 0, True -> -1). Integer negation wraps: the minimum value of a
signed type maps to itself. Float negation flips the sign bit (`-0.0` from `0.0`).

Available via the unary `-` operator.

)", doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([1, -2, 3], dtype=np.int32))
    assert np.array_equal(vek.negative(x).numpy(), [-1, 2, -3])
    assert np.array_equal((-x).numpy(), [-1, 2, -3])

    u = vek.asarray(np.array([200], dtype=np.uint8))
    assert vek.negative(u).dtype == np.int16
    assert vek.negative(u).numpy()[0] == -200
    ```)");

// These are named wrappers because absolute and negative each serve a module function, an Array
// method, a protocol method and a number slot.
Ref absolute_impl(PyObject* array) { return unary_impl<ABSOLUTE_TABLE>(array); }
Ref negative_impl(PyObject* array) { return unary_impl<NEGATIVE_TABLE>(array); }

// ---- Array methods and operators -------------------------------------------

constexpr auto NEGATIVE_METHOD_DOC =
    forward_doc("negative($self)", "Arithmetic negation applied element-wise.", "negative");
// The method is named abs, but its forward_doc target is the absolute function.
constexpr auto ABS_METHOD_DOC = forward_doc("abs($self)", "Computes the absolute value of each element.", "absolute");
constexpr auto EXP_METHOD_DOC =
    forward_doc("exp($self)", "Computes the natural exponential (`e^x`) of each element.", "exp");
constexpr auto SQRT_METHOD_DOC = forward_doc("sqrt($self)", "Computes the square root of each element.", "sqrt");
constexpr auto SQUARE_METHOD_DOC = forward_doc("square($self)", "Squares each element (`x * x`).", "square");
constexpr auto CEIL_METHOD_DOC =
    forward_doc("ceil($self)", "Rounds each element up to the nearest integer (towards +inf).", "ceil");
constexpr auto FLOOR_METHOD_DOC =
    forward_doc("floor($self)", "Rounds each element down to the nearest integer (towards -inf).", "floor");
constexpr auto ROUND_METHOD_DOC = forward_doc("round($self)", "Rounds each element to the nearest integer.", "round");
constexpr auto SIN_METHOD_DOC =
    forward_doc("sin($self)", "Computes the sine of each element (input in radians).", "sin");
constexpr auto COS_METHOD_DOC =
    forward_doc("cos($self)", "Computes the cosine of each element (input in radians).", "cos");
constexpr auto TAN_METHOD_DOC =
    forward_doc("tan($self)", "Computes the tangent of each element (input in radians).", "tan");
constexpr auto ASIN_METHOD_DOC = forward_doc(
    "asin($self)", "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.", "asin");
constexpr auto ACOS_METHOD_DOC =
    forward_doc("acos($self)", "Computes the arccosine of each element; output is in radians in `[0, pi]`.", "acos");
constexpr auto ATAN_METHOD_DOC = forward_doc(
    "atan($self)", "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.", "atan");
// log is the one forwarded method with an argument, `base`, so it is registered with array_method
// and log_method instead of a no-argument forwarder.
constexpr auto LOG_METHOD_DOC = forward_doc(
    "log($self, base=None)", "Computes the logarithm of each element; defaults to the natural logarithm.", "log");
constexpr auto SIGN_METHOD_DOC = forward_doc("sign($self)", "Returns the sign of each element.", "sign");
// Docs for the __neg__ and __abs__ entries in METHODS; the operators themselves go through SLOTS.
constexpr auto OP_NEG_DOC =
    forward_doc("__neg__($self, /)", "Arithmetic negation applied element-wise.", "negative");
constexpr auto OP_ABS_DOC =
    forward_doc("__abs__($self, /)", "Computes the absolute value of each element.", "absolute");

// self takes the place of `array`, so argument 0 is the base.
Ref log_method(PyObject* self, const Args& a) { return log_impl(self, a[0].opt<kind::Float>()); }

// One entry per table, in alphabetical order; log alone uses log_fn to read its base.
const PyMethodDef FUNCTIONS[] = {
    function_def<ABSOLUTE_DOC, unary_fn<absolute_impl>>(),
    function_def<ACOS_DOC, unary_fn<unary_impl<ACOS_TABLE>>>(),
    function_def<ASIN_DOC, unary_fn<unary_impl<ASIN_TABLE>>>(),
    function_def<ATAN_DOC, unary_fn<unary_impl<ATAN_TABLE>>>(),
    function_def<CEIL_DOC, unary_fn<unary_impl<CEIL_TABLE>>>(),
    function_def<COS_DOC, unary_fn<unary_impl<COS_TABLE>>>(),
    function_def<EXP_DOC, unary_fn<unary_impl<EXP_TABLE>>>(),
    function_def<FLOOR_DOC, unary_fn<unary_impl<FLOOR_TABLE>>>(),
    function_def<LOG_DOC, log_fn>(),
    function_def<NEGATIVE_DOC, unary_fn<negative_impl>>(),
    function_def<ROUND_DOC, unary_fn<unary_impl<ROUND_TABLE>>>(),
    function_def<SIGN_DOC, unary_fn<unary_impl<SIGN_TABLE>>>(),
    function_def<SIN_DOC, unary_fn<unary_impl<SIN_TABLE>>>(),
    function_def<SQRT_DOC, unary_fn<unary_impl<SQRT_TABLE>>>(),
    function_def<SQUARE_DOC, unary_fn<unary_impl<SQUARE_TABLE>>>(),
    function_def<TAN_DOC, unary_fn<unary_impl<TAN_TABLE>>>(),
};

// Every unary function has an Array method under its own name, except absolute, which is exposed
// as abs. The last two entries document the operator protocols.
const PyMethodDef METHODS[] = {
    array_noargs_method<NEGATIVE_METHOD_DOC, forward_unary<negative_impl>>(),
    array_noargs_method<ABS_METHOD_DOC, forward_unary<absolute_impl>>(),
    array_noargs_method<EXP_METHOD_DOC, forward_unary<unary_impl<EXP_TABLE>>>(),
    array_noargs_method<SQRT_METHOD_DOC, forward_unary<unary_impl<SQRT_TABLE>>>(),
    array_noargs_method<SQUARE_METHOD_DOC, forward_unary<unary_impl<SQUARE_TABLE>>>(),
    array_noargs_method<CEIL_METHOD_DOC, forward_unary<unary_impl<CEIL_TABLE>>>(),
    array_noargs_method<FLOOR_METHOD_DOC, forward_unary<unary_impl<FLOOR_TABLE>>>(),
    array_noargs_method<ROUND_METHOD_DOC, forward_unary<unary_impl<ROUND_TABLE>>>(),
    array_noargs_method<SIN_METHOD_DOC, forward_unary<unary_impl<SIN_TABLE>>>(),
    array_noargs_method<COS_METHOD_DOC, forward_unary<unary_impl<COS_TABLE>>>(),
    array_noargs_method<TAN_METHOD_DOC, forward_unary<unary_impl<TAN_TABLE>>>(),
    array_noargs_method<ASIN_METHOD_DOC, forward_unary<unary_impl<ASIN_TABLE>>>(),
    array_noargs_method<ACOS_METHOD_DOC, forward_unary<unary_impl<ACOS_TABLE>>>(),
    array_noargs_method<ATAN_METHOD_DOC, forward_unary<unary_impl<ATAN_TABLE>>>(),
    array_method<LOG_METHOD_DOC, log_method>(),
    array_noargs_method<SIGN_METHOD_DOC, forward_unary<unary_impl<SIGN_TABLE>>>(),
    protocol_method<OP_NEG_DOC, forward_unary<negative_impl>>(),
    protocol_method<OP_ABS_DOC, forward_unary<absolute_impl>>(),
};

// Py_nb_negative and Py_nb_absolute route `-a` and `abs(a)` to negative_impl and absolute_impl, so
// the operators give the same dtypes and errors as vek.negative and vek.absolute.
const PyType_Slot SLOTS[] = {
    {Py_nb_negative, slot_fn(&unary_slot<negative_impl>)},
    {Py_nb_absolute, slot_fn(&unary_slot<absolute_impl>)},
};

}  // namespace

// Unlike the other families here, this one also contributes type slots.
const Family UNARY_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .slots = SLOTS};

}  // namespace vek::py
