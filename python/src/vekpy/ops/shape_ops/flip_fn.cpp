// `vek.flip` and `Array.flip`: element order reversed along some dims by a
// lazy Flip node.
#include <optional>

#include "vek/ops/shape_ops/flip.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr auto FLIP_DOC = doc_concat(R"(flip(array, dim=None)
--

Reverses the order of elements along the given dim.

Each named dim is independently reversed; non-named dims are left untouched. The shape
and dtype of the output equal the input. `dim` accepts an integer, a tuple of
integers, or `None` (the default) which reverses every dim. Negative indices are
supported. Duplicate dims are not allowed.

See also [`vek.roll()`][vek.roll], which cyclically shifts elements along a dim
without reversing them.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    dim: Dim or dims to reverse. Negative indices are supported. When `None` (the
        default), all dims are reversed.

Returns:
    A [`vek.Array`][vek.Array] with the specified dims reversed.

Examples:
    ```python
    import vek
    import numpy as np

    # 1-D: reverse the array
    a = vek.compact(np.array([1, 2, 3, 4]), dtype=np.int32)
    assert vek.flip(a).numpy().tolist() == [4, 3, 2, 1]

    b = vek.compact(np.array([[1, 2, 3], [4, 5, 6]]), dtype=np.int32)
    # 2-D: flip rows (dim=0)
    assert vek.flip(b, dim=0).numpy().tolist() == [[4, 5, 6], [1, 2, 3]]
    # 2-D: flip columns (dim=1)
    assert vek.flip(b, dim=1).numpy().tolist() == [[3, 2, 1], [6, 5, 4]]
    # 2-D: flip both dims (default behaviour with dim=None)
    assert vek.flip(b).numpy().tolist() == [[6, 5, 4], [3, 2, 1]]
    # Tuple of dims (negative indices supported)
    assert vek.flip(b, dim=(-1,)).numpy().tolist() == [[3, 2, 1], [6, 5, 4]]
    ```)");

// Shared body of `vek.flip` and `Array.flip`: it resolves which dims to reverse, then wraps a lazy
// `Flip` node over the input's storage.
Ref flip_impl(PyObject* array_arg, const std::optional<ItemOrTuple<int32_t>>& dim) {
  Ref array = shape_op_array(array_arg);
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const size_t n = storage.meta().shape.size();
  DimList dims;
  if (dim) {
    const ArrayVec<int32_t, NDIM_MAX> given = dim->into_dim_array();
    // Given dims are resolved against the input rank `n`, so negative values count from the last
    // dim.
    dims = normalize_dims(given, n);
  } else {
    // No `dim` means every dim: for a 2-D input this gives {0, 1}, which flips both rows and
    // columns.
    for (size_t d = 0; d < n; ++d) dims.push_back(d);
  }
  // An empty dim list, either from an empty tuple or from `None` on a 0-d array, returns the
  // converted input itself rather than building a Flip node.
  if (dims.empty()) return array;
  // Errors from `Flip::make` reach Python through `into_py_result`, so this function adds no
  // checks of its own on the dim list.
  Flip node = into_py_result(Flip::make(storage, dims));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

// `dim` is converted before `array`.
Ref flip_fn(const Args& a) {
  // An empty optional here makes `flip_impl` reverse every dim.
  const auto dim = a[1].opt<kind::Dims>();
  return flip_impl(a[0].get<kind::Any>(), dim);
}

constexpr auto FLIP_METHOD_DOC =
    forward_doc("flip($self, dim=None)", "Reverses the order of elements along the given dim.", "flip");
// In the method form `dim` is the first argument, `a[0]`, and the instance takes the place of
// `array`.
Ref flip_method(PyObject* self, const Args& a) { return flip_impl(self, a[0].opt<kind::Dims>()); }

const PyMethodDef FUNCTIONS[] = {function_def<FLIP_DOC, flip_fn>()};
const PyMethodDef METHODS[] = {array_method<FLIP_METHOD_DOC, flip_method>()};

}  // namespace

// Registers the module function and the Array method together.
const Family FLIP_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
