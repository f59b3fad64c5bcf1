// The reductions `vek.sum`, `mean`, `var`, `std`, `min`, `max`, `argmin`,
// `argmax`, `any`, `all` and `product` with their Array methods: the dims
// resolved against the input, a row of the operation's dispatch table
// picked by the input's element type, a lazy reduction node built over it,
// and for keepdim an InsertDim that puts the reduced dims back as length 1.
// Nothing is read: reading the result runs the reduction read engine.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "vek/ops/reduction/reduction.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/doc.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"
#include "vekpy/util/dims.hpp"

namespace vek::py {

namespace reduction {

// The records a reduction hands its row constructor: the dims to reduce,
// normalised but in the caller's order (the node checks repeats), plus
// ddof for var and std; argmin and argmax reduce one dim.
struct DimsArgs {
  // Left empty by every caller and filled in by multi_reduction once the input's ndim is known.
  DimList dims;
};
struct DimsDdofArgs {
  // Same late filling as DimsArgs::dims; the node receives a span over this list.
  DimList dims;
  // Taken from Python as a float, 0.0 when absent, and handed unchanged to the kernel type's
  // constructor.
  double ddof;
};
struct DimArgs {
  // Already non-negative: arg_reduction resolves it with normalize_dim_optional before dispatch.
  uint64_t dim;
};

using MultiTable = LazyOpDescriptor<1, DimsArgs>;
using VarTable = LazyOpDescriptor<1, DimsDdofArgs>;
using ArgTable = LazyOpDescriptor<1, DimArgs>;

namespace {

// Sum, Mean, Min, Max, Any, All and Product share this shape: the node gets the input and a span
// that views args.dims, which lives in the lambda's by-value parameter while make runs.
template <template <typename> typename Node>
constexpr auto MAKE_MULTI = []<Element T>(IntoType<T> input, DimsArgs args) {
  return Node<T>::make(std::move(input), args.dims.span());
};
// K is the kernel built from ddof alone: VarianceKernel for Variance and StandardDeviationKernel
// for StandardDeviation, the only two pairings used below.
template <template <typename> typename Node, typename K>
constexpr auto MAKE_VAR = []<Element T>(IntoType<T> input, DimsDdofArgs args) {
  return Node<T>::make(std::move(input), args.dims.span(), K{args.ddof});
};
// ArgMin and ArgMax take one dim as a plain integer, not a span.
template <template <typename> typename Node>
constexpr auto MAKE_ARG = []<Element T>(IntoType<T> input, DimArgs args) {
  return Node<T>::make(std::move(input), args.dim);
};

// Every row but those of any and all takes exactly its own element type;
// the orders are the tables' lookup orders.
template <typename Args, auto Ctor>
std::vector<OpFnDescriptor<1, Args>> all_type_rows() {
  // Fourteen rows from bool to Complex<double>; under CastKind::Exact an input of any of these
  // dtypes matches its own row and is never cast, so the node's element type always equals the
  // input's.
  return OpFnDescriptor<1, Args>::template same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t,
                                                          int32_t, uint64_t, int64_t, f16, float, double,
                                                          Complex<float>, Complex<double>>(CastKind::Exact);
}
template <auto Ctor>
std::vector<OpFnDescriptor<1, DimsArgs>> product_rows() {
  // Thirteen rows: the list of all_type_rows without bool, so a bool input finds no row and is
  // refused, as the product docstring states.
  return OpFnDescriptor<1, DimsArgs>::same_type_rows<Ctor, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                                                     uint64_t, int64_t, f16, float, double, Complex<float>,
                                                     Complex<double>>(CastKind::Exact);
}
template <auto Ctor>
std::vector<OpFnDescriptor<1, DimsArgs>> min_max_rows() {
  // Twelve rows ending at double: complex inputs find no row for min or max.
  return OpFnDescriptor<1, DimsArgs>::same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t,
                                                     int32_t, uint64_t, int64_t, f16, float, double>(
      CastKind::Exact);
}
// Signed before unsigned at 32 and 64 bits.
template <auto Ctor>
std::vector<OpFnDescriptor<1, DimArgs>> arg_rows() {
  // The same twelve types as min_max_rows; only the position of the 32- and 64-bit signed and
  // unsigned rows differs.
  return OpFnDescriptor<1, DimArgs>::same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, int32_t,
                                                    uint32_t, int64_t, uint64_t, f16, float, double>(
      CastKind::Exact);
}
// One bool row that admits every element type: the input is cast to bool.
template <auto Ctor>
std::vector<OpFnDescriptor<1, DimsArgs>> bool_rows() {
  // CastKind::Any lets this single bool row admit any input; the input is cast to bool first, so
  // Any and All only ever see bool elements, and for example an f64 array of 0.0 and 2.5 reduces
  // as False and True.
  return OpFnDescriptor<1, DimsArgs>::same_type_rows<Ctor, bool>(CastKind::Any);
}

}  // namespace

namespace sum {
// Each operation has its own namespace with a DISPATCH_TABLE, so the body templates below can take
// the table by reference as a non-type template parameter.
constinit const MultiTable DISPATCH_TABLE("sum", [] { return all_type_rows<DimsArgs, MAKE_MULTI<Sum>>(); });
}  // namespace sum
namespace mean {
constinit const MultiTable DISPATCH_TABLE("mean", [] { return all_type_rows<DimsArgs, MAKE_MULTI<Mean>>(); });
}  // namespace mean
namespace var {
// var and std build from the same row list with DimsDdofArgs and differ only in node and kernel
// type.
constinit const VarTable DISPATCH_TABLE("var", [] {
  return all_type_rows<DimsDdofArgs, MAKE_VAR<Variance, VarianceKernel>>();
});
}  // namespace var
namespace std_ {
// The namespace is std_ because std already names the standard library namespace.
constinit const VarTable DISPATCH_TABLE("std", [] {
  return all_type_rows<DimsDdofArgs, MAKE_VAR<StandardDeviation, StandardDeviationKernel>>();
});
}  // namespace std_
namespace min {
// min and max share min_max_rows and the DimsArgs record of sum; only the node type differs.
constinit const MultiTable DISPATCH_TABLE("min", [] { return min_max_rows<MAKE_MULTI<Min>>(); });
}  // namespace min
namespace max {
constinit const MultiTable DISPATCH_TABLE("max", [] { return min_max_rows<MAKE_MULTI<Max>>(); });
}  // namespace max
namespace argmin {
// argmin and argmax use ArgTable, so their row constructor receives a single dim instead of a
// list.
constinit const ArgTable DISPATCH_TABLE("argmin", [] { return arg_rows<MAKE_ARG<ArgMin>>(); });
}  // namespace argmin
namespace argmax {
constinit const ArgTable DISPATCH_TABLE("argmax", [] { return arg_rows<MAKE_ARG<ArgMax>>(); });
}  // namespace argmax
namespace any {
// any and all use MultiTable like sum, but with the one casting bool row.
constinit const MultiTable DISPATCH_TABLE("any", [] { return bool_rows<MAKE_MULTI<Any>>(); });
}  // namespace any
namespace all {
constinit const MultiTable DISPATCH_TABLE("all", [] { return bool_rows<MAKE_MULTI<All>>(); });
}  // namespace all
namespace product {
// product has its own list without bool.
constinit const MultiTable DISPATCH_TABLE("product", [] { return product_rows<MAKE_MULTI<Product>>(); });
}  // namespace product

// The reduced dims put back as length-1 dims: the sorted dims, each less
// the number of dims before it, are gaps of the result (non-decreasing and
// within its ndim, so InsertDim accepts them).
ArrayStorageAny keepdim_after_multi_reduction(ArrayStorageAny result, const DimList& dims) {
  // A copy, so sorting leaves the caller's order, which the node received, untouched; repeats
  // never get here because the node refuses them during dispatch, which runs first.
  DimList sorted = dims;
  std::sort(sorted.begin(), sorted.end());
  ArrayVec<size_t, NDIM_MAX> gaps;
  // Subtracting i turns input positions into gaps of the smaller result: reducing dims {3, 1} of a
  // (a, b, c, d) input leaves (a, c), sorted {1, 3} becomes gaps {1, 2}, and inserting there gives
  // (a, 1, c, 1).
  for (size_t i = 0; i < sorted.size(); ++i) gaps.push_back(sorted[i] - i);
  // The InsertDim node goes through into_py_result and is then wrapped back into a type-erased
  // handle so the caller can treat it like any other result.
  return ArrayStorageAny::make(into_py_result(InsertDim::make(std::move(result), gaps.span())));
}

namespace {

// The input's storage: an Array's own handle, else what the operand
// becomes (zero-copy plain storage, or a 0-d scalar leaf).
ArrayStorageAny input_storage(PyObject* array) {
  // scalar_only is false, so Arrays, NumPy arrays, array-likes and Python scalars are all
  // accepted; default ArrayParams supply the params for the zero-copy view and for a scalar leaf
  // alike.
  return Operand::from_any_with_params(array, ArrayParams(), false).into_array();
}

// Every dim of the input when none is given, else the given ones (at most
// 8, each within -ndim..ndim-1) made non-negative, in the caller's order.
DimList resolve_dims(const std::optional<ItemOrTuple<int32_t>>& dim, size_t ndim) {
  // No dim means every dim in order, 0 to ndim-1; a 0-d input gives an empty list, so nothing is
  // reduced and the result stays 0-d.
  if (!dim) {
    DimList all;
    for (size_t d = 0; d < ndim; ++d) all.push_back(d);
    return all;
  }
  // A single int and a one-element tuple give the same list, so dim=1 and dim=(1,) resolve alike;
  // for example dim=(-1, 0) on a 3-d input becomes {2, 0}.
  const ArrayVec<int32_t, NDIM_MAX> given = dim->into_dim_array();
  return normalize_dims(given.span(), ndim);
}

template <typename Args>
Ref multi_reduction(const LazyOpDescriptor<1, Args>& table, PyObject* array,
                    const std::optional<ItemOrTuple<int32_t>>& dim, bool keepdim, Args args) {
  // The input is converted before the dims are resolved because resolve_dims needs its ndim.
  ArrayStorageAny input = input_storage(array);
  args.dims = resolve_dims(dim, input.meta().shape.size());
  // A separate copy is needed because args is moved into dispatch_args while keepdim still needs
  // the list afterwards.
  const DimList dims = args.dims;
  // The table is unary, so the operand list holds only the input, already storage; the row is
  // chosen by its element type.
  ArrayStorageAny result = table.dispatch_args({Operand(std::move(input))}, std::move(args));
  // keepdim only changes the shape: the reduction node is built first and the length-1 dims are
  // inserted over its result.
  if (keepdim) result = keepdim_after_multi_reduction(std::move(result), dims);
  return new_array(std::move(result));
}

Ref arg_reduction(const ArgTable& table, PyObject* array, std::optional<int32_t> dim, bool keepdim) {
  ArrayStorageAny input = input_storage(array);
  // A missing dim is resolved here from the input's ndim; per ARGS_ARG it is only allowed for 1-d
  // input, which then reduces dim 0.
  const size_t d = normalize_dim_optional(dim, input.meta().shape.size());
  ArrayStorageAny result = table.dispatch_args({Operand(std::move(input))}, DimArgs{d});
  // One dim was reduced, so d itself is the gap for the length-1 dim: argmin over dim 1 of a (2,
  // 3, 4) input gives (2, 4), and inserting at 1 restores (2, 1, 4).
  if (keepdim) result = ArrayStorageAny::make(into_py_result(InsertDim::make(std::move(result), d)));
  return new_array(std::move(result));
}

// ---- Docstrings ----------------------------------------------------------

constexpr char ARGS_MULTI[] = R"(Args:
    array: The input: an [`vek.Array`][vek.Array], a NumPy array or anything
        `numpy.asarray` accepts, or a Python scalar (a 0-d array).
    dim: The dim to reduce, or a tuple of dims. Negative values count from the
        last dim. None (the default) reduces over all dims and returns a scalar
        (a 0-d array).
    keepdim: If True, the reduced dims stay in the result as length-1 dims.
)";

// Unlike ARGS_MULTI, dim is one int, not a tuple, and no scalar input is listed.
constexpr char ARGS_ARG[] = R"(Args:
    array: The input: an [`vek.Array`][vek.Array], a NumPy array or anything
        `numpy.asarray` accepts.
    dim: The one dim to reduce; negative values count from the last dim. It may
        be omitted only for 1-d input, which is then reduced to a 0-d result.
    keepdim: If True, the reduced dim stays in the result as a length-1 dim.
)";

// Indented to sit inside the Args block, which is why var and std insert it between ARGS_MULTI and
// RETURNS_LAZY.
constexpr char DDOF_ARG[] = R"(    ddof: Delta degrees of freedom: the divisor is `R - ddof`, R being the
        number of elements reduced into each result element. 0.0 (the default)
        gives the population value, 1.0 the sample value.
)";

// The leading blank line separates Returns from the Args block that always precedes it.
constexpr char RETURNS_LAZY[] = R"(
Returns:
    A lazy [`vek.Array`][vek.Array]; nothing is computed until it is read.

)";

// Each full docstring opens with the Python signature followed by a "--" line and a blank line,
// the form CPython reads as a text signature.
constexpr auto SUM_DOC = doc_concat(R"(sum(array, dim=None, *, keepdim=False)
--

Reduces one or more dims by summing all elements.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `bool`, `f16`,
`f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

Signed integers accumulate into `i64` and unsigned integers into `u64`; a `bool`
array sums into `u64` (the count of True). Floats and complex keep their width
(`f16` is summed in `f16`). A 64-bit accumulator wraps on overflow. An empty
reduction returns 0 (`-0.0` for floats).

Float sums are pairwise: fixed blocks, lane positions and split points decide the
order of the additions, so the same data read the same way gives the same bits.
`f32`, `f64` and complex sums may differ from NumPy's in the last places. An `f16`
sum, rounded to `f16` at every addition, can drift much further: NumPy adds
float16 in `f32`, so 1000 times `0.1` sums to 100.0 there and to 100.875 here.
Cast first for a wider sum: `a.cast(np.float32).sum()`.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32))
    assert vek.sum(a).item() == 21
    assert vek.sum(a).dtype == np.int64
    assert np.array_equal(vek.sum(a, dim=0).numpy(), [5, 7, 9])
    assert np.array_equal(a.sum(dim=-1, keepdim=True).numpy(), [[6], [15]])
    assert vek.sum(vek.compact(np.array([True, False, True]))).item() == 2
    ```)");

// The dtype list equals all_type_rows; the output dtypes described here come from the Mean node,
// not from this file.
constexpr auto MEAN_DOC = doc_concat(R"(mean(array, dim=None, *, keepdim=False)
--

Computes the arithmetic mean along one or more dims.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `bool`, `f16`,
`f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

Integers and `bool` give `f64` (the 64-bit sum divided by the count); `f32`, `f64`
and complex keep their width, the sum being that of [`vek.sum()`][vek.sum]. `f16`
gives `f16` as NumPy computes it: the elements are summed in `f32` (in the order of
[`vek.sum()`][vek.sum]), divided by the count in `f32` and rounded once to `f16`. A
reduction over a dim of length 0 is refused.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[1, 2], [3, 4]], dtype=np.int8))
    assert vek.mean(a).item() == 2.5
    assert vek.mean(a).dtype == np.float64
    assert np.array_equal(vek.mean(a, dim=1).numpy(), [1.5, 3.5])
    f = vek.compact(np.array([1.0, 2.0, 4.0], dtype=np.float32))
    assert f.mean().dtype == np.float32
    ```)");

// var and std document ddof after the Args block through DDOF_ARG; the list of dtypes matches
// all_type_rows.
constexpr auto VAR_DOC = doc_concat(R"(var(array, dim=None, *, keepdim=False, ddof=0.0)
--

Computes the variance along one or more dims.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `bool`, `f16`,
`f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

The result is real-valued: integers and `bool` give `f64`, real floats keep their
width, complex gives its component type (the mean of the squared moduli of the
deviations). It is computed in `f64` with Welford's method and pairwise merges.
`ddof` 0.0 gives the population variance, 1.0 the sample variance; when `ddof` is
at least the number of reduced elements the result is NaN. A reduction over a dim
of length 0 is refused.

)", ARGS_MULTI, DDOF_ARG, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([2, 4, 4, 4, 5, 5, 7, 9], dtype=np.int32))
    assert vek.var(a).item() == 4.0
    assert a.var(ddof=1.0).item() == 32 / 7
    c = vek.compact(np.array([1 + 1j, -1 - 1j], dtype=np.complex128))
    assert vek.var(c).dtype == np.float64 and vek.var(c).item() == 2.0
    ```)");

constexpr auto STD_DOC = doc_concat(R"(std(array, dim=None, *, keepdim=False, ddof=0.0)
--

Computes the standard deviation along one or more dims.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `bool`, `f16`,
`f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

The square root of [`vek.var()`][vek.var], taken in the result's precision; for
`f16`, the root of the `f64` variance rounded once to `f16`, so the standard
deviation is finite up to 65504 even where the `f16` variance overflows. The
result is real-valued: integers and `bool` give `f64`, real floats keep their width,
complex gives its component type. `ddof` 0.0 gives the population value, 1.0 the
sample value; when `ddof` is at least the number of reduced elements the result is
NaN. A reduction over a dim of length 0 is refused.

)", ARGS_MULTI, DDOF_ARG, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[2.0, 4.0, 4.0, 4.0], [5.0, 5.0, 7.0, 9.0]], dtype=np.float32))
    assert vek.std(a).item() == 2.0
    assert vek.std(a).dtype == np.float32
    assert np.array_equal(a.std(dim=1).numpy(), np.array([np.sqrt(0.75), np.sqrt(2.75)], dtype=np.float32))
    assert np.isnan(vek.std(np.array([1.0]), ddof=1.0).item())
    ```)");

// No complex dtype is listed, matching min_max_rows.
constexpr auto MIN_DOC = doc_concat(R"(min(array, dim=None, *, keepdim=False)
--

Reduces one or more dims by taking the minimum element.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`.

The result has the input's dtype. A NaN anywhere in a reduced set gives NaN (the
canonical quiet NaN when more than one element is reduced). The minimum of `bool`
values is their logical AND. A reduction over a dim of length 0 is refused.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[3, -1, 2], [0, 5, -7]], dtype=np.int16))
    assert vek.min(a).item() == -7
    assert np.array_equal(vek.min(a, dim=0).numpy(), [0, -1, -7])
    f = vek.compact(np.array([1.0, np.nan, 0.5]))
    assert np.isnan(f.min().item())
    ```)");

constexpr auto MAX_DOC = doc_concat(R"(max(array, dim=None, *, keepdim=False)
--

Reduces one or more dims by taking the maximum element.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`.

The result has the input's dtype. A NaN anywhere in a reduced set gives NaN (the
canonical quiet NaN when more than one element is reduced). The maximum of `bool`
values is their logical OR. A reduction over a dim of length 0 is refused.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[3, -1, 2], [0, 5, -7]], dtype=np.int16))
    assert vek.max(a).item() == 5
    assert np.array_equal(vek.max(a, dim=1).numpy(), [3, 5])
    assert a.max(dim=(0, 1), keepdim=True).shape == (1, 1)
    ```)");

// The dtype list matches arg_rows; the text on a missing dim matches the normalize_dim_optional
// call in arg_reduction.
constexpr auto ARGMIN_DOC = doc_concat(R"(argmin(array, dim=None, *, keepdim=False)
--

Returns the index of the minimum element along a single dim.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`.

The result dtype is `u64`. Ties give the first index; for floats the first NaN's
index wins over every number. Without `dim` a 1-d input is reduced over dim 0 to a
0-d result; other inputs need `dim`. A reduction over a dim of length 0 is refused.

)", ARGS_ARG, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([3, 1, 1, 2], dtype=np.int32))
    assert vek.argmin(a).item() == 1
    assert vek.argmin(a).dtype == np.uint64
    m = vek.compact(np.array([[4.0, 2.0], [1.0, np.nan]]))
    assert np.array_equal(vek.argmin(m, dim=1).numpy(), [1, 1])
    assert m.argmin(dim=0, keepdim=True).shape == (1, 2)
    ```)");

constexpr auto ARGMAX_DOC = doc_concat(R"(argmax(array, dim=None, *, keepdim=False)
--

Returns the index of the maximum element along a single dim.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`.

The result dtype is `u64`. Ties give the first index; for floats the first NaN's
index wins over every number. Without `dim` a 1-d input is reduced over dim 0 to a
0-d result; other inputs need `dim`. A reduction over a dim of length 0 is refused.

)", ARGS_ARG, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1, 3, 3, 2], dtype=np.uint8))
    assert vek.argmax(a).item() == 1
    m = vek.compact(np.array([[1.0, 5.0, 5.0], [np.nan, 0.0, 9.0]]))
    assert np.array_equal(vek.argmax(m, dim=-1).numpy(), [1, 0])
    ```)");

// Only bool is listed as supported because bool_rows has one row; every other dtype reaches it
// through the cast.
constexpr auto ANY_DOC = doc_concat(R"(any(array, dim=None, *, keepdim=False)
--

Reduces one or more dims with logical OR: returns `True` if any element is truthy.

Supported dtypes: `bool`; every other dtype is accepted and first cast to `bool`
(zero to False, anything else to True).

The result dtype is `bool`. An empty reduction gives False.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[0.0, 0.0], [0.0, 2.5]]))
    assert vek.any(a).item() is True
    assert np.array_equal(vek.any(a, dim=1).numpy(), [False, True])
    assert vek.any(np.zeros((0,), dtype=np.int32)).item() is False
    ```)");

constexpr auto ALL_DOC = doc_concat(R"(all(array, dim=None, *, keepdim=False)
--

Reduces one or more dims with logical AND: returns `True` if all elements are truthy.

Supported dtypes: `bool`; every other dtype is accepted and first cast to `bool`
(zero to False, anything else to True).

The result dtype is `bool`. An empty reduction gives True.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[1, 2], [0, 3]], dtype=np.int64))
    assert vek.all(a).item() is False
    assert np.array_equal(vek.all(a, dim=0).numpy(), [False, True])
    assert vek.all(np.zeros((0,), dtype=np.float32)).item() is True
    ```)");

// bool is excluded here and in product_rows alike.
constexpr auto PRODUCT_DOC = doc_concat(R"(product(array, dim=None, *, keepdim=False)
--

Reduces one or more dims by multiplying all elements.

Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `Complex<f32>`, `Complex<f64>`; `bool` is not supported.

Signed integers accumulate into `i64` and unsigned integers into `u64`, wrapping on
overflow; floats and complex keep their width. An empty reduction returns 1. Float
products are grouped in fixed lane positions, which decides their rounding.

)", ARGS_MULTI, RETURNS_LAZY, R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([[1, 2], [3, 4]], dtype=np.int8))
    assert vek.product(a).item() == 24
    assert vek.product(a).dtype == np.int64
    assert np.array_equal(a.prod(dim=0).numpy(), [3, 8])
    assert vek.product(np.ones((2, 0)), dim=1).numpy().tolist() == [1.0, 1.0]
    ```)");

// ---- Bodies --------------------------------------------------------------
// Arguments convert in declaration order: dim, keepdim, ddof; the array
// only then, in the body.

std::optional<ItemOrTuple<int32_t>> dims_of(const Arg& a) { return a.opt<kind::Dims>(); }
// get_or supplies the defaults: keepdim False, ddof 0.0.
bool keepdim_of(const Arg& a) { return a.get_or<kind::Bool>(false); }
double ddof_of(const Arg& a) { return a.get_or<kind::Float>(0.0); }

// Function forms take the array as a[0] and the options from a[1]; the method forms below read the
// same options one position earlier, because self is the array.
template <const MultiTable& TABLE>
Ref multi_fn(const Args& a) {
  // dim and keepdim are converted before the array is touched, so a bad dim is reported ahead of
  // an unconvertible array.
  const auto dim = dims_of(a[1]);
  const bool keepdim = keepdim_of(a[2]);
  // DimsArgs{} starts empty; multi_reduction fills in dims after converting the input.
  return multi_reduction(TABLE, a[0].get<kind::Any>(), dim, keepdim, DimsArgs{});
}
template <const MultiTable& TABLE>
Ref multi_method(PyObject* self, const Args& a) {
  // self already is the Array, so the method's Args start at dim.
  const auto dim = dims_of(a[0]);
  const bool keepdim = keepdim_of(a[1]);
  return multi_reduction(TABLE, self, dim, keepdim, DimsArgs{});
}
template <const VarTable& TABLE>
Ref var_fn(const Args& a) {
  const auto dim = dims_of(a[1]);
  const bool keepdim = keepdim_of(a[2]);
  const double ddof = ddof_of(a[3]);
  // ddof rides in DimsDdofArgs beside the still-empty dims, in the order the record declares them.
  return multi_reduction(TABLE, a[0].get<kind::Any>(), dim, keepdim, DimsDdofArgs{{}, ddof});
}
template <const VarTable& TABLE>
Ref var_method(PyObject* self, const Args& a) {
  const auto dim = dims_of(a[0]);
  const bool keepdim = keepdim_of(a[1]);
  const double ddof = ddof_of(a[2]);
  return multi_reduction(TABLE, self, dim, keepdim, DimsDdofArgs{{}, ddof});
}
template <const ArgTable& TABLE>
Ref arg_fn(const Args& a) {
  // Arg reductions accept one Int32 dim or none, never a tuple of dims.
  const std::optional<int32_t> dim = a[1].opt<kind::Int32>();
  const bool keepdim = keepdim_of(a[2]);
  return arg_reduction(TABLE, a[0].get<kind::Any>(), dim, keepdim);
}
template <const ArgTable& TABLE>
Ref arg_method(PyObject* self, const Args& a) {
  // Same single-dim rule as arg_fn, read from a[0] because self is the array.
  const std::optional<int32_t> dim = a[0].opt<kind::Int32>();
  const bool keepdim = keepdim_of(a[1]);
  return arg_reduction(TABLE, self, dim, keepdim);
}

// Each summary repeats the first sentence of its full docstring, so the method docs match the
// functions.
constexpr char SUM_SUMMARY[] = "Reduces one or more dims by summing all elements.";
constexpr char MEAN_SUMMARY[] = "Computes the arithmetic mean along one or more dims.";
constexpr char VAR_SUMMARY[] = "Computes the variance along one or more dims.";
constexpr char STD_SUMMARY[] = "Computes the standard deviation along one or more dims.";
constexpr char MIN_SUMMARY[] = "Reduces one or more dims by taking the minimum element.";
constexpr char MAX_SUMMARY[] = "Reduces one or more dims by taking the maximum element.";
constexpr char ARGMIN_SUMMARY[] = "Returns the index of the minimum element along a single dim.";
constexpr char ARGMAX_SUMMARY[] = "Returns the index of the maximum element along a single dim.";
constexpr char ANY_SUMMARY[] =
    "Reduces one or more dims with logical OR: returns `True` if any element is truthy.";
constexpr char ALL_SUMMARY[] =
    "Reduces one or more dims with logical AND: returns `True` if all elements are truthy.";
constexpr char PRODUCT_SUMMARY[] = "Reduces one or more dims by multiplying all elements.";

constexpr auto SUM_METHOD_DOC = forward_doc("sum($self, dim=None, *, keepdim=False)", SUM_SUMMARY, "sum");
constexpr auto MEAN_METHOD_DOC = forward_doc("mean($self, dim=None, *, keepdim=False)", MEAN_SUMMARY, "mean");
constexpr auto VAR_METHOD_DOC = forward_doc("var($self, dim=None, *, keepdim=False, ddof=0.0)", VAR_SUMMARY, "var");
constexpr auto STD_METHOD_DOC = forward_doc("std($self, dim=None, *, keepdim=False, ddof=0.0)", STD_SUMMARY, "std");
constexpr auto MIN_METHOD_DOC = forward_doc("min($self, dim=None, *, keepdim=False)", MIN_SUMMARY, "min");
constexpr auto MAX_METHOD_DOC = forward_doc("max($self, dim=None, *, keepdim=False)", MAX_SUMMARY, "max");
constexpr auto ARGMIN_METHOD_DOC =
    forward_doc("argmin($self, dim=None, *, keepdim=False)", ARGMIN_SUMMARY, "argmin");
constexpr auto ARGMAX_METHOD_DOC =
    forward_doc("argmax($self, dim=None, *, keepdim=False)", ARGMAX_SUMMARY, "argmax");
constexpr auto ANY_METHOD_DOC = forward_doc("any($self, dim=None, *, keepdim=False)", ANY_SUMMARY, "any");
constexpr auto ALL_METHOD_DOC = forward_doc("all($self, dim=None, *, keepdim=False)", ALL_SUMMARY, "all");
// The method is named prod while the function and its table are product; the third argument is the
// function's name.
constexpr auto PROD_METHOD_DOC = forward_doc("prod($self, dim=None, *, keepdim=False)", PRODUCT_SUMMARY, "product");

// Eleven functions and eleven methods in the same order, each function using the same table as its
// method.
const PyMethodDef FUNCTIONS[] = {
    function_def<SUM_DOC, multi_fn<sum::DISPATCH_TABLE>>(),
    function_def<MEAN_DOC, multi_fn<mean::DISPATCH_TABLE>>(),
    function_def<VAR_DOC, var_fn<var::DISPATCH_TABLE>>(),
    function_def<STD_DOC, var_fn<std_::DISPATCH_TABLE>>(),
    function_def<MIN_DOC, multi_fn<min::DISPATCH_TABLE>>(),
    function_def<MAX_DOC, multi_fn<max::DISPATCH_TABLE>>(),
    function_def<ARGMIN_DOC, arg_fn<argmin::DISPATCH_TABLE>>(),
    function_def<ARGMAX_DOC, arg_fn<argmax::DISPATCH_TABLE>>(),
    function_def<ANY_DOC, multi_fn<any::DISPATCH_TABLE>>(),
    function_def<ALL_DOC, multi_fn<all::DISPATCH_TABLE>>(),
    function_def<PRODUCT_DOC, multi_fn<product::DISPATCH_TABLE>>(),
};
const PyMethodDef METHODS[] = {
    array_method<SUM_METHOD_DOC, multi_method<sum::DISPATCH_TABLE>>(),
    array_method<MEAN_METHOD_DOC, multi_method<mean::DISPATCH_TABLE>>(),
    array_method<VAR_METHOD_DOC, var_method<var::DISPATCH_TABLE>>(),
    array_method<STD_METHOD_DOC, var_method<std_::DISPATCH_TABLE>>(),
    array_method<MIN_METHOD_DOC, multi_method<min::DISPATCH_TABLE>>(),
    array_method<MAX_METHOD_DOC, multi_method<max::DISPATCH_TABLE>>(),
    array_method<ARGMIN_METHOD_DOC, arg_method<argmin::DISPATCH_TABLE>>(),
    array_method<ARGMAX_METHOD_DOC, arg_method<argmax::DISPATCH_TABLE>>(),
    array_method<ANY_METHOD_DOC, multi_method<any::DISPATCH_TABLE>>(),
    array_method<ALL_METHOD_DOC, multi_method<all::DISPATCH_TABLE>>(),
    array_method<PROD_METHOD_DOC, multi_method<product::DISPATCH_TABLE>>(),
};

}  // namespace

}  // namespace reduction

// This family registers module functions and Array methods; properties and slots are empty.
const Family REDUCTION_FAMILY = {
    .functions = reduction::FUNCTIONS, .methods = reduction::METHODS, .properties = {}, .slots = {}};

}  // namespace vek::py
