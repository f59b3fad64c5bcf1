// `vek.clamp` and `Array.clamp`: the array's own element type picks the row
// (nothing is cast), the bounds are converted to it once, and a lazy Map
// node runs the lower-bound, upper-bound or two-bound kernel.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vek/ops/cmp.hpp"
#include "vek/ops/scalar_cast.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

struct ClampArgs {
  std::optional<Scalar> min;
  std::optional<Scalar> max;
};

// A bound converted to T by the element casts' rules: a Python int wraps to
// an integer type, a float truncates and saturates (NaN gives 0), every
// value reaches f16 through f32, and bool is `value != 0`.
template <Element T>
T bound_as(const Scalar& bound) {
  if (bound.rank() == RANK_COMPLEX)
    raise(PyExc_TypeError, "clamp does not support complex limits; pass a real-valued min and max");
  return std::visit(
      [](auto v) -> T {
        using V = decltype(v);
        if constexpr (std::is_same_v<T, f16>) {
          if constexpr (std::is_same_v<V, double>) return f16::from_f64(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          if constexpr (std::is_same_v<V, bool>) return v;
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, uint64_t> ||
                             std::is_same_v<V, int64_t>) {
          return static_cast<T>(v);  // already a value of T in its 64-bit form
        }
        panic("a converted bound has the family of its element type");
      },
      vek::cast_scalar_value(bound.value(), Ty<T>::kind));
}

template <Element T>
struct MakeClamp {
  ArrayStorageAny operator()(IntoType<T> array, ClampArgs bounds) const {
    // Converted min first, then max: the first failure is reported.
    const std::optional<T> lo = bounds.min ? std::optional<T>(bound_as<T>(*bounds.min)) : std::nullopt;
    const std::optional<T> hi = bounds.max ? std::optional<T>(bound_as<T>(*bounds.max)) : std::nullopt;
    if (lo && hi) {
      // T's own order; a NaN bound fails it.
      const bool ordered = cmp::less(*lo, *hi) || cmp::equal(*lo, *hi);
      if (!ordered) raise(PyExc_ValueError, "min must be less than or equal to max");
      return make_map(std::move(array), ClampKernel<T>{*lo, *hi});
    }
    if (lo) return make_map(std::move(array), ClampMinKernel<T>{*lo});
    if (hi) return make_map(std::move(array), ClampMaxKernel<T>{*hi});
    return ArrayStorageAny::make(std::move(array));  // the values unchanged
  }

  template <typename K>
  static ArrayStorageAny make_map(IntoType<T> array, K kernel) {
    return ArrayStorageAny::make(Map<IntoType<T>, K>(expect_ok(Op1<IntoType<T>, K>::make(std::move(array), kernel),
                                                               "a one-input node cannot fail")));
  }
};

constexpr auto CLAMP_CTOR = []<Element T>(IntoType<T> array, ClampArgs bounds) {
  return MakeClamp<T>{}(std::move(array), std::move(bounds));
};

// Exact rows: an array keeps its element type, and a lone Python number
// counts as 64-bit (an int clamps as i64, a float as f64).
constinit const LazyOpDescriptor<1, ClampArgs> CLAMP_TABLE("clamp", [] {
  return OpFnDescriptor<1, ClampArgs>::same_type_rows<CLAMP_CTOR, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t,
                                                       int32_t, uint64_t, int64_t, f16, float, double>(
      CastKind::Exact);
});

Ref clamp_impl(PyObject* array, std::optional<PyObject*> min, std::optional<PyObject*> max) {
  Operand op = Operand::from_any_with_params(array, ArrayParams(), false);
  if (!min && !max) return op.is_array() ? std::move(op.array().object) : new_array(std::move(op).into_array());
  ClampArgs bounds;
  if (min) bounds.min = Scalar::from_any(*min);
  if (max) bounds.max = Scalar::from_any(*max);
  return new_array(CLAMP_TABLE.dispatch_args({std::move(op)}, std::move(bounds)));
}

constexpr char CLAMP_DOC[] = R"(clamp(array, min=None, max=None)
--

Clamps each element to the range `[min, max]`.

Elements below `min` become `min` and elements above `max` become `max`; the others
are kept as they are. Either bound may be omitted (or `None`); omitting both returns
the array unchanged (`vek.asarray(array)`).

Supported dtypes: `bool`, `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`,
`f32`, `f64`. The array keeps its dtype: the bounds are converted to it, as a cast
would convert them (a Python int wraps, a float truncates toward zero and saturates, and
`f16` rounds through `f32`), so `-1` is `255` for a `u8` array.

Floats compare by IEEE 754: a NaN element stays NaN, a NaN bound given alone changes
nothing, and a zero is never replaced by the zero bound of the other sign.

Args:
    array: The array to clamp.
    min: Lower bound, a Python or NumPy scalar, or None.
    max: Upper bound, a Python or NumPy scalar, or None.

Returns:
    A lazy [`vek.Array`][vek.Array] of the array's shape and dtype. No computation occurs
    until the result is read.

Raises:
    ValueError: Both bounds are given and `min` is greater than `max` after conversion
        (or, for a float array, either is NaN; an integer array takes a NaN bound as 0,
        and a `bool` array as `True`).
    TypeError: A bound is complex, or is not a scalar.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.asarray(np.array([-3, 0, 5, 10], dtype=np.int32))
    assert np.array_equal(vek.clamp(a, 0, 7).numpy(), [0, 0, 5, 7])
    assert np.array_equal(a.clamp(min=2).numpy(), [2, 2, 5, 10])
    assert np.array_equal(vek.clamp(a, max=4).numpy(), [-3, 0, 4, 4])
    assert vek.clamp(a) is a

    # The bound -1 wraps to 255 in u8.
    u = vek.asarray(np.array([1, 200], dtype=np.uint8))
    assert np.array_equal(vek.clamp(u, -1).numpy(), [255, 255])
    ```)";

Ref clamp_fn(const Args& a) { return clamp_impl(a[0].get<kind::Any>(), a[1].opt<kind::Any>(), a[2].opt<kind::Any>()); }

constexpr auto CLAMP_METHOD_DOC =
    forward_doc("clamp($self, min=None, max=None)", "Clamps each element to the range `[min, max]`.", "clamp");

Ref clamp_method(PyObject* self, const Args& a) { return clamp_impl(self, a[0].opt<kind::Any>(), a[1].opt<kind::Any>()); }

const PyMethodDef FUNCTIONS[] = {function_def<CLAMP_DOC, clamp_fn>()};
const PyMethodDef METHODS[] = {array_method<CLAMP_METHOD_DOC, clamp_method>()};

}  // namespace

const Family CLAMP_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
