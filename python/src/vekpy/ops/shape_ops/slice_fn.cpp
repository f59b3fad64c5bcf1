// `vek.slice` and `Array.slice`: a box of an array selected by a basic index,
// as a lazy Slice node, under a RemoveDim for the dims an integer selected.
#include <vector>

#include "vek/ops/shape_ops/remove_dim.hpp"
#include "vek/ops/shape_ops/slice.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/shape_ops/index.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The first line and the `--` line follow CPython's docstring signature convention, so the
// function's text signature reads `(array, index)`.
constexpr char SLICE_DOC[] = R"(slice(array, index)
--

Selects a sub-region of an array as a lazy view.

`index` takes the basic index forms of NumPy:

| form               | meaning                                  |
|--------------------|------------------------------------------|
| integer            | one position; the dim is removed         |
| slice `a:b`        | a range; the dim is kept                 |
| `...`              | fills the remaining dims                 |
| a tuple of these   | one entry per dim, from the first        |

Negative positions count from the end, dims the index does not reach are
taken whole, and at most one `...` may appear. The slice step must be 1.
Bounds are not clamped: a position or slice bound outside the dim raises
IndexError (a slice may start at the dim's length, selecting nothing).

The result is a lazy view; reading it reads only the selected region of the
input. A new array is returned on every call, even for an index that selects
everything.

Args:
    array: Input array.
    index: An integer, a slice of step 1, `...`, or a tuple of these.

Returns:
    A [`vek.Array`][vek.Array] over the selected region, without the dims an
    integer selected.

Raises:
    IndexError: A position or slice bound out of bounds, a slice start after
        its stop, too many indices, or more than one `...`.
    ValueError: A slice step other than 1.
    TypeError: An index item that is not an integer, a slice or `...`.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.asarray(np.arange(12, dtype=np.int32).reshape(3, 4))
    assert vek.slice(a, 1).numpy().tolist() == [4, 5, 6, 7]  # the dim is removed
    assert vek.slice(a, (slice(0, 2), slice(1, 3))).numpy().tolist() == [[1, 2], [5, 6]]
    assert a.slice((..., 2)).numpy().tolist() == [2, 6, 10]
    ```)";

// Builds the view in two stages. parse_basic_index resolves `index` against the input shape into a
// region and a per-dim flag for integer entries. A Slice node reads that region, and a RemoveDim
// over it drops the flagged dims. For shape (3, 4) and index 1, only flag 0 is set, so the Slice
// covers row 1 and RemoveDim leaves shape (4,).
Ref slice_impl(PyObject* array_arg, PyObject* index) {
  // Non-Array arguments are converted first, so the index is parsed against the converted array's
  // shape.
  Ref array = shape_op_array(array_arg);
  // `storage` is a reference into the Array object that `array` keeps alive until the return.
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const BasicIndex idx = parse_basic_index(index, storage.meta().shape);

  // The Slice node is built on every call, even when the region is the whole input, which is why
  // each call returns a new array.
  ArrayStorageAny node = ArrayStorageAny::make(into_py_result(Slice::from_region(storage, idx.region)));
  std::vector<size_t> integer_dims;
  // Flagged positions are collected in ascending order.
  for (size_t d = 0; d < idx.integer_dims.size(); ++d)
    if (idx.integer_dims[d]) integer_dims.push_back(d);
  // With no integer entries the Slice node is the result itself, with no RemoveDim layer.
  if (!integer_dims.empty())
    node = ArrayStorageAny::make(into_py_result(RemoveDim::make(std::move(node), integer_dims)));
  return new_view(array.get(), std::move(node));
}

// Argument 0 is the array and argument 1 the index, both passed on as raw objects.
Ref slice_fn(const Args& a) { return slice_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }

constexpr auto SLICE_METHOD_DOC =
    forward_doc("slice($self, index)", "Selects a sub-region of the array as a lazy view.", "slice");
Ref slice_method(PyObject* self, const Args& a) { return slice_impl(self, a[0].get<kind::Any>()); }

const PyMethodDef FUNCTIONS[] = {function_def<SLICE_DOC, slice_fn>()};
const PyMethodDef METHODS[] = {array_method<SLICE_METHOD_DOC, slice_method>()};

}  // namespace

const Family SLICE_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
