/*
 * Implements `vek.compact` and `Array.compact`, which both funnel into compact_array.
 * compact_array resolves the params, turns the input into a source Array (wrapping non-vek inputs
 * and optionally casting), and compresses that source's storage into a fresh Compact node. It then
 * wraps the node in a new Array. The compression runs with the thread state released, while the
 * `source` reference keeps the array it reads alive. Both entries reach the Array type through
 * COMPACT_FAMILY, whose method name members.cpp must find in its METHOD_ORDER list or it panics.
 */
#include "vekpy/array/compact.hpp"

#include <optional>
#include <utility>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vek/array/compaction.hpp"
#include "vekpy/array/params.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/ops/cast_fn.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/entry.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"
#include "vekpy/py/numpy.hpp"

namespace vek::py {

namespace {

// The signature line followed by `--` is the CPython convention that lets Python read the text
// signature out of the docstring.
constexpr char COMPACT_DOC[] = R"(compact(array, *, dtype=None, params=None)
--

Compact any array-like object into a new [`vek.Array`][vek.Array] by compressing it into new blocks.

Accepts Python scalars, lists, tuples, NumPy arrays and anything
`numpy.asarray` accepts, as well as `vek` arrays.

A new compact array is always created: the data is decompressed and
compressed again even when the input already is a compact `vek` array.

Besides converting other objects, the main use is to materialise a lazy
operation chain, so that later reads decode its result instead of evaluating
the chain again. After shape-changing operations (`reshape`, `broadcast`,
`permute_dims`) compacting re-encodes the data with a block shape derived
again for the new shape. Only the extents pinned by an explicitly set
`block_shape` (see `block_shape_fixed_dims`) move along with their dims:
`permute_dims` (and `.T`, `swapdims`) permutes them, `broadcast` keeps them on
the dims it does not stretch, and `reshape` keeps them on some of the dims it
leaves whole, such as the leading dims when only later ones are split or merged.

When the source is a `vek` array, its storage's settings fill in what `params`
leaves unset: `block_size` and `read_size` each on their own; the block shape
when `block_shape` is unset, keeping the extents the source pinned (its choice
of pinned dims replaces any `block_shape_fixed_dims` given) and deriving the
others again; and the codec settings as one group: `codec`, `compression_level`
and `filters` are copied only when none of the three is set, and setting any
one of them gives the other two their defaults.

Args:
    array: The object to compact.
    dtype: The element type of the result: a NumPy dtype object, a dtype
        string or a type (anything `numpy.dtype()` accepts). None keeps the
        source's element type.
    params: Block-layout and codec settings, a dict with any of these keys
        (a key whose value is None counts as absent):

        - `block_shape`: the block extent of every dim, a sequence of ints,
          each at least 1 and at most the array's extent in that dim (1 for
          an empty dim). By default derived from `block_size` and the
          array's shape.
        - `block_shape_fixed_dims`: one bool per dim; the dims marked True
          keep their `block_shape` extent while the block shape is tuned.
        - `block_size`: the target size of one block in bytes (default: the
          size of the L1 data cache).
        - `read_size`: the size in bytes of the regions read at once, an int
          or a tuple `(min, max)`; `min` is raised to at least 1 and `max` to
          at least `min`.
        - `codec`: the compression codec; only `"zstd"` (the default).
        - `compression_level`: the zstd level, -128 to 127 (default 3).
        - `filters`: up to 4 of `"byte-shuffle"` and `"bit-shuffle"`, applied
          in list order before compression (default `["byte-shuffle"]`; `[]`
          compresses the raw bytes).

Returns:
    A new `Array` over compressed blocks.

Raises:
    ValueError: When `numpy.asarray` cannot convert the input, for more than
        8 dims, negative strides, an unsupported dtype, an unknown `codec` or
        filter and a `read_size` tuple of more than 2 ints.
    TypeError: For `params` of the wrong type and an unsupported cast.
    RuntimeError: When the settings do not fit the array, for example a
        `block_shape` of another length than the array's ndim, and for a
        `compression_level` out of range or more than 4 filters.

Examples:
    >>> a = vek.compact([1, 2, 3])
    >>> b = vek.compact(np.arange(12.0).reshape(3, 4))
    >>> c = vek.compact(a, params={"block_shape": [2]})   # two blocks
    >>> d = vek.compact((b + 1.0) * 2.0)                  # materialise a lazy chain
    >>> e = vek.compact(b.T, params={"block_shape": [4, 1]})  # pin the block shape after a transpose)";

// Arguments arrive by position: the array (required), then dtype and params; an absent optional
// becomes nullptr.
Ref compact_entry(const Args& a) {
  return compact_array(a[0].get<kind::Any>(), a[1].opt<kind::Any>().value_or(nullptr),
                       a[2].opt<kind::Dict>().value_or(nullptr));
}

}  // namespace

Ref compact_array(PyObject* array, PyObject* dtype, PyObject* params) {
  // An explicit None is treated like an absent argument, so `dtype=None` keeps the source's
  // element type and `params=None` means no settings.
  if (dtype == Py_None) dtype = nullptr;
  if (params == Py_None) params = nullptr;

  // Params errors come first, before the input is looked at.
  const ArrayParams input_params = resolve_array_params(params);
  // The resolved params travel with the conversion, so a non-vek input is already laid out by them
  // before compaction.
  Operand op = Operand::from_any_with_params(array, input_params, false);
  // A vek array input is reused as the source object itself; any other input is wrapped in a new
  // Array first. In both cases the input's own storage is only read.
  Ref source = op.is_array() ? std::move(op.array().object) : new_array(std::move(op).into_array());
  // The cast comes before compaction, so the new blocks are encoded at the requested element type
  // rather than the source's.
  if (dtype) source = cast_array_to(source.get(), dtype);

  // Parsed again: converting the input may have run Python code.
  ArrayParams params_for_run = resolve_array_params(params);
  // The reference stays valid for the whole run because `source` owns the array it points into.
  const Array& from = array_of(source.get());
  Compact node = run_released([&] {
    // Given back before the thread state is restored.
    const ContextGuard ctx = from.read_ctx();
    // The storage settings of the source fill in what `params_for_run` leaves unset, as the
    // docstring describes.
    return into_py_result(compact_with(from.storage(), params_for_run, *ctx));
  });
  // The result is always a new Array, even when the input already was a compact vek array.
  return new_array(ArrayStorageAny::make(std::move(node)));
}

namespace {

// The method form has no `dtype` parameter, unlike the function.
constexpr auto COMPACT_METHOD_DOC = forward_doc(
    "compact($self, *, params=None)",
    "Copies the data of the array into a new compact array by compressing it into new blocks.", "compact");
Ref compact_method(PyObject* self, const Args& a) {
  // With the instance as the array and no dtype, a method call matches `vek.compact(self,
  // params=...)`.
  return compact_array(self, nullptr, a[0].opt<kind::Dict>().value_or(nullptr));
}

const PyMethodDef FUNCTIONS[] = {function_def<COMPACT_DOC, compact_entry>()};
const PyMethodDef METHODS[] = {array_method<COMPACT_METHOD_DOC, compact_method>()};

}  // namespace

// This family adds no properties or type slots, only the one function and the one method.
const Family COMPACT_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
