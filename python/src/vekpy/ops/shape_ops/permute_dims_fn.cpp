// `vek.permute_dims`, `vek.swapdims` and the property `Array.T`: dims
// reordered by a lazy PermuteDims node.
#include <optional>
#include <vector>

#include "vek/ops/shape_ops/permute_dims.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// Three entry points feed one helper. The permute_dims function and method pass their dims through
// as given, and the T property passes none. swapdims builds the identity order for the array's
// rank and swaps two normalized positions before calling the same helper. That helper, permute,
// normalizes the order, returns the input object itself when the order is the identity, and
// otherwise wraps a PermuteDims node as a view. The free functions read their dim arguments before
// converting the array, and the Array methods and property reuse the *_impl functions with the
// instance as the array.
constexpr auto PERMUTE_DIMS_DOC = doc_concat(R"(permute_dims(array, dims=None)
--

Reorders the dims of an array (generalized transpose).

The `i`-th output dim corresponds to dim `dims[i]` of the input - identical to
`numpy.transpose`. `dims` must be a permutation of `0..ndim`: correct length, all values
in range, no duplicates. Negative values count from the last dim, so `-1` is `ndim - 1`.

When `dims=None` (the default), all dims are reversed: output dim `i` maps to input dim
`ndim - 1 - i`. For 2-D arrays this is the standard matrix transpose.

Output dtype equals the input dtype.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    dims: Permutation of dim indices. Supports negative values. When `None` (default),
        reverses all dims.

Returns:
    A [`vek.Array`][vek.Array] with dims reordered as specified.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.asarray(np.arange(6, dtype=np.int32).reshape(2, 3))
    t = vek.permute_dims(a, [1, 0])
    assert t.numpy().shape == (3, 2)
    assert (t.numpy() == a.numpy().T).all()

    # No dims: reverse them all
    assert vek.permute_dims(a).shape == (3, 2)

    # Negative dims count from the last dim
    assert (vek.permute_dims(a, [-1, 0]).numpy() == a.numpy().T).all()
    ```)");

constexpr auto SWAPDIMS_DOC = doc_concat(R"(swapdims(array, dim0, dim1)
--

Swaps two dims of an array.

Output dim `dim0` corresponds to input dim `dim1` and vice versa; all other dims keep their
position. Same as `torch.swapdims` (`torch.transpose`) and `numpy.swapaxes`. This is a
special case of [`vek.permute_dims()`][vek.permute_dims], which takes a full permutation.

Output dtype equals the input dtype.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    dim0: First dim to swap. Supports negative values.
    dim1: Second dim to swap. Supports negative values.

Returns:
    A [`vek.Array`][vek.Array] with `dim0` and `dim1` swapped.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.asarray(np.arange(24, dtype=np.int32).reshape(2, 3, 4))
    s = vek.swapdims(a, 0, 2)
    assert s.shape == (4, 3, 2)
    assert (s.numpy() == np.swapaxes(a.numpy(), 0, 2)).all()

    # Negative dims count from the end: swap the last two dims
    assert vek.swapdims(a, -1, -2).shape == (2, 4, 3)
    ```)");

// `array` already an Array object; `dims` signed as given, or absent.
Ref permute(Ref array, const std::optional<std::vector<int32_t>>& dims) {
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const size_t n = storage.meta().shape.size();
  DimList list;
  // Given dims are normalized against the rank; when they are absent, the reverse order is built
  // instead. Example: n=3 gives list [2,1,0].
  if (dims) {
    list = normalize_dims(*dims, n);
  } else {
    // `i-- > 0` counts down from n-1 to 0 without unsigned underflow; for n=0 the list stays
    // empty.
    for (size_t i = n; i-- > 0;) list.push_back(i);
  }
  // The size test keeps the indexing below in range. A list of another length is not the identity
  // and is passed on to PermuteDims::make.
  bool identity = list.size() == n;
  for (size_t i = 0; identity && i < n; ++i) identity = list[i] == i;
  // Returns the same Array object rather than a new view. For example, T of a 1-D array reverses
  // [0] into [0], and T of a 0-D array yields an empty list; both take this path.
  if (identity) return array;
  // storage is passed, not moved, because it still belongs to the input Array.
  PermuteDims node = into_py_result(PermuteDims::make(storage, list));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

Ref permute_dims_impl(PyObject* array_arg, const std::optional<std::vector<int32_t>>& dims) {
  return permute(shape_op_array(array_arg), dims);
}

// Both dims are normalized before the order is built, so out-of-range values fail here. Example:
// n=3, dim0=-1, dim1=0 give a=2, b=0 and the order [2,1,0]. Equal dims swap nothing, and the
// resulting identity order makes permute return the input.
Ref swapdims_impl(PyObject* array_arg, int32_t dim0, int32_t dim1) {
  Ref array = shape_op_array(array_arg);
  const size_t n = array_of(array.get()).storage().meta().shape.size();
  const size_t a = normalize_dim(dim0, n);
  const size_t b = normalize_dim(dim1, n);
  std::vector<int32_t> dims(n);
  for (size_t i = 0; i < n; ++i) dims[i] = static_cast<int32_t>(i);
  std::swap(dims[a], dims[b]);
  // array is moved in; permute may hand back this very object.
  return permute(std::move(array), dims);
}

// The arguments are converted before `array`.
Ref permute_dims_fn(const Args& a) {
  // Absent or None dims lead permute to reverse all dims.
  const auto dims = a[1].opt<kind::Int32Seq>();
  return permute_dims_impl(a[0].get<kind::Any>(), dims);
}
// Both ints are read into locals so their errors come before any conversion of the array argument;
// C++ leaves the order of function argument evaluation unspecified.
Ref swapdims_fn(const Args& a) {
  const int32_t dim0 = a[1].get<kind::Int32>();
  const int32_t dim1 = a[2].get<kind::Int32>();
  return swapdims_impl(a[0].get<kind::Any>(), dim0, dim1);
}

constexpr auto PERMUTE_DIMS_METHOD_DOC = forward_doc(
    "permute_dims($self, dims=None)", "Reorders the dims of an array (generalized transpose).", "permute_dims");
constexpr auto SWAPDIMS_METHOD_DOC =
    forward_doc("swapdims($self, dim0, dim1)", "Swaps two dims of an array.", "swapdims");
constexpr auto T_DOC = forward_property_doc(
    "Reverses all dims; shorthand for `permute_dims()` with no arguments.", "permute_dims");
// Method arguments start at index 0 because self takes the array's place; self still passes
// through shape_op_array inside the impl.
Ref permute_dims_method(PyObject* self, const Args& a) { return permute_dims_impl(self, a[0].opt<kind::Int32Seq>()); }
// dim0 is read into a local, so its conversion always comes before dim1's, which is the only read
// left inside the call.
Ref swapdims_method(PyObject* self, const Args& a) {
  const int32_t dim0 = a[0].get<kind::Int32>();
  return swapdims_impl(self, dim0, a[1].get<kind::Int32>());
}
// Takes no arguments and always reverses all dims, so on a 2-D array it is the matrix transpose.
Ref t_get(PyObject* self) { return permute_dims_impl(self, std::nullopt); }

const PyMethodDef FUNCTIONS[] = {
    function_def<PERMUTE_DIMS_DOC, permute_dims_fn>(),
    function_def<SWAPDIMS_DOC, swapdims_fn>(),
};
const PyMethodDef METHODS[] = {
    array_method<PERMUTE_DIMS_METHOD_DOC, permute_dims_method>(),
    array_method<SWAPDIMS_METHOD_DOC, swapdims_method>(),
};
// The null setter makes T a read-only attribute.
const PyGetSetDef PROPERTIES[] = {
    {"T", &getter<t_get>, nullptr, T_DOC.c_str(), nullptr},
};

}  // namespace

// This family registers free functions, Array methods and a property.
const Family PERMUTE_DIMS_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .properties = PROPERTIES};

}  // namespace vek::py
