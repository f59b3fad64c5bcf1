// `vek.repeat` and `Array.repeat`: each element repeated in place along one
// dim by a lazy Repeat node.
#include <optional>

#include "vek/ops/shape_ops/repeat.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The function and the method both end in repeat_impl. It converts the array, resolves the
// optional dim against the array's rank, and then either returns the input object when repeats is
// 1 or wraps a Repeat node as a view. In the free function, repeats and dim are read before the
// array is converted, so argument errors come first.
constexpr char REPEAT_DOC[] = R"(repeat(array, repeats, dim=None)
--

Repeats each element along the given dim.

Every element along `dim` is replicated `repeats` times. The output has the
same number of dimensions as the input; only `shape[dim]` changes, from `n` to
`n * repeats`. `repeats == 0` produces an empty output (matches numpy). `repeats == 1`
is the identity.

This differs from [`vek.tile()`][vek.tile]: `repeat` duplicates each element in place
`(a, b, c) -> (a, a, b, b, c, c)`, whereas `tile` duplicates the whole sequence
`(a, b, c) -> (a, b, c, a, b, c)`.

Output dtype equals the input dtype. The result is a lazy view; no computation occurs
until the array is read.

Args:
    array: Input array.
    repeats: Number of times to repeat each element along `dim`. Must be non-negative.
    dim: Dim along which to repeat. Supports negative values. `None` (default) is equivalent
        to `dim=0` for 1-D arrays, unsupported for higher dimensions (deviates from numpy).

Returns:
    A [`vek.Array`][vek.Array] with `shape[dim]` multiplied by `repeats`.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([1, 2, 3]), dtype=np.int32)
    assert vek.repeat(a, 2).numpy().tolist() == [1, 1, 2, 2, 3, 3]

    b = vek.compact(np.array([[1, 2], [3, 4]]), dtype=np.int32)
    assert vek.repeat(b, 2, dim=0).numpy().tolist() == [[1, 2], [1, 2], [3, 4], [3, 4]]
    assert vek.repeat(b, 2, dim=-1).numpy().tolist() == [[1, 1, 2, 2], [3, 3, 4, 4]]

    # Zero repeats give an empty dim
    assert vek.repeat(a, 0, dim=0).shape == (0,)
    ```)";

Ref repeat_impl(PyObject* array_arg, uint64_t repeats, std::optional<int32_t> dim) {
  Ref array = shape_op_array(array_arg);
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  // The dim is resolved before the repeats == 1 shortcut, so dim errors are raised even when no
  // node would be built.
  const size_t d = normalize_dim_optional(dim, storage.meta().shape.size());
  // Only 1 is a no-op. A count of 0 still builds a node; for example, shape [3] with repeats 0
  // goes on to Repeat::make.
  if (repeats == 1) return array;
  // storage is passed, not moved, because it belongs to the input Array.
  Repeat node = into_py_result(Repeat::make(storage, repeats, d));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

// The arguments are converted before `array`.
Ref repeat_fn(const Args& a) {
  // repeats is read as an unsigned 64-bit value, so no negative count reaches repeat_impl.
  const uint64_t repeats = a[1].get<kind::UInt64>();
  // dim stays optional here; normalize_dim_optional decides what an absent dim means.
  const auto dim = a[2].opt<kind::Int32>();
  return repeat_impl(a[0].get<kind::Any>(), repeats, dim);
}

constexpr auto REPEAT_METHOD_DOC =
    forward_doc("repeat($self, repeats, dim=None)", "Repeats each element along the given dim.", "repeat");
Ref repeat_method(PyObject* self, const Args& a) {
  // repeats is read into a local so its conversion comes before dim's, which is read inside the
  // call.
  const uint64_t repeats = a[0].get<kind::UInt64>();
  return repeat_impl(self, repeats, a[1].opt<kind::Int32>());
}

const PyMethodDef FUNCTIONS[] = {function_def<REPEAT_DOC, repeat_fn>()};
const PyMethodDef METHODS[] = {array_method<REPEAT_METHOD_DOC, repeat_method>()};

}  // namespace

// Registers the free function and the Array method.
const Family REPEAT_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
