/*
 * Turns any value into a vek Array without compressing it. asarray resolves the optional params
 * dict first, because the conversion uses it. It then converts the value into an Operand. An
 * Operand that already holds an Array hands back that same Python object; any other Operand is
 * consumed into a new Array. A dtype, when given, is applied last as a cast of that result.
 */
#include "vekpy/families.hpp"

#include <fmt/format.h>

#include "vekpy/array/array.hpp"
#include "vekpy/array/params.hpp"
#include "vekpy/ops/cast_fn.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr char ASARRAY_DOC[] = R"(asarray(value, *, dtype=None, params=None)
--

Convert any array-like object to a [`vek.Array`][vek.Array].

Unlike `vek.compact()` this never compresses and avoids copies: the result is
a view of the input. A copy is made only where NumPy needs one to build an
array at all, for example from a Python list.

Accepts Python scalars, lists, tuples, NumPy arrays and anything
`numpy.asarray` accepts.

Args:
    value: The object to convert.
    dtype: The element type of the result: a NumPy dtype object, a dtype
        string or a type (anything `numpy.dtype()` accepts). The cast is a
        lazy view.
    params: Block-layout and codec parameters (see `vek.compact()`). The
        result is never compressed, so they matter mainly for arrays made from
        it later by `compact()` or `write_array()`, which inherit them.
        Ignored when `value` is already an `Array`.

Notes:
    An `Array` given without `dtype` comes back unchanged; with `dtype` the
    result is a lazy cast view of it. Zero-dimensional inputs give a scalar
    array backed by one value. Other inputs share the buffer of the
    intermediate NumPy array, which is kept alive by the result.

Raises:
    ValueError: When `numpy.asarray` cannot convert the input, for more than
        8 dims and for negative strides.
    TypeError: For an unsupported cast.

Returns:
    The view, or `value` itself when it is an `Array` and no `dtype` is given.)";

Ref asarray(const Args& a) {
  // Args are positional: a[0] the value, a[1] the optional dtype, a[2] the optional params dict;
  // params are resolved even when the value is already an Array.
  const ArrayParams params = resolve_array_params(a[2].opt<kind::Dict>());
  PyObject* value = a[0].get<kind::Any>();
  const auto dtype_arg = a[1].opt<kind::Any>();

  Operand op = Operand::from_any_with_params(value, params, false);
  // Moving the existing object out keeps identity, so `vek.asarray(a) is a` holds without a dtype;
  // into_array consumes the operand by rvalue.
  Ref array = op.is_array() ? std::move(op.array().object) : new_array(std::move(op).into_array());
  if (!dtype_arg) return array;
  // The dtype argument is passed through unconverted; cast_array_to decides what it accepts and
  // raises for an unsupported cast.
  return cast_array_to(array.get(), *dtype_arg);
}

const PyMethodDef FUNCTIONS[] = {function_def<ASARRAY_DOC, asarray>()};

}  // namespace

const Family ASARRAY_FAMILY = {.functions = FUNCTIONS};

}  // namespace vek::py
