/*
 * Python entry points for inserting length-1 dims: `vek.insert_dim`, its alias `vek.unsqueeze`,
 * and the two matching Array methods. All four reach `insert_dim_impl`, which reads the requested
 * positions as indices into the output shape. It resolves them against the output rank, sorts them
 * and rejects repeats. It then converts each position into a gap, meaning the source dim the new
 * dim lands in front of, and hands those gaps to a lazy `InsertDim` node wrapped in a new view.
 */
#include "vekpy/ops/shape_ops/insert_dim_fn.hpp"

#include <algorithm>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr char INSERT_DIM_DOC[] = R"(insert_dim(array, dim)
--

Inserts new length-1 dimensions at specified positions in an array's shape.

This matches `numpy.expand_dims`: each value in `dim` refers to a position in the
**output** (larger) shape, not the input shape. With `n = len(dim)` insertions the output
has `ndim + n` dimensions, and the new length-1 dims end up at exactly the requested output
positions while the original dimensions fill the rest in order. Negative values are
supported and are resolved against the output ndim (`ndim + n`).

Repeated output dims are rejected, exactly as in `numpy.expand_dims`. The inverse operation
is [`vek.remove_dim()`][vek.remove_dim] (which is also exposed as
[`vek.squeeze()`][vek.squeeze]).

Output dtype and total number of elements equal the input.

The result is a lazy view; no computation occurs until the array is read.

Args:
    array: Input array.
    dim: Output-shape index or tuple of indices at which to place new length-1
        dimensions. Negative values are resolved against the output ndim (`ndim + len(dim)`).

Returns:
    A [`vek.Array`][vek.Array] with new length-1 dims inserted at the specified positions.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([1, 2, 3]), dtype=np.int32)  # shape [3]
    assert vek.insert_dim(a, 0).shape == (1, 3)
    assert vek.insert_dim(a, 1).shape == (3, 1)
    assert vek.insert_dim(a, -1).shape == (3, 1)  # last dim of the output

    b = vek.compact(np.array([[1, 2, 3], [4, 5, 6]]), dtype=np.int32)  # shape [2, 3]
    # dims index the output shape: positions 0 and 2 become new length-1 dims
    assert vek.insert_dim(b, [0, 2]).shape == (1, 2, 1, 3)
    ```)";

constexpr char UNSQUEEZE_DOC[] = R"(unsqueeze(array, dim)
--

Inserts new length-1 dimensions at specified positions in an array's shape. Alias for [`vek.insert_dim()`][vek.insert_dim].

Like `numpy.expand_dims`, each value in `dim` indexes the output (larger) shape.

Args:
    array: Input array.
    dim: Output-shape index or tuple of indices at which to place new length-1
        dimensions. Negative values are resolved against the output ndim (`ndim + len(dim)`).

Returns:
    A [`vek.Array`][vek.Array] with new length-1 dims inserted at the specified positions.)";

Ref insert_dim_fn(const Args& a) {
  // `dim` is converted first: its errors come before any conversion of `array`.
  const ItemOrTuple<int32_t> dim = a[1].get<kind::Dims>();
  return insert_dim_impl(a[0].get<kind::Any>(), dim);
}

}  // namespace

Ref insert_dim_impl(PyObject* array_arg, const ItemOrTuple<int32_t>& dim) {
  Ref array = shape_op_array(array_arg);
  // An empty tuple returns the converted input unchanged, before any rank check.
  if (!dim.is_item() && dim.tuple().empty()) return array;

  // A single item is viewed as a one-element span over the local `single`, so one code path serves
  // both forms; the span must not outlive this call.
  const int32_t single = dim.is_item() ? dim.item() : 0;
  const std::span<const int32_t> given =
      dim.is_item() ? std::span<const int32_t>(&single, 1) : std::span<const int32_t>(dim.tuple());

  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const size_t ndim = storage.meta().shape.size();
  const size_t out_ndim = ndim + given.size();
  // The rank limit is checked before positions are resolved, so positions are always resolved
  // against a supported output rank.
  if (out_ndim > NDIM_MAX)
    raisef(PyExc_ValueError, "Cannot insert dims: output ndim {} exceeds maximum supported {}", out_ndim, NDIM_MAX);

  // Positions resolve against the output rank: on a 1-D input, dim -1 has out_ndim 2 and becomes
  // 1, placing the new dim last.
  DimList sorted = normalize_dims(given, out_ndim);
  // Sorting puts any repeats next to each other for the check below and puts the gaps in output
  // order.
  std::sort(sorted.begin(), sorted.end());
  for (size_t k = 1; k < sorted.size(); ++k)
    if (sorted[k] == sorted[k - 1])
      raisef(PyExc_ValueError, "repeated dim {} in `dim` argument to insert_dim", sorted[k]);

  // The k-th new dim in output order sits in front of the source dim that
  // the k new dims before it have pushed to its position.
  std::vector<size_t> gaps(sorted.size());
  // Because the sorted positions are distinct and non-negative, sorted[k] >= k, so the subtraction
  // never wraps. Each gap also lies in 0..ndim. Example: shape [2, 3] with dim [0, 2] gives gaps
  // {0, 1}, which yields the output [1, 2, 1, 3].
  for (size_t k = 0; k < sorted.size(); ++k) gaps[k] = sorted[k] - k;

  InsertDim node = into_py_result(InsertDim::make(storage, gaps));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

namespace {

constexpr auto UNSQUEEZE_METHOD_DOC =
    forward_doc("unsqueeze($self, dim)", "Inserts new length-1 dimensions at specified positions in the array's shape.",
                "unsqueeze");
constexpr auto INSERT_DIM_METHOD_DOC =
    forward_doc("insert_dim($self, dim)", "Inserts new length-1 dimensions at specified positions.", "insert_dim");
// The method form takes `dim` as `a[0]` and uses the instance as `array`.
Ref insert_dim_method(PyObject* self, const Args& a) { return insert_dim_impl(self, a[0].get<kind::Dims>()); }

// Both names bind the same `insert_dim_fn`; only the docstrings differ.
const PyMethodDef FUNCTIONS[] = {
    function_def<INSERT_DIM_DOC, insert_dim_fn>(),
    function_def<UNSQUEEZE_DOC, insert_dim_fn>(),
};
const PyMethodDef METHODS[] = {
    array_method<UNSQUEEZE_METHOD_DOC, insert_dim_method>(),
    array_method<INSERT_DIM_METHOD_DOC, insert_dim_method>(),
};

}  // namespace

// Registers both function names and both method names as one family.
const Family INSERT_DIM_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
