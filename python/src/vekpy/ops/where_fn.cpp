// `vek.where`: the three arguments converted and broadcast, then one lazy
// Where node. No table and no cast: the condition must be bool already, and
// x and y one dtype, which may be any dtype (structs included).
#include <utility>

#include "vek/ops/into_type.hpp"
#include "vek/ops/where_op.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/broadcast.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The three arguments are converted without any parameters, so no dtype is requested or cast.
// Every later step takes its operand out of `ops`, so each slot is used once.
Ref where_impl(PyObject* condition, PyObject* x, PyObject* y) {
  // Broadcasting gives all three operands the common shape; shapes that do not broadcast raise
  // here, before any dtype is checked.
  std::array<Operand, 3> ops = broadcast_operands<3>({
      Operand::from_any_with_params(condition, ArrayParams(), false),
      Operand::from_any_with_params(x, ArrayParams(), false),
      Operand::from_any_with_params(y, ArrayParams(), false),
  });
  // IntoType<bool>::make only accepts storage that is already bool, and into_py_result raises its
  // failure, so a non-bool condition is never cast.
  IntoType<bool> cond = into_py_result(IntoType<bool>::make(std::move(ops[0]).into_array()));

  // The result shares x's NumPy dtype object: x's own when x is an Array
  // that needed no broadcasting, else one made for x's dtype.
  Ref x_object = ops[1].is_array() ? std::move(ops[1].array().object) : new_array(std::move(ops[1]).into_array());
  // The reference points into x_object, which stays alive to the end of the call, so reading the
  // dtype and storage through it is valid.
  const Array& x_array = array_of(x_object.get());
  Ref dtype = x_array.numpy_dtype();
  ArrayStorageAny x_storage = x_array.storage();
  // Only y's storage is needed; the result's NumPy dtype comes from x alone.
  ArrayStorageAny y_storage = std::move(ops[2]).into_array();

  // The node takes ownership of the condition and both storages and computes nothing yet; a
  // failure from Where::make becomes a Python exception.
  Where node = into_py_result(Where::make(std::move(cond), std::move(x_storage), std::move(y_storage)));
  // Reusing x's dtype object gives the result x's exact NumPy dtype, structured fields included.
  return new_array_with_dtype(ArrayStorageAny::make(std::move(node)), std::move(dtype));
}

constexpr char WHERE_DOC[] = R"(where(condition, x, y)
--

Selects elements element-wise from `x` or `y` based on `condition`.

Element `i` of the result is `x[i]` where `condition[i]` is true and `y[i]` elsewhere.

`condition` must have dtype `bool`; nothing is cast to bool (cast it first, for example
with `vek.cast(c, bool)`). `x` and `y` must have the same dtype, which is the output dtype
and may be any dtype, structured ones included: elements are copied, never converted.
A Python scalar counts as its widest type (`int` as `i64`, `float` as `f64`), so pass a
NumPy scalar such as `np.float32(0.5)` beside an `f32` array.

**Broadcasting**: `condition`, `x` and `y` are broadcast to a common shape following
NumPy rules; that is the output shape.

Args:
    condition: Bool array (or array-like) selecting `x` where true.
    x: Values taken where `condition` is true.
    y: Values taken where `condition` is false.

Returns:
    A lazy [`vek.Array`][vek.Array] of `x`'s dtype and the broadcast shape. No
    computation occurs until the result is read.

Raises:
    RuntimeError: `condition` is not bool, `x` and `y` have different dtypes, or the
        shapes do not broadcast.

Examples:
    ```python
    import numpy as np
    import vek

    c = vek.asarray(np.array([True, False, True, False]))
    x = vek.asarray(np.array([1, 2, 3, 4], dtype=np.int32))
    y = vek.asarray(np.array([10, 20, 30, 40], dtype=np.int32))
    assert np.array_equal(vek.where(c, x, y).numpy(), [1, 20, 3, 40])

    # y broadcasts against a (2, 3) condition.
    c2 = vek.asarray(np.array([[True, False, True], [False, True, False]]))
    r = vek.where(c2, np.float32(0), np.array([1, 2, 3], dtype=np.float32))
    assert r.shape == (2, 3) and r.dtype == np.float32
    assert np.array_equal(r.numpy(), [[0, 2, 0], [1, 0, 3]])
    ```)";

// Binding guarantees all three arguments, so get() cannot see an omitted one; kind::Any passes
// each object borrowed and unconverted.
Ref where_fn(const Args& a) { return where_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>(), a[2].get<kind::Any>()); }

// The docstring's leading "where(condition, x, y)" text signature is what binding builds the three
// parameters from.
const PyMethodDef FUNCTIONS[] = {function_def<WHERE_DOC, where_fn>()};

}  // namespace

const Family WHERE_FAMILY = {.functions = FUNCTIONS};

}  // namespace vek::py
