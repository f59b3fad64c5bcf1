// `vek.remove_dim` and `vek.squeeze` with their Array methods: length-1
// dims dropped by a lazy RemoveDim node.
#include <vector>

#include "vek/ops/shape_ops/remove_dim.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The two free functions and the two methods all end in remove_dims. remove_dims normalizes
// input-shape indices, returns the input object when the list is empty, and otherwise builds a
// RemoveDim node as a view. remove_dim always uses the dims it is given. squeeze without dim
// instead collects every index whose extent is 1, so an array with no such dim comes back
// unchanged. The free functions read dim before converting the array, and the methods reuse the
// same *_impl functions with the instance as the array.
constexpr auto REMOVE_DIM_DOC = doc_concat(R"(remove_dim(array, dim)
--

Removes length-1 dimensions from an array's shape.

`dim` is a set of dim indices in the *input* shape (0-based). Each named dimension must
have size exactly 1 and is dropped from the output. Duplicate dim indices are not allowed.
Negative values are supported and are resolved against `ndim`. Removed dims must have size 1.

The inverse operation is [`vek.insert_dim()`][vek.insert_dim] (also available as
[`vek.unsqueeze()`][vek.unsqueeze]). [`vek.squeeze()`][vek.squeeze] is a related variant
whose `dim` defaults to "every length-1 dimension".

Output dtype and total number of elements equal the input.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    dim: Dim index or tuple of dim indices to remove. Each must have size 1.
        Negative values are supported.

Returns:
    A [`vek.Array`][vek.Array] with the specified length-1 dims removed.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([[1, 2, 3]]), dtype=np.int32)  # shape [1, 3]
    assert vek.remove_dim(a, 0).shape == (3,)

    b = vek.compact(np.array([[[10], [20]]]), dtype=np.int32)  # shape [1, 2, 1]
    assert vek.remove_dim(b, [0, 2]).shape == (2,)
    assert vek.remove_dim(b, [0, -1]).shape == (2,)  # negative dim
    ```)");

constexpr char SQUEEZE_DOC[] = R"(squeeze(array, dim=None)
--

Removes length-1 dimensions from an array's shape.

When `dim=None` (the default), all size-1 dimensions are removed. When `dim` is given,
only the specified dims are removed; each named dimension must have size exactly 1.
Negative dim values are supported and are resolved against `ndim`.

Output dtype and total number of elements equal the input. The result is a lazy view; no
computation occurs until the array is read.

Args:
    array: Input array.
    dim: Dim or dims to remove. When `None` (default), all size-1 dimensions are
        removed. Each named dimension must have size exactly 1.

Returns:
    A [`vek.Array`][vek.Array] with length-1 dims removed.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([[[1, 2, 3]]]), dtype=np.int32)  # shape [1, 1, 3]
    assert vek.squeeze(a).shape == (3,)  # remove all size-1 dims
    assert vek.squeeze(a, dim=0).shape == (1, 3)  # remove only dim 0
    assert vek.squeeze(a, dim=(0, 1)).shape == (3,)  # remove dims 0 and 1
    ```)";

// `array` already an Array object; `dims` as given.
Ref remove_dims(Ref array, std::span<const int32_t> given) {
  // Extents are not checked here; every normalized index is passed to RemoveDim::make as given.
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const DimList dims = normalize_dims(given, storage.meta().shape.size());
  // An empty list returns the same object. Example: squeeze on shape [2,3] collects nothing and
  // lands here, as does remove_dim with an empty tuple.
  if (dims.empty()) return array;
  RemoveDim node = into_py_result(RemoveDim::make(storage, dims));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

// Copies the fixed-capacity array of at most NDIM_MAX entries into a vector. The vector lives
// until the end of the enclosing call, which covers its use as the span argument of remove_dims.
std::vector<int32_t> dim_list(const ItemOrTuple<int32_t>& dim) {
  const ArrayVec<int32_t, NDIM_MAX> dims = dim.into_dim_array();
  return std::vector<int32_t>(dims.begin(), dims.end());
}

Ref remove_dim_impl(PyObject* array_arg, const ItemOrTuple<int32_t>& dim) {
  Ref array = shape_op_array(array_arg);
  return remove_dims(std::move(array), dim_list(dim));
}

Ref squeeze_impl(PyObject* array_arg, const std::optional<ItemOrTuple<int32_t>>& dim) {
  Ref array = shape_op_array(array_arg);
  // An explicit dim, even an empty tuple, skips the scan and removes only the given indices.
  if (dim) return remove_dims(std::move(array), dim_list(*dim));
  // Without dim, every index with extent 1 is collected in ascending order. Example: shape [1,2,1]
  // gives [0,2], so both outer dims are removed.
  std::vector<int32_t> unit;
  const DimDyn& shape = array_of(array.get()).storage().meta().shape;
  for (size_t d = 0; d < shape.size(); ++d)
    if (shape[d] == 1) unit.push_back(static_cast<int32_t>(d));
  return remove_dims(std::move(array), unit);
}

// `dim` is converted first: its errors come before any conversion of `array`.
Ref remove_dim_fn(const Args& a) {
  const ItemOrTuple<int32_t> dim = a[1].get<kind::Dims>();
  return remove_dim_impl(a[0].get<kind::Any>(), dim);
}
Ref squeeze_fn(const Args& a) {
  // When dim is absent or None, squeeze_impl scans the shape for length-1 dims.
  const auto dim = a[1].opt<kind::Dims>();
  return squeeze_impl(a[0].get<kind::Any>(), dim);
}

constexpr auto REMOVE_DIM_METHOD_DOC =
    forward_doc("remove_dim($self, dim)", "Removes length-1 dimensions from the array's shape.", "remove_dim");
constexpr auto SQUEEZE_METHOD_DOC =
    forward_doc("squeeze($self, dim=None)", "Removes length-1 dimensions from the array's shape.", "squeeze");
// The instance stands in for the array argument, so method arguments start at index 0.
Ref remove_dim_method(PyObject* self, const Args& a) { return remove_dim_impl(self, a[0].get<kind::Dims>()); }
// The optional dim has the same meaning as in squeeze_fn: when it is absent, every length-1 dim is
// removed.
Ref squeeze_method(PyObject* self, const Args& a) { return squeeze_impl(self, a[0].opt<kind::Dims>()); }

const PyMethodDef FUNCTIONS[] = {
    function_def<REMOVE_DIM_DOC, remove_dim_fn>(),
    function_def<SQUEEZE_DOC, squeeze_fn>(),
};
const PyMethodDef METHODS[] = {
    array_method<REMOVE_DIM_METHOD_DOC, remove_dim_method>(),
    array_method<SQUEEZE_METHOD_DOC, squeeze_method>(),
};

}  // namespace

// Functions and methods only; no properties are registered.
const Family REMOVE_DIM_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
