// The comparison functions `vek.equal`, `not_equal`, `less`, `less_equal`,
// `greater` and `greater_equal` with the six comparison operators of Array,
// and `vek.maximum` and `minimum`: operands converted and broadcast, the
// first row of the function's table that holds both picked, and a lazy
// comparison (bool) or Maximum/Minimum node built over them.
#include <utility>
#include <vector>

#include "vek/ops/cmp.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// ---- Row constructors ------------------------------------------------------
// Greater and GreaterEqual take the operands in the caller's order and store
// them exchanged themselves.

template <template <typename> class Node>
constexpr auto MAKE = []<Element T>(IntoType<T> a, IntoType<T> b) { return Node<T>::make(std::move(a), std::move(b)); };

// ---- Tables ----------------------------------------------------------------
// Both inputs of every row are (Safe, T), so the first row that holds both
// operands wins: bool first (two bools compare as bools), then integers
// narrowest first, unsigned before signed of one width, then the floats;
// complex only for the equalities, which need no order.

using Rows2 = std::vector<OpFnDescriptor<2>>;

// Lists the bool and eleven numeric types in the order the lookup scans them. Rows hold both
// inputs as T under Safe casts, so the first type that holds a pair decides. For example, i8 with
// u8 fails the u8, i8 and u16 rows and lands on i16. Reordering these types changes the dtype that
// mixed pairs compare in, or come back as for maximum and minimum.
template <auto Ctor>
Rows2 ordered_rows() {
  return OpFnDescriptor<2>::same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t, f16, float, double>(CastKind::Safe);
}
// Takes the same order as ordered_rows and adds the two complex rows last. A complex operand
// therefore only finds a row among these two, and no real pair ever reaches them. Only equal and
// not_equal use these rows, since complex values have no order.
template <auto Ctor>
Rows2 equality_rows() {
  return OpFnDescriptor<2>::same_type_rows<Ctor, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                           int64_t, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
}

// constinit makes each descriptor constant-initialized, so none needs a dynamic initializer before
// use. Each one holds only its name and the lambda that builds its row vector.
constinit const LazyOpDescriptor<2> EQUAL_TABLE("equal", [] { return equality_rows<MAKE<Equal>>(); });
constinit const LazyOpDescriptor<2> NOT_EQUAL_TABLE("not_equal", [] { return equality_rows<MAKE<NotEqual>>(); });
constinit const LazyOpDescriptor<2> LESS_TABLE("less", [] { return ordered_rows<MAKE<Less>>(); });
constinit const LazyOpDescriptor<2> LESS_EQUAL_TABLE("less_equal", [] { return ordered_rows<MAKE<LessEqual>>(); });
// greater and greater_equal share the rows of less and less_equal, so a pair promotes to the same
// type whichever side each operand is on.
constinit const LazyOpDescriptor<2> GREATER_TABLE("greater", [] { return ordered_rows<MAKE<Greater>>(); });
constinit const LazyOpDescriptor<2> GREATER_EQUAL_TABLE("greater_equal",
                                                        [] { return ordered_rows<MAKE<GreaterEqual>>(); });
// maximum and minimum reuse the ordered rows, but their nodes yield the promoted row type rather
// than bool. Complex is left out because it has no order to pick from.
constinit const LazyOpDescriptor<2> MAXIMUM_TABLE("maximum", [] { return ordered_rows<MAKE<Maximum>>(); });
constinit const LazyOpDescriptor<2> MINIMUM_TABLE("minimum", [] { return ordered_rows<MAKE<Minimum>>(); });

// Takes the table as a template argument, so each instantiation is a plain function with no state.
// Its address can then serve as a template argument for binary_fn and forward_binary and be called
// from richcompare_slot. new_array wraps the storage picked by dispatch_binary in a new Array.
template <const LazyOpDescriptor<2>& Table>
Ref binary_impl(PyObject* a, PyObject* b) {
  return new_array(dispatch_binary(Table, a, b));
}

// The module functions, the named operator methods and the rich-comparison slot all go through
// these eight pointers. A given pair of operands is therefore decided by the same table whichever
// route calls it.
constexpr auto equal_impl = binary_impl<EQUAL_TABLE>;
constexpr auto not_equal_impl = binary_impl<NOT_EQUAL_TABLE>;
constexpr auto less_impl = binary_impl<LESS_TABLE>;
constexpr auto less_equal_impl = binary_impl<LESS_EQUAL_TABLE>;
constexpr auto greater_impl = binary_impl<GREATER_TABLE>;
constexpr auto greater_equal_impl = binary_impl<GREATER_EQUAL_TABLE>;
constexpr auto maximum_impl = binary_impl<MAXIMUM_TABLE>;
constexpr auto minimum_impl = binary_impl<MINIMUM_TABLE>;

// Both positional arguments are taken as any object; rejecting or converting them is left to
// dispatch_binary.
template <Ref (*Impl)(PyObject*, PyObject*)>
Ref binary_fn(const Args& a) {
  return Impl(a[0].get<kind::Any>(), a[1].get<kind::Any>());
}

// ---- Docstrings ------------------------------------------------------------

constexpr char ORDERED_DTYPES[] = R"(Supported dtypes: `bool`, `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`,
`f32`, `f64`.

)";

// Nothing derives this text from equality_rows, so it must be edited by hand whenever a row is
// added or removed. The same holds for ORDERED_DTYPES and ordered_rows.
constexpr char EQUALITY_DTYPES[] = R"(Supported dtypes: `bool`, `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`,
`f32`, `f64`, `Complex<f32>`, `Complex<f64>`.

)";

// Shared by less, less_equal, greater and greater_equal. equal and not_equal carry their own NaN
// and signed-zero text instead.
constexpr char ORDERED_FLOATS[] = R"(Floats compare by IEEE 754: any comparison with `NaN` is `False`, `-0.0` and `+0.0` are
equal, and infinities order below and above every other value. `bool` orders `False`
below `True`. Complex values have no order and are refused.

)";

// The leading space continues the paragraph of doc::PROMOTION_SAFE_SENTENCE, which comes just
// before it in every doc_concat. 300 wraps to 300 − 256 = 44 in i8. 2049 rounds to 2048 in f16,
// whose values are 2 apart from 2048 to 4096.
constexpr char COMPARE_PROMOTION[] = R"( Two bool operands compare as bools. A Python int has an open width and
takes the first type that holds both operands, counting as signed below `2**63`: an `i8`
array against an int compares in `i8`, a `u8` array in `i16`, a `u64` array in `f64`,
and a float array in its own type, so `300` equals an `i8` 44 and `2049` an `f16` 2048.
A Python float beside an integer array compares in the narrowest float that holds the
integers (`f16` for 8-bit arrays).

)";

// Used by the six comparisons. maximum and minimum use doc::RETURNS_LAZY_PROMOTED because their
// result keeps the promoted dtype.
constexpr char RETURNS_LAZY_BOOL[] = R"(Returns:
    A lazy bool [`vek.Array`][vek.Array] of the broadcast shape. No computation occurs
    until the result is read.

)";

// doc_concat joins the pieces in the order given, which is the section order of the docstring. The
// opening `name(a, b)` line and the `--` line follow CPython's text-signature convention, from
// which the signature is read.
constexpr auto EQUAL_DOC = doc_concat(R"(equal(a, b)
--

Element-wise equality test (`a == b`).

)",
    EQUALITY_DTYPES,
    R"(Floats compare by IEEE 754: `NaN` is not equal to anything, itself included, and
`-0.0` equals `+0.0`. Complex values are equal when their real parts are equal and their
imaginary parts are equal.

Available via the `==` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1, 2, 3], dtype=np.int32))
    b = vek.compact(np.array([1, 0, 3], dtype=np.int32))
    assert vek.equal(a, b).dtype == np.bool_
    assert np.array_equal((a == b).numpy(), [True, False, True])

    x = vek.asarray(np.array([np.nan, 0.0, np.inf], dtype=np.float32))
    y = vek.asarray(np.array([np.nan, -0.0, np.inf], dtype=np.float32))
    assert np.array_equal(vek.equal(x, y).numpy(), [False, True, True])

    # An i8 array against 300: the int wraps to 44 in i8.
    c = vek.asarray(np.array([44, 45], dtype=np.int8))
    assert np.array_equal(vek.equal(c, 300).numpy(), [True, False])
    ```)");

constexpr auto NOT_EQUAL_DOC = doc_concat(R"(not_equal(a, b)
--

Element-wise inequality test (`a != b`).

)",
    EQUALITY_DTYPES,
    R"(The negation of [`vek.equal()`][vek.equal] for every pair: `NaN` differs from everything,
itself included, `-0.0` does not differ from `+0.0`, and complex values differ when
either part differs.

Available via the `!=` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    x = vek.asarray(np.array([np.nan, 0.0, 1 + 2j]))
    y = vek.asarray(np.array([np.nan, -0.0, 1 - 2j]))
    assert np.array_equal(vek.not_equal(x, y).numpy(), [True, False, True])
    assert np.array_equal((x != y).numpy(), [True, False, True])
    ```)");

constexpr auto LESS_DOC = doc_concat(R"(less(a, b)
--

Element-wise less-than test (`a < b`).

)",
    ORDERED_DTYPES, ORDERED_FLOATS, R"(Available via the `<` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.asarray(np.array([np.nan, 1.0, -0.0]))
    b = vek.asarray(np.array([1.0, np.nan, 0.0]))
    assert np.array_equal(vek.less(a, b).numpy(), [False, False, False])

    # Unsigned order: 200 is above 100 in u8.
    u = vek.asarray(np.array([200, 3], dtype=np.uint8))
    assert np.array_equal((u < 100).numpy(), [False, True])
    ```)");

// f16 values between 128 and 256 are 0.125 apart. 255.05 therefore lies nearest 255.0, so `<=`
// holds and `<` does not.
constexpr auto LESS_EQUAL_DOC = doc_concat(R"(less_equal(a, b)
--

Element-wise less-than-or-equal test (`a <= b`).

)",
    ORDERED_DTYPES, ORDERED_FLOATS, R"(Available via the `<=` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.asarray(np.array([np.nan, 1.0, -0.0]))
    b = vek.asarray(np.array([1.0, np.nan, 0.0]))
    assert np.array_equal(vek.less_equal(a, b).numpy(), [False, False, True])

    # A u8 array against a Python float compares in f16, where 255.05 is 255.
    u = vek.asarray(np.array([255], dtype=np.uint8))
    assert (u <= 255.05).numpy().all() and not (u < 255.05).numpy().any()
    ```)");

// The `2 < a` example relies on the interpreter calling the Array's greater entry with the
// operands reversed, not on code in this file.
constexpr auto GREATER_DOC = doc_concat(R"(greater(a, b)
--

Element-wise greater-than test (`a > b`).

)",
    ORDERED_DTYPES, ORDERED_FLOATS, R"(`greater(a, b)` reads element for element as `less(b, a)`.

Available via the `>` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([3, 1, 2], dtype=np.int32))
    b = vek.compact(np.array([1, 1, 3], dtype=np.int32))
    assert np.array_equal(vek.greater(a, b).numpy(), [True, False, False])
    # 2 < a is a > 2.
    assert np.array_equal((2 < a).numpy(), [True, False, False])
    ```)");

constexpr auto GREATER_EQUAL_DOC = doc_concat(R"(greater_equal(a, b)
--

Element-wise greater-than-or-equal test (`a >= b`).

)",
    ORDERED_DTYPES, ORDERED_FLOATS, R"(`greater_equal(a, b)` reads element for element as `less_equal(b, a)`.

Available via the `>=` operator on arrays.

)",
    doc::PROMOTION_SAFE_SENTENCE, COMPARE_PROMOTION, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, RETURNS_LAZY_BOOL,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([3, 1, 2], dtype=np.int32))
    b = vek.compact(np.array([1, 1, 3], dtype=np.int32))
    assert np.array_equal(vek.greater_equal(a, b).numpy(), [True, True, False])
    assert np.array_equal((a >= b).numpy(), [True, True, False])
    ```)");

// This list puts bool last, but it only affects display. The row order in ordered_rows is what
// decides promotion.
constexpr char MINMAX_DTYPES[] = R"(Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,
`f64`, `bool`. The output dtype is the promoted input dtype.

)";

// i32 with f32 gives f64 because f32's 24-bit significand cannot hold every i32 value, and f64 is
// the first float row that holds both.
constexpr char MINMAX_ROWS[] = R"( For example `i8` with `u8` gives `i16`, `i32` with `f32` gives `f64`, a
`u8` array with a Python int gives `i16`, and an `i8` array with `300` gives `i8`, where
300 is 44.

)";

// The NaN and signed-zero results this text describes come from the Maximum and Minimum nodes.
// Nothing here checks them.
constexpr auto MAXIMUM_DOC = doc_concat(R"(maximum(a, b)
--

Element-wise maximum of two arrays.

)",
    MINMAX_DTYPES,
    R"(For integer and bool types the result is the larger value (`bool`: `a or b`). For float
types the operation propagates NaN: if either operand is NaN the result is NaN (the
positive quiet NaN), unlike a NaN-ignoring maximum such as `numpy.fmax`. Of two equal
operands the first is returned, so `maximum(-0.0, +0.0)` is `-0.0`.

)",
    doc::PROMOTION_SAFE_SENTENCE, MINMAX_ROWS, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1, 5, 3], dtype=np.int32))
    b = vek.compact(np.array([4, 2, 3], dtype=np.int32))
    assert np.array_equal(vek.maximum(a, b).numpy(), [4, 5, 3])

    x = vek.asarray(np.array([np.nan, 1.0], dtype=np.float32))
    y = vek.asarray(np.array([2.0, 3.0], dtype=np.float32))
    r = vek.maximum(x, y).numpy()
    assert np.isnan(r[0]) and r[1] == 3.0
    ```)");

constexpr auto MINIMUM_DOC = doc_concat(R"(minimum(a, b)
--

Element-wise minimum of two arrays.

)",
    MINMAX_DTYPES,
    R"(For integer and bool types the result is the smaller value (`bool`: `a and b`). For float
types the operation propagates NaN: if either operand is NaN the result is NaN (the
positive quiet NaN), unlike a NaN-ignoring minimum such as `numpy.fmin`. Of two equal
operands the first is returned, so `minimum(+0.0, -0.0)` is `+0.0`.

)",
    doc::PROMOTION_SAFE_SENTENCE, MINMAX_ROWS, doc::BROADCASTING_NUMPY, doc::ARGS_A_B, doc::RETURNS_LAZY_PROMOTED,
    R"(Examples:
    ```python
    import numpy as np
    import vek

    a = vek.compact(np.array([1, 5, 3], dtype=np.int32))
    b = vek.compact(np.array([4, 2, 3], dtype=np.int32))
    assert np.array_equal(vek.minimum(a, b).numpy(), [1, 2, 3])

    x = vek.asarray(np.array([1.0, -np.inf]))
    y = vek.asarray(np.array([np.nan, 0.0]))
    r = vek.minimum(x, y).numpy()
    assert np.isnan(r[0]) and r[1] == -np.inf
    ```)");

// ---- Operators -------------------------------------------------------------

constexpr auto OP_LT_DOC = forward_doc("__lt__($self, other, /)", "Element-wise less-than test (`a < b`).", "less");
// The third argument names the function each operator forwards to. It must stay in step with the
// impl paired with this doc in METHODS.
constexpr auto OP_LE_DOC =
    forward_doc("__le__($self, other, /)", "Element-wise less-than-or-equal test (`a <= b`).", "less_equal");
constexpr auto OP_EQ_DOC = forward_doc("__eq__($self, other, /)", "Element-wise equality test (`a == b`).", "equal");
constexpr auto OP_NE_DOC =
    forward_doc("__ne__($self, other, /)", "Element-wise inequality test (`a != b`).", "not_equal");
constexpr auto OP_GT_DOC =
    forward_doc("__gt__($self, other, /)", "Element-wise greater-than test (`a > b`).", "greater");
constexpr auto OP_GE_DOC =
    forward_doc("__ge__($self, other, /)", "Element-wise greater-than-or-equal test (`a >= b`).", "greater_equal");

// The interpreter calls the entry on the Array, swapping the operator when
// the Array stands on the right (`2 < a` arrives as a > 2). Never
// NotImplemented: an operand the conversion refuses raises, `a == None`
// included.
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
  return guard([&] {
    // `op` is one of the interpreter's six comparison codes, and self always arrives first. Each
    // code maps to the impl of the same meaning, with no reordering here.
    switch (op) {
      case Py_LT: return less_impl(self, other);
      case Py_LE: return less_equal_impl(self, other);
      case Py_EQ: return equal_impl(self, other);
      case Py_NE: return not_equal_impl(self, other);
      case Py_GT: return greater_impl(self, other);
      case Py_GE: return greater_equal_impl(self, other);
      // The interpreter passes only the six codes above, so any other value is an internal error,
      // not a user error.
      default: panicf("rich comparison with unknown operation code {}", op);
    }
  });
}

// These are the eight module functions. maximum and minimum appear only here; they have no
// operator, method or slot entry.
const PyMethodDef FUNCTIONS[] = {
    function_def<EQUAL_DOC, binary_fn<equal_impl>>(),
    function_def<NOT_EQUAL_DOC, binary_fn<not_equal_impl>>(),
    function_def<LESS_DOC, binary_fn<less_impl>>(),
    function_def<LESS_EQUAL_DOC, binary_fn<less_equal_impl>>(),
    function_def<GREATER_DOC, binary_fn<greater_impl>>(),
    function_def<GREATER_EQUAL_DOC, binary_fn<greater_equal_impl>>(),
    function_def<MAXIMUM_DOC, binary_fn<maximum_impl>>(),
    function_def<MINIMUM_DOC, binary_fn<minimum_impl>>(),
};

// Gives the six operators docstrings as named methods. They call the same impls as the slot below,
// so calling `a.__lt__(b)` and writing `a < b` give the same result.
const PyMethodDef METHODS[] = {
    operator_method<OP_LT_DOC, forward_binary<less_impl>>(),
    operator_method<OP_LE_DOC, forward_binary<less_equal_impl>>(),
    operator_method<OP_EQ_DOC, forward_binary<equal_impl>>(),
    operator_method<OP_NE_DOC, forward_binary<not_equal_impl>>(),
    operator_method<OP_GT_DOC, forward_binary<greater_impl>>(),
    operator_method<OP_GE_DOC, forward_binary<greater_equal_impl>>(),
};

// The slot is what the interpreter uses for the comparison operators on an Array.
const PyType_Slot SLOTS[] = {
    {Py_tp_richcompare, slot_fn(&richcompare_slot)},
};

}  // namespace

// Unlike CLAMP_FAMILY, this family carries type slots, because the Array's comparison operators
// are defined here.
const Family CMP_FAMILY = {.functions = FUNCTIONS, .methods = METHODS, .slots = SLOTS};

}  // namespace vek::py
