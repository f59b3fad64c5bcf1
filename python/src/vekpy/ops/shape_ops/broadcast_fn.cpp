/*
 * Python entry points `vek.broadcast` and `Array.broadcast`, which stretch length-1 dims of an
 * array to a larger shape of the same rank as a lazy view. Both the function and the method reduce
 * to `broadcast_impl`. It converts the input, resolves each requested extent into a concrete
 * target shape and, unless that shape equals the current one, wraps a `Broadcast` node in a new
 * view. `BROADCAST_FAMILY` exposes the pair for registration.
 */
#include "vekpy/ops/shape_ops/broadcast_fn.hpp"

#include <algorithm>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vek/ops/shape_ops/broadcast.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr char BROADCAST_DOC[] = R"(broadcast(array, shape)
--

Expands an array to a larger shape by repeating elements along length-1 dimensions.

`shape` must have the same number of dimensions as the input. For each dimension `d`,
either `shape[d] == input_shape[d]` (kept as-is) or `input_shape[d] == 1` (broadcast:
the single element is repeated `shape[d]` times). Any other combination raises an error.
`shape[d]` may be `-1` as a shorthand for `input_shape[d]` (keeps the dimension size
unchanged regardless of whether that dimension is 1 or larger).

`broadcast` is the lazy zero-cost case of replication restricted to length-1 dims. For
general element replication along a dim of any length use [`vek.repeat()`][vek.repeat]
(each element duplicated in place) or [`vek.tile()`][vek.tile] (the whole sequence
duplicated).

Output dtype equals the input dtype. Output shape equals `shape`.

The result is a lazy view; no data is copied until the array is read.

This function deviates from `numpy.broadcast_to`:

- `shape` must have the same number of dimensions as the input (numpy pads leading
  dimensions automatically)

Args:
    array: Array to broadcast.
    shape: Target shape. Must have the same number of dimensions as the input. Use `-1`
        to keep a dimension unchanged.

Returns:
    A [`vek.Array`][vek.Array] with the requested broadcast shape.

Examples:
    ```python
    import vek
    import numpy as np

    # Row vector [1, 3] -> matrix [2, 3]: every row becomes identical
    row = vek.compact(np.array([[1, 2, 3]]), dtype=np.int32)
    out = vek.broadcast(row, (2, 3)).numpy()
    assert out.shape == (2, 3)
    assert (out[0] == out[1]).all()

    # Column vector [3, 1] -> matrix [3, 2]: every column becomes identical
    col = vek.compact(np.array([[10], [20], [30]]), dtype=np.int32)
    out = vek.broadcast(col, (3, 2)).numpy()
    assert out[0, 0] == out[0, 1] == 10
    ```)";

Ref broadcast_fn(const Args& a) {
  // `shape` is converted first: its errors come before any conversion of `array`.
  const ItemOrTuple<int64_t> shape = a[1].get<kind::Shape>();
  return broadcast_impl(a[0].get<kind::Any>(), shape);
}

}  // namespace

// Builds the target shape dim by dim from `requested` and the current shape, then delegates the
// stretch itself to the `Broadcast` node.
Ref broadcast_impl(PyObject* array_arg, const ItemOrTuple<int64_t>& shape) {
  Ref array = shape_op_array(array_arg);
  const ArrayVec<int64_t, NDIM_MAX> requested = shape.into_dim_array();
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const DimDyn& current = storage.meta().shape;
  // Ranks must match exactly: no leading dims are padded, so (3,) to (2, 3) fails here rather than
  // broadcasting.
  if (requested.size() != current.size())
    raisef(PyExc_ValueError, "Cannot broadcast array of shape {} to shape {}: different number of dimensions", current,
           requested);

  DimDyn target;
  for (size_t d = 0; d < requested.size(); ++d) {
    const int64_t e = requested[d];
    // Only -1 is a placeholder; any other negative is rejected, while 0 passes through as a real
    // extent.
    if (e < -1) raisef(PyExc_ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got {}", e);
    // Example: current [1, 3] and requested (2, -1) give target [2, 3], since -1 copies current[1]
    // = 3.
    target.push_back(e == -1 ? current[d] : static_cast<uint64_t>(e));
  }
  // An unchanged shape returns the converted input itself, with no Broadcast node; this also
  // covers a request made only of -1 entries.
  if (target == current) return array;

  // The per-dim rule (equal extent, or source extent 1) is not checked in this loop; it is left to
  // `Broadcast::make`, whose result `into_py_result` unwraps.
  Broadcast<ArrayStorageAny> node = into_py_result(Broadcast<ArrayStorageAny>::make(storage, target));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

namespace {

constexpr auto BROADCAST_METHOD_DOC = forward_doc(
    "broadcast($self, shape)",
    "Expands the array to a larger shape by repeating elements along length-1 dimensions.", "broadcast");
// The method form has no array argument, so `shape` is `a[0]` and the instance stands in for
// `array`.
Ref broadcast_method(PyObject* self, const Args& a) { return broadcast_impl(self, a[0].get<kind::Shape>()); }

const PyMethodDef FUNCTIONS[] = {function_def<BROADCAST_DOC, broadcast_fn>()};
const PyMethodDef METHODS[] = {array_method<BROADCAST_METHOD_DOC, broadcast_method>()};

}  // namespace

// Groups the module-level function and the Array method under one family.
const Family BROADCAST_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
