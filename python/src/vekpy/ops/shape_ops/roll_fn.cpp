// `vek.roll` and `Array.roll`: a cyclic shift along one dim by a lazy Roll
// node.
#include <optional>

#include "vek/ops/shape_ops/roll.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The function and the Array method both call roll_impl. roll_impl converts the array, resolves
// the optional dim against its rank, and then either returns the input object for a zero shift or
// builds a Roll node as a view. The free function reads shift and dim before converting the array,
// so argument errors come first.
constexpr auto ROLL_DOC = doc_concat(R"(roll(array, shift, dim=None)
--

Rolls elements along a dim, wrapping around at the boundary.

Elements pushed off the end of a dim re-enter at the beginning, so the shape and dtype
of the output equal the input. `shift` is taken modulo `shape[dim]`; positive shifts
move elements toward larger indices, negative shifts toward smaller indices.

See also [`vek.flip()`][vek.flip], which reverses element order along a dim without
wrapping.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    shift: Number of places to shift.
    dim: Dim to roll. Negative indices are supported. When `None` (the default), the
        input must be 1-D and the only dim is rolled. Unlike `numpy.roll`, this
        function does not flatten higher-dimensional inputs when `dim` is omitted.

Returns:
    A [`vek.Array`][vek.Array] with the same shape and dtype as the input.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([0, 1, 2, 3, 4]), dtype=np.int32)
    # 1-D positive shift wraps the tail to the front.
    assert vek.roll(a, 2).numpy().tolist() == [3, 4, 0, 1, 2]
    # Negative shift wraps the head to the back.
    assert vek.roll(a, -1).numpy().tolist() == [1, 2, 3, 4, 0]

    # 2-D roll along an explicit dim (dim must be given when ndim > 1).
    b = vek.compact(np.array([[0, 1, 2], [3, 4, 5]]), dtype=np.int32)
    assert vek.roll(b, 1, dim=0).numpy().tolist() == [[3, 4, 5], [0, 1, 2]]
    assert vek.roll(b, 1, dim=1).numpy().tolist() == [[2, 0, 1], [5, 3, 4]]
    ```)");

Ref roll_impl(PyObject* array_arg, int64_t shift, std::optional<int32_t> dim) {
  Ref array = shape_op_array(array_arg);
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  // The dim is resolved before the zero-shift shortcut, so a bad or missing dim still fails when
  // shift is 0.
  const size_t d = normalize_dim_optional(dim, storage.meta().shape.size());
  // Only an exact 0 short-circuits. A shift that is a multiple of shape[dim], such as 5 on a
  // length-5 dim, still builds a Roll node.
  if (shift == 0) return array;
  // shift is passed signed, so negative values reach the node unchanged; storage is passed, not
  // moved.
  Roll node = into_py_result(Roll::make(storage, shift, d));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

// The arguments are converted before `array`.
Ref roll_fn(const Args& a) {
  const int64_t shift = a[1].get<kind::Int64>();
  const auto dim = a[2].opt<kind::Int32>();
  return roll_impl(a[0].get<kind::Any>(), shift, dim);
}

constexpr auto ROLL_METHOD_DOC =
    forward_doc("roll($self, shift, dim=None)", "Rolls elements along a dim, wrapping at the boundary.", "roll");
Ref roll_method(PyObject* self, const Args& a) {
  // shift is read into a local so its conversion comes before dim's, which is read inside the
  // call.
  const int64_t shift = a[0].get<kind::Int64>();
  return roll_impl(self, shift, a[1].opt<kind::Int32>());
}

const PyMethodDef FUNCTIONS[] = {function_def<ROLL_DOC, roll_fn>()};
const PyMethodDef METHODS[] = {array_method<ROLL_METHOD_DOC, roll_method>()};

}  // namespace

// Registers the free function and the Array method.
const Family ROLL_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
