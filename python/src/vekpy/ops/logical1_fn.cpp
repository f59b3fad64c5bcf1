// The float classifications `vek.is_nan`, `is_finite` and `is_infinite`
// and the Array methods of the same names: the operand converted, its own
// float row picked (never a cast: integers are refused, not converted), and
// a lazy IsNan, IsFinite or IsInfinite node with bool output built over it.
#include <utility>

#include "vek/ops/logical1.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// One lambda template per node type serves every float width: MAKE<Node> builds Node<T> over the
// input with a value-initialised second argument.
template <template <typename> class Node>
constexpr auto MAKE = []<Element T>(IntoType<T> x) { return Node<T>::make(std::move(x), {}); };

// Ctor is a non-type template parameter so each table captures its own node constructor; the rows
// f16, float, double are the lookup order, and CastKind::Exact means an input matches only its own
// dtype's row, so integer and bool inputs find none.
template <auto Ctor>
std::vector<OpFnDescriptor<1>> float_rows() {
  return OpFnDescriptor<1>::same_type_rows<Ctor, f16, float, double>(CastKind::Exact);
}

// The tables are constinit, so the rows are not built here but by the stored lambda when the
// descriptor asks for them.
constinit const LazyOpDescriptor<1> IS_NAN_TABLE("is_nan", [] { return float_rows<MAKE<IsNan>>(); });
constinit const LazyOpDescriptor<1> IS_FINITE_TABLE("is_finite", [] { return float_rows<MAKE<IsFinite>>(); });
constinit const LazyOpDescriptor<1> IS_INFINITE_TABLE("is_infinite", [] { return float_rows<MAKE<IsInfinite>>(); });

constexpr char FLOAT_DTYPES[] = "Supported dtypes: `f16`, `f32`, `f64`.\n\n";
// This piece ends mid-sentence after the Returns line's comma; each full docstring supplies the
// rest of that sentence, indented four spaces so it stays inside the Returns section.
constexpr char ARG_AND_RETURNS[] = R"(Args:
    array: Input array.

Returns:
    A lazy [`vek.Array`][vek.Array] of dtype `bool` with the same shape as `array`,
)";

// The summaries are used twice, in the function docstrings and in the forward docs of the Array
// methods, so both say the same thing.
constexpr char IS_NAN_TEXT[] = "Tests whether each element is `NaN` (not a number).";
constexpr char IS_FINITE_TEXT[] = "Tests whether each element is finite (not `+/-inf` and not `NaN`).";
constexpr char IS_INFINITE_TEXT[] = "Tests whether each element is infinite (`+inf` or `-inf`).";

constexpr auto IS_NAN_DOC = doc_concat("is_nan(array)\n--\n\n", IS_NAN_TEXT, "\n\n", FLOAT_DTYPES, ARG_AND_RETURNS,
                                       R"(    `True` where the element is `NaN`.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([np.nan, 1.0, np.inf, -1.0], dtype=np.float32))
    assert np.array_equal(vek.is_nan(a).numpy(), [True, False, False, False])
    ```)");

constexpr auto IS_FINITE_DOC = doc_concat("is_finite(array)\n--\n\n", IS_FINITE_TEXT, "\n\n", FLOAT_DTYPES,
                                          ARG_AND_RETURNS,
                                          R"(    `True` for finite values and `False` for `+/-inf` and `NaN`.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1.0, np.nan, np.inf, -np.inf], dtype=np.float32))
    assert np.array_equal(vek.is_finite(a).numpy(), [True, False, False, False])
    ```)");

constexpr auto IS_INFINITE_DOC = doc_concat("is_infinite(array)\n--\n\n", IS_INFINITE_TEXT, "\n\n", FLOAT_DTYPES,
                                            ARG_AND_RETURNS,
                                            R"(    `True` only for `+inf` and `-inf`; `False` for finite values and `NaN`.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([np.inf, -np.inf, np.nan, 1.0], dtype=np.float32))
    assert np.array_equal(vek.is_infinite(a).numpy(), [True, True, False, False])
    ```)");

// Each impl converts any object through dispatch_unary against its own table and wraps the
// returned storage in a new Array; the module function and the Array method both end here.
Ref is_nan_impl(PyObject* x) { return new_array(dispatch_unary(IS_NAN_TABLE, x)); }
Ref is_finite_impl(PyObject* x) { return new_array(dispatch_unary(IS_FINITE_TABLE, x)); }
Ref is_infinite_impl(PyObject* x) { return new_array(dispatch_unary(IS_INFINITE_TABLE, x)); }

// Adapts an impl to the Args form of a module function: the only argument is taken as any object,
// with no conversion before dispatch.
template <Ref (*Impl)(PyObject*)>
Ref unary_fn(const Args& a) {
  return Impl(a[0].get<kind::Any>());
}

// The method docs carry the $self signature and the shared summary; the last argument is the name
// of the module function of the same operation.
constexpr auto IS_NAN_METHOD_DOC = forward_doc("is_nan($self)", IS_NAN_TEXT, "is_nan");
constexpr auto IS_FINITE_METHOD_DOC = forward_doc("is_finite($self)", IS_FINITE_TEXT, "is_finite");
constexpr auto IS_INFINITE_METHOD_DOC = forward_doc("is_infinite($self)", IS_INFINITE_TEXT, "is_infinite");

// FUNCTIONS and METHODS list the same three operations in the same order.
const PyMethodDef FUNCTIONS[] = {
    function_def<IS_FINITE_DOC, unary_fn<is_finite_impl>>(),
    function_def<IS_INFINITE_DOC, unary_fn<is_infinite_impl>>(),
    function_def<IS_NAN_DOC, unary_fn<is_nan_impl>>(),
};
// Registered as methods without arguments: each forwards to the same impl as the matching
// function, so x.is_nan() and vek.is_nan(x) build the same node.
const PyMethodDef METHODS[] = {
    array_noargs_method<IS_FINITE_METHOD_DOC, forward_unary<is_finite_impl>>(),
    array_noargs_method<IS_INFINITE_METHOD_DOC, forward_unary<is_infinite_impl>>(),
    array_noargs_method<IS_NAN_METHOD_DOC, forward_unary<is_nan_impl>>(),
};

}  // namespace

// Functions and methods only: properties and slots are empty.
const Family LOGICAL1_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .properties = {}, .slots = {}};

}  // namespace vek::py
