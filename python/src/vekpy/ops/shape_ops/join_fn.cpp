// `vek.concatenate` and `vek.stack`: arrays joined along an existing dim by
// a lazy Concatenate node, or along a new dim by a lazy Stack node. Neither
// promotes dtypes.
#include <vector>

#include "vek/ops/shape_ops/concatenate.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vek/ops/shape_ops/stack.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// Every entry point reads the sequence and the optional dim, then passes the items through
// joined_arrays, which gives Array objects, their storage handles and one shared rank. It then
// normalizes dim and either returns the lone input unchanged or wraps a new Concatenate, InsertDim
// or Stack node as a view over the first array. Because joined_arrays runs first, errors come in a
// fixed order: a bad item, then an empty sequence or mixed ranks, then a bad dim. Only free
// functions are registered; there are no Array methods or properties.
constexpr auto CONCATENATE_DOC = doc_concat(R"(concatenate(arrays, dim=0)
--

Joins a sequence of arrays along an existing dim.

All input arrays must have the same number of dimensions, the same dtype, and identical
sizes on every dim *except* the concatenation dim, along which their sizes may differ.
The output has the same number of dimensions as the inputs.

This function deviates from numpy in a few ways:

- all arrays must have the same dtype (numpy will upcast if they differ)
- all arrays must have the same number of dimensions (numpy will expand dims if they differ)

)", doc::LAZY_VIEW, R"(Args:
    arrays: Sequence of arrays to concatenate. All must have the same dtype and number
        of dimensions.
    dim: Dim along which to concatenate. Supports negative values.

Returns:
    A [`vek.Array`][vek.Array] formed by concatenating all inputs along the specified dim.

Examples:
    ```python
    import vek
    import numpy as np

    # 1-D: join end-to-end
    a = vek.compact(np.array([1, 2, 3]), dtype=np.int32)
    b = vek.compact(np.array([4, 5]), dtype=np.int32)
    assert vek.concatenate([a, b]).numpy().tolist() == [1, 2, 3, 4, 5]

    # 2-D: append rows (dim 0) or columns (dim 1 / dim -1)
    a = vek.compact(np.array([[1, 2], [3, 4]]), dtype=np.int32)
    b = vek.compact(np.array([[5, 6]]), dtype=np.int32)
    assert vek.concatenate([a, b], dim=0).numpy().shape == (3, 2)
    assert vek.concatenate([a, b.T], dim=1).numpy().shape == (2, 3)
    ```)");

// As in the concatenate doc, the leading signature line and the `--` separator follow the layout
// CPython reads as a text signature for builtins.
constexpr auto STACK_DOC = doc_concat(R"(stack(arrays, dim=0)
--

Joins a sequence of arrays along a **new** dim.

All input arrays must have identical shapes and the same dtype. A new dim of size equal
to the number of arrays is inserted at position `dim` in the output. The output has one
more dimension than the inputs - unlike [`vek.concatenate()`][vek.concatenate], which joins along an existing
dim.

This function deviates from numpy in a few ways:

- all arrays must have the same dtype (numpy will upcast if they differ)

)", doc::LAZY_VIEW, R"(Args:
    arrays: Sequence of arrays to stack. All must have identical shapes and the same dtype.
    dim: Position of the new dim in the output. Supports negative values.

Returns:
    A [`vek.Array`][vek.Array] with a new dim inserted and the inputs stacked along it.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([1, 2, 3]), dtype=np.int32)
    b = vek.compact(np.array([4, 5, 6]), dtype=np.int32)

    # Stack along a new leading dim -> shape [2, 3]
    s = vek.stack([a, b], dim=0).numpy()
    assert s.shape == (2, 3)
    assert s[0].tolist() == [1, 2, 3]

    # Stack along a new trailing dim -> shape [3, 2]
    s = vek.stack([a, b], dim=1).numpy()
    assert s.shape == (3, 2)
    assert s[:, 0].tolist() == [1, 2, 3]
    ```)");

// The items as Array objects and their storage handles, checked to be
// present and of one rank (which is returned).
struct Joined {
  // Owned references to the converted objects; arrays[0] later serves as the base passed to
  // new_view.
  std::vector<Ref> arrays;
  // One storage per array, in the same order as arrays; the node makers take these by move.
  std::vector<ArrayStorageAny> handles;
  // Rank of the first handle, which every other handle has been checked to match.
  size_t ndim = 0;
};

// Conversion by shape_op_arrays comes first, so a non-array item fails before the emptiness check.
Joined joined_arrays(const std::vector<Ref>& items) {
  Joined j;
  j.arrays = shape_op_arrays(items);
  for (const Ref& a : j.arrays) j.handles.push_back(array_of(a.get()).storage());
  // This must come before the handles[0] read below, which would be out of range for an empty
  // sequence.
  if (j.handles.empty()) raise(PyExc_ValueError, "arrays must contain at least one array");
  j.ndim = j.handles[0].meta().shape.size();
  // Only rank is compared here; dtype and per-dim sizes are not checked in this function.
  for (const ArrayStorageAny& h : j.handles)
    if (h.meta().shape.size() != j.ndim) raise(PyExc_ValueError, "All arrays must have the same number of dimensions");
  return j;
}

// Reads the sequence and dim (default 0) before any conversion, then normalizes dim against the
// shared rank. Example: two arrays of rank 2 with dim=-1 give d=1.
Ref concatenate_fn(const Args& a) {
  const std::vector<Ref> items = a[0].get<kind::ObjectSeq>();
  const int32_t dim = a[1].get_or<kind::Int32>(0);
  Joined j = joined_arrays(items);
  // Normalized before the single-array shortcut, so an out-of-range dim is still rejected when
  // only one array is given.
  const size_t d = normalize_dim(dim, j.ndim);
  // A single array comes back as the same object with no node; its Ref is moved out of j.
  if (j.arrays.size() == 1) return std::move(j.arrays[0]);
  // The handles are moved into the node, but j.arrays is untouched, so arrays[0] is still valid as
  // the view's base on the next line.
  Concatenate node = into_py_result(Concatenate::make(std::move(j.handles), d));
  return new_view(j.arrays[0].get(), ArrayStorageAny::make(std::move(node)));
}

// Uses the same front end as concatenate_fn, but dim ranges over ndim + 1 positions because the
// output has one more dim. Example: inputs of shape [3] (ndim 1) with dim=-1 give d=1, a new
// trailing position.
Ref stack_fn(const Args& a) {
  const std::vector<Ref> items = a[0].get<kind::ObjectSeq>();
  const int32_t dim = a[1].get_or<kind::Int32>(0);
  Joined j = joined_arrays(items);
  // The new dim may follow the last one: -(ndim + 1) <= dim <= ndim.
  const size_t d = normalize_dim(dim, j.ndim + 1);
  // One input placed before an existing dim is built as an InsertDim node instead of a one-element
  // Stack. With d == ndim, a trailing position, control falls through to Stack. Example: one array
  // of shape [3] with dim=0 takes this branch; with dim=1 it does not.
  if (j.arrays.size() == 1 && d < j.ndim) {
    InsertDim node = into_py_result(InsertDim::make(std::move(j.handles[0]), d));
    return new_view(j.arrays[0].get(), ArrayStorageAny::make(std::move(node)));
  }
  // Reached for two or more arrays, or for one array with d == ndim; all handles are moved in.
  Stack node = into_py_result(Stack::make(std::move(j.handles), d));
  return new_view(j.arrays[0].get(), ArrayStorageAny::make(std::move(node)));
}

// Registered below through JOIN_FAMILY as module-level functions only.
const PyMethodDef FUNCTIONS[] = {
    function_def<CONCATENATE_DOC, concatenate_fn>(),
    function_def<STACK_DOC, stack_fn>(),
};

}  // namespace

const Family JOIN_FAMILY = {.functions = FUNCTIONS};

}  // namespace vek::py
