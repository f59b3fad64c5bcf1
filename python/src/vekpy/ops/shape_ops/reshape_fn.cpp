// `vek.reshape` and `vek.flatten` with their Array methods: the elements in
// row-major order under a new shape, by a lazy Reshape node.
#include <vector>

#include "vek/ops/shape_ops/reshape.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// Two paths share reshape_to. reshape turns the requested entries into a concrete target, filling
// at most one -1 from the element count. flatten uses a single extent equal to that count.
// reshape_to compares the target with the current shape and returns the input object when they are
// equal, and otherwise builds a Reshape node as a view. Whether a fully given shape keeps the
// element count is not checked in this file. The free functions read shape before converting the
// array.
constexpr char RESHAPE_DOC[] = R"(reshape(array, shape)
--

Reinterprets an array with a different shape.

The total number of elements must be preserved: the product of `shape` must equal the
product of the original shape. Exactly one dimension in `shape` may be `-1`; that
dimension is inferred from the others and the total element count. It cannot be inferred,
and a `ValueError` ("Cannot infer dimension size") is raised, when the array has no
elements, another dimension in `shape` is `0`, or the others do not divide the count.

Output dtype equals the input dtype.

Like the other shape operations, the result is a lazy view; no data is copied until the array
is read. Reshape is uniquely prone to read-amplification, though: when the new shape is not
aligned with the original block boundaries, reading the view may decompress many more blocks
than the request appears to touch. When the result will be read more than once, materialize it
with [`vek.compact()`][vek.compact] to realign the block layout to `shape`.

Args:
    array: Array to reshape.
    shape: New shape. Exactly one dimension may be `-1` (inferred). Product must equal
        the total element count.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the new shape.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.asarray(np.arange(6, dtype=np.int32).reshape(2, 3))  # shape [2, 3]

    # Flatten
    assert vek.reshape(a, 6).numpy().tolist() == [0, 1, 2, 3, 4, 5]

    # Infer one dimension with -1
    assert vek.reshape(a, (-1, 2)).shape == (3, 2)
    ```)";

constexpr char FLATTEN_DOC[] = R"(flatten(array)
--

Collapses an array into a single dimension.

Equivalent to [`vek.reshape(array, n)`][vek.reshape] where `n` is the total number of
elements. Output dtype equals the input dtype. Output shape is `[n]`.

Like the other shape operations, the result is a lazy view; no data is copied until the array
is read. Reading the view may decompress many blocks if the original storage is block-based
and the flattened layout crosses block boundaries. When the result will be read more than
once, materialize it with [`vek.compact()`][vek.compact].

Args:
    array: Array to flatten.

Returns:
    A lazy 1-D [`vek.Array`][vek.Array] view containing all elements.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact([[1, 2, 3], [4, 5, 6]], dtype=np.int32)  # shape [2, 3]
    f = vek.flatten(a)
    assert f.numpy().shape == (6,)
    assert f.numpy().tolist() == [1, 2, 3, 4, 5, 6]
    ```)";

// Wrapping, as the inference rule counts.
uint64_t wrapping_product(std::span<const uint64_t> shape) {
  // Unsigned multiplication wraps modulo 2^64 instead of overflowing. An empty shape gives 1, so a
  // 0-D array counts as one element.
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// `array` already an Array object; the array itself when nothing changes.
Ref reshape_to(Ref array, const DimDyn& target) {
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  // Equal shapes return the same object, for example flatten on a 1-D array, or reshape of [2,3]
  // to (2,3).
  if (target == storage.meta().shape) return array;
  Reshape node = into_py_result(Reshape::make(storage, target));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

Ref reshape_array(Ref array, const ItemOrTuple<int64_t>& shape) {
  // Each entry is signed, so -1 can mark the inferred slot; at most NDIM_MAX entries are held.
  const ArrayVec<int64_t, NDIM_MAX> entries = shape.into_dim_array();
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const DimDyn& current = storage.meta().shape;

  // One pass sorts the entries: non-negative ones multiply into known, a single -1 marks the
  // inferred slot, and any other value is rejected. Example: array [2,3] with (-1,2) gives
  // known=2.
  uint64_t known = 1;
  std::optional<size_t> inferred;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] >= 0) {
      // known wraps like wrapping_product, and a 0 entry makes it 0, which later blocks inference.
      known *= static_cast<uint64_t>(entries[i]);
    } else if (entries[i] == -1) {
      // A second -1 fails at once, before the remaining entries are scanned.
      if (inferred) raise(PyExc_ValueError, "Only one dimension can be inferred (-1)");
      inferred = i;
    } else {
      raise(PyExc_ValueError, "shape must be non negative or -1");
    }
  }
  DimDyn target;
  // Entries are cast one for one; the slot at inferred is replaced below before target is used.
  for (int64_t e : entries) target.push_back(static_cast<uint64_t>(e));
  if (inferred) {
    const uint64_t total = wrapping_product(current);
    // Inference fails for an empty array, for a 0 among the given entries, or when known does not
    // divide total. Example: [2,3] with (4,-1) gives 6 % 4 = 2, so the error is raised; with
    // (-1,2), 6 / 2 = 3 fills the slot and the target is [3,2].
    if (total == 0 || known == 0 || total % known != 0) raise(PyExc_ValueError, "Cannot infer dimension size");
    target[*inferred] = total / known;
  }
  return reshape_to(std::move(array), target);
}

Ref reshape_impl(PyObject* array_arg, const ItemOrTuple<int64_t>& shape) {
  return reshape_array(shape_op_array(array_arg), shape);
}

Ref flatten_impl(PyObject* array_arg) {
  Ref array = shape_op_array(array_arg);
  // Exact: a shape whose product overflows has a zero extent (product 0).
  const uint64_t total = wrapping_product(array_of(array.get()).storage().meta().shape);
  // A one-entry shape, so a 1-D array comes back unchanged through reshape_to. Example: [2,3]
  // gives target [6].
  return reshape_to(std::move(array), DimDyn{total});
}

// `shape` is converted before `array`.
Ref reshape_fn(const Args& a) {
  const ItemOrTuple<int64_t> shape = a[1].get<kind::Shape>();
  return reshape_impl(a[0].get<kind::Any>(), shape);
}
Ref flatten_fn(const Args& a) { return flatten_impl(a[0].get<kind::Any>()); }

constexpr auto RESHAPE_METHOD_DOC =
    forward_doc("reshape($self, shape)", "Reinterprets an array with a different shape.", "reshape");
constexpr auto FLATTEN_METHOD_DOC =
    forward_doc("flatten($self)", "Collapses the array into a single dimension.", "flatten");
// shape is converted before the instance goes through shape_op_array inside reshape_impl.
Ref reshape_method(PyObject* self, const Args& a) { return reshape_impl(self, a[0].get<kind::Shape>()); }

const PyMethodDef FUNCTIONS[] = {
    function_def<RESHAPE_DOC, reshape_fn>(),
    function_def<FLATTEN_DOC, flatten_fn>(),
};
const PyMethodDef METHODS[] = {
    array_method<RESHAPE_METHOD_DOC, reshape_method>(),
    array_noargs_method<FLATTEN_METHOD_DOC, flatten_impl>(),
};

}  // namespace

// Registers free functions and Array methods; no properties.
const Family RESHAPE_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
