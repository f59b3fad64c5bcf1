// `vek.tile` and `Array.tile`: the whole array repeated along one dim by a
// lazy Tile node.
#include <optional>

#include "vek/ops/shape_ops/tile.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/ops/shape_ops/view_input.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr auto TILE_DOC = doc_concat(R"(tile(array, repeats, dim=None)
--

Replicates the array along a single dim.

The output shape matches the input except `shape[dim]` is multiplied by `repeats`. Element
`i` along the output dim comes from input element `i mod shape[dim]`, so the whole
sequence is repeated rather than each element in place. This differs from
[`vek.repeat()`][vek.repeat], which repeats each element. When the input dim already
has length 1, [`vek.broadcast()`][vek.broadcast] is a zero-cost alternative.

Unlike `numpy.tile`, this function only accepts a single integer `repeats` along a single
`dim`, and does not extend the array with new leading dims. `dim` must satisfy
`-ndim <= dim < ndim`.

)", doc::LAZY_VIEW, R"(Args:
    array: Input array.
    repeats: Number of times to repeat the array along `dim`. Must be non-negative.
    dim: Dim to tile along. Negative indices are supported. When `None` (the default),
        the input must be 1-D and the only dim is tiled.

Returns:
    A [`vek.Array`][vek.Array] with `shape[dim]` multiplied by `repeats`.

Examples:
    ```python
    import vek
    import numpy as np

    a = vek.compact(np.array([1, 2, 3]), dtype=np.int32)
    assert vek.tile(a, 2).numpy().tolist() == [1, 2, 3, 1, 2, 3]

    b = vek.compact(np.array([[1, 2], [3, 4]]), dtype=np.int32)
    assert vek.tile(b, 2, dim=0).numpy().tolist() == [[1, 2], [3, 4], [1, 2], [3, 4]]
    assert vek.tile(b, 2, dim=1).numpy().tolist() == [[1, 2, 1, 2], [3, 4, 3, 4]]

    # Zero repeats give an empty dim
    assert vek.tile(a, 0).shape == (0,)
    ```)");

// dim is resolved to a position in 0..ndim-1 before the repeats check, so an invalid dim raises
// even when repeats is 1. With a 2-D input, dim=-1 resolves to 1.
Ref tile_impl(PyObject* array_arg, uint64_t repeats, std::optional<int32_t> dim) {
  Ref array = shape_op_array(array_arg);
  const ArrayStorageAny& storage = array_of(array.get()).storage();
  const size_t d = normalize_dim_optional(dim, storage.meta().shape.size());
  // A repeat count of 1 builds no node and hands back the converted operand. For an Array argument
  // that is the caller's own object, so `vek.tile(a, 1) is a`.
  if (repeats == 1) return array;
  // Any other count, 0 included, becomes a Tile node over the input storage. A count of 0 gives
  // length 0 along d, and 2 on a length-3 dim gives length 6.
  Tile node = into_py_result(Tile::make(storage, repeats, d));
  return new_view(array.get(), ArrayStorageAny::make(std::move(node)));
}

// The arguments are converted before `array`.
Ref tile_fn(const Args& a) {
  const uint64_t repeats = a[1].get<kind::UInt64>();
  const auto dim = a[2].opt<kind::Int32>();
  return tile_impl(a[0].get<kind::Any>(), repeats, dim);
}

constexpr auto TILE_METHOD_DOC =
    forward_doc("tile($self, repeats, dim=None)", "Replicates the array along a single dim.", "tile");
// In the method `self` takes the place of `array`, so argument 0 is repeats and argument 1 is dim.
// repeats is still read before tile_impl converts the array.
Ref tile_method(PyObject* self, const Args& a) {
  const uint64_t repeats = a[0].get<kind::UInt64>();
  return tile_impl(self, repeats, a[1].opt<kind::Int32>());
}

// The function and the method reach the same tile_impl, so both share the dim checks and the
// repeats shortcut.
const PyMethodDef FUNCTIONS[] = {function_def<TILE_DOC, tile_fn>()};
const PyMethodDef METHODS[] = {array_method<TILE_METHOD_DOC, tile_method>()};

}  // namespace

const Family TILE_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
