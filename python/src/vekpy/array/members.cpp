#include "vekpy/array/members.hpp"

#include <fmt/format.h>

#include "vekpy/array/array.hpp"
#include "vekpy/array/compact.hpp"
#include "vekpy/array/numpy_read.hpp"
#include "vekpy/ops/arith_fn.hpp"
#include "vekpy/ops/cast_fn.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/ops/shape_ops/broadcast_fn.hpp"
#include "vekpy/ops/shape_ops/insert_dim_fn.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

constexpr char ARRAY_NAME[] = "Array";

const ArrayStorageAny& storage_of(PyObject* self) { return array_of(self).storage(); }

// ---- Properties ---------------------------------------------------------

// Getters run inside the entry-point guard like every other entry.
template <Ref (*Body)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return Body(self); });
}

Ref shape_get(PyObject* self) {
  const DimDyn& shape = storage_of(self).meta().shape;
  Ref out = Ref::checked(PyTuple_New(std::ssize(shape)));
  for (size_t d = 0; d < shape.size(); ++d)
    PyTuple_SET_ITEM(out.get(), d, Ref::checked(PyLong_FromUnsignedLongLong(shape[d])).release());
  return out;
}

Ref ndim_get(PyObject* self) { return Ref::checked(PyLong_FromSize_t(storage_of(self).meta().shape.size())); }

Ref size_get(PyObject* self) {
  // Wraps like any unsigned 64-bit product; only lazy views (broadcasts) can
  // have extents whose product overflows.
  uint64_t n = 1;
  for (uint64_t e : storage_of(self).meta().shape) n *= e;
  return Ref::checked(PyLong_FromUnsignedLongLong(n));
}

Ref dtype_get(PyObject* self) { return numpy_dtype(array_of(self)); }

constexpr char SHAPE_DOC[] = R"(The shape of the array: a tuple of dim lengths.

Returns:
    The shape as a tuple of integers.

Example:
    >>> vek.compact([1, 2, 3, 4]).shape
    (4,)
    >>> vek.compact([[1, 2], [3, 4], [5, 6]]).shape
    (3, 2))";

constexpr char NDIM_DOC[] = R"(The number of dimensions (dims) of the array.

Returns:
    The number of dimensions as an integer.

Example:
    >>> vek.compact([1, 2, 3, 4]).ndim
    1
    >>> vek.compact([[1, 2], [3, 4], [5, 6]]).ndim
    2)";

constexpr char SIZE_DOC[] = R"(The total number of elements in the array (the product of the dim lengths).

Returns:
    The total element count as an integer.

Example:
    >>> vek.compact([1, 2, 3, 4]).size
    4
    >>> vek.compact([[1, 2], [3, 4], [5, 6]]).size
    6)";

constexpr char DTYPE_DOC[] = R"(The data type of the array elements, as a NumPy dtype object.

Returns:
    The element dtype as a `numpy.dtype` object.

Example:
    >>> vek.compact([1, 2, 3], dtype='int32').dtype
    dtype('int32')
    >>> vek.compact([1.0, 2.0], dtype='float64').dtype
    dtype('float64'))";

// Properties in the class's declaration order. Still to come, each with its
// module function: `T` (permute_dims), `real` and `imag`.
PyGetSetDef GETSET[] = {
    {"shape", &getter<shape_get>, nullptr, SHAPE_DOC, nullptr},
    {"ndim", &getter<ndim_get>, nullptr, NDIM_DOC, nullptr},
    {"size", &getter<size_get>, nullptr, SIZE_DOC, nullptr},
    {"dtype", &getter<dtype_get>, nullptr, DTYPE_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Methods ------------------------------------------------------------

constexpr char NUMPY_DOC[] = R"(numpy($self, index=None, *, out=None)
--

Decode the array (or a sub-region of it) into a NumPy array.

This materialises the array: only the blocks the region overlaps are decoded,
and the lazy operations above them are evaluated for that region alone. The
result is a fresh allocation unless `out` is given; changing it does not
change the array.

Args:
    index: Which part to read:

        | form                 | meaning                                  |
        |----------------------|------------------------------------------|
        | omitted or `None`    | the whole array                          |
        | integer              | one position; the dim is removed         |
        | slice `a:b`          | a range; the dim is kept                 |
        | `...`                | fills the remaining dims                 |
        | a tuple of these     | one entry per dim                        |

        Negative positions count from the end. Out-of-bounds positions raise
        IndexError: bounds are enforced strictly, unlike NumPy (a slice start
        must lie inside the dim). The slice step must be 1. At most one
        ellipsis; omitted trailing dims are read whole.
    out: A NumPy array to read into: the same dtype, exactly the selected
        shape, writeable and aligned. It need not be C-contiguous; reversed
        and broadcast (zero-stride) views are rejected. It is returned as is.
        If `out` shares memory with data the array reads from (for example a
        NumPy array wrapped with `asarray` in the chain), the region is read
        into a temporary first and then copied into `out`.

Returns:
    A NumPy array with the selected region: `out` when given.

Raises:
    IndexError: An index out of bounds, a slice start after its stop, too
        many indices, or more than one ellipsis.
    TypeError: An index item that is not an integer, a slice or `...`.
    ValueError: A slice step other than 1, or an `out` of the wrong dtype,
        shape or layout.
    RuntimeError: A failure while reading (for example a corrupt block).

Example:
    >>> a = vek.asarray(np.arange(12, dtype=np.float32).reshape(3, 4))
    >>> a.numpy(1)
    array([4., 5., 6., 7.], dtype=float32)
    >>> big = np.zeros((3, 8), dtype=np.float32)
    >>> _ = a.numpy(out=big[:, ::2])
    >>> big[0]
    array([0., 0., 1., 0., 2., 0., 3., 0.], dtype=float32))";

Ref numpy_method(PyObject* self, const Args& a) {
  const auto index = a[0].opt<kind::Any>();
  const auto out = a[1].opt<kind::NdArray>();
  return array_numpy(self, index.value_or(nullptr), out.value_or(nullptr));
}

constexpr char ITEM_DOC[] = R"(item($self)
--

Returns the single element of a zero-dimensional array as a Python scalar.

Equivalent to `self.numpy().item()`. Full reductions such as `sum()` return
zero-dimensional arrays; `item()` gets a Python number out of them.

Raises:
    ValueError: If the array is not zero-dimensional.

Example:
    >>> a = vek.compact([1, 2, 3, 4])
    >>> a.sum().item() == 10
    True)";

Ref item_method(PyObject* self) {
  const size_t ndim = storage_of(self).meta().shape.size();
  if (ndim != 0)
    raisef(PyExc_ValueError, "item() requires a zero-dimensional array, got an array with ndim {}", ndim);
  Ref array = array_numpy(self, nullptr, nullptr);
  return Ref::checked(PyObject_CallMethod(array.get(), "item", nullptr));
}

constexpr char PLAIN_DOC[] = R"(plain($self, index=None)
--

Read the array (or a sub-region of it) into a new plain (uncompressed) vek array.

Identical to `numpy()` except that the result is wrapped as a plain `Array`
over a fresh buffer: equivalent to `vek.asarray(self.numpy(index))`.

Like `compact()` it materialises an intermediate and breaks the lazy chain,
but it skips compression, so it is cheaper to produce and to read back while
keeping the full data in memory. Useful when an expensive view is broadcast
into another operation, for example `a / a.std(dim=1, keepdim=True).plain()`.

Args:
    index: A NumPy-style basic index; None reads the whole array.

Returns:
    A new uncompressed `Array` holding the selected region.)";

Ref plain_method(PyObject* self, const Args& a) {
  const auto index = a[0].opt<kind::Any>();
  Ref array = array_numpy(self, index.value_or(nullptr), nullptr);
  Operand op = Operand::from_any_with_params(array.get(), ArrayParams(), false);
  return new_array(std::move(op).into_array());
}

constexpr char COMPACT_METHOD_DOC[] = R"(compact($self, *, params=None)
--

Copies the data of the array into a new compact array by compressing it into new blocks. See [`vek.compact()`][vek.compact].)";

Ref compact_method(PyObject* self, const Args& a) {
  return compact_array(self, nullptr, a[0].opt<kind::Dict>().value_or(nullptr));
}

// Binary arithmetic: each method calls its module function with the
// instance as the first operand.
constexpr char ADD_METHOD_DOC[] = R"(add($self, other)
--

Element-wise addition of two arrays. See [`vek.add()`][vek.add].)";
constexpr char SUBTRACT_METHOD_DOC[] = R"(subtract($self, other)
--

Element-wise subtraction of two arrays. See [`vek.subtract()`][vek.subtract].)";
constexpr char MULTIPLY_METHOD_DOC[] = R"(multiply($self, other)
--

Element-wise multiplication of two arrays. See [`vek.multiply()`][vek.multiply].)";
constexpr char DIVIDE_METHOD_DOC[] = R"(divide($self, other)
--

Element-wise (true) division of two arrays. See [`vek.divide()`][vek.divide].)";
constexpr char POW_METHOD_DOC[] = R"(pow($self, exponent)
--

Element-wise exponentiation of the array by `exponent`. See [`vek.power()`][vek.power].)";

template <Ref (*Impl)(PyObject*, PyObject*)>
Ref forward_method(PyObject* self, const Args& a) {
  return Impl(self, a[0].get<kind::Any>());
}

constexpr char CAST_METHOD_DOC[] = R"(cast($self, dtype)
--

Casts each element of the array to a new dtype. See [`vek.cast()`][vek.cast].)";
Ref cast_method(PyObject* self, const Args& a) { return cast_fn_impl(self, a[0].get<kind::Any>()); }

// Shape operations: each method calls its module function with the
// instance as `array`.
constexpr char BROADCAST_METHOD_DOC[] = R"(broadcast($self, shape)
--

Expands the array to a larger shape by repeating elements along length-1 dimensions. See [`vek.broadcast()`][vek.broadcast].)";
Ref broadcast_method(PyObject* self, const Args& a) { return broadcast_impl(self, a[0].get<kind::Shape>()); }

constexpr char UNSQUEEZE_METHOD_DOC[] = R"(unsqueeze($self, dim)
--

Inserts new length-1 dimensions at specified positions in the array's shape. See [`vek.unsqueeze()`][vek.unsqueeze].)";
constexpr char INSERT_DIM_METHOD_DOC[] = R"(insert_dim($self, dim)
--

Inserts new length-1 dimensions at specified positions. See [`vek.insert_dim()`][vek.insert_dim].)";
Ref insert_dim_method(PyObject* self, const Args& a) { return insert_dim_impl(self, a[0].get<kind::Dims>()); }

// The protocol entries the class answers itself, also as methods so that
// they carry their own docstrings (METH_COEXIST: next to the slot wrappers).
constexpr char POS_DOC[] = R"(__pos__($self, /)
--

Unary plus (`+a`). Returns the array itself.

Supported dtypes: integer, float and complex scalars. Like numpy and torch, `bool` (and
struct dtypes) raise.)";
Ref pos_method(PyObject* self) { return Ref::checked(array_positive(self)); }

constexpr char BOOL_DOC[] = R"(__bool__($self, /)
--

Always raises: an array has no single truth value.

Use `.any().item()` or `.all().item()` instead.

Raises:
    ValueError: Always.)";
Ref bool_method(PyObject* self) {
  array_bool(self);
  throw_error_already_set();
}

constexpr char LEN_DOC[] = R"(__len__($self, /)
--

The length of the array along the first dim (dim 0).

Returns:
    The length of dim 0 as an integer.

Example:
    >>> len(vek.compact([1, 2, 3, 4]))
    4
    >>> len(vek.compact([[1, 2], [3, 4], [5, 6]]))
    3)";
Ref len_method(PyObject* self) {
  const Py_ssize_t n = array_len(self);
  if (n < 0) throw_error_already_set();
  return Ref::checked(PyLong_FromSsize_t(n));
}

constexpr char STR_DOC[] = R"(__str__($self, /)
--

Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`.

Returns:
    A string of the form `Array(shape=..., dtype=..., storage=...)`.)";
constexpr char REPR_DOC[] = R"(__repr__($self, /)
--

Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`.

Returns:
    A string of the form `Array(shape=..., dtype=..., storage=...)`.)";
Ref str_method(PyObject* self) { return make_str(array_of(self).str()); }

template <const char* Doc, auto Body>
PyMethodDef protocol_def() {
  PyMethodDef def = noargs_method_def<ARRAY_NAME, Doc, Body>();
  def.ml_flags |= METH_COEXIST;
  return def;
}

// The arithmetic operator methods, next to the slot wrappers the operator
// slots would make, carrying their own docstrings. A reflected method keeps
// the written order: `a.__rsub__(2)` is `2 - a`, subtract(2, a).
constexpr char OP_ADD_DOC[] = R"(__add__($self, other, /)
--

Element-wise addition of two arrays. See [`vek.add()`][vek.add].)";
constexpr char OP_RADD_DOC[] = R"(__radd__($self, other, /)
--

Element-wise addition of two arrays. See [`vek.add()`][vek.add].)";
constexpr char OP_SUB_DOC[] = R"(__sub__($self, other, /)
--

Element-wise subtraction of two arrays. See [`vek.subtract()`][vek.subtract].)";
constexpr char OP_RSUB_DOC[] = R"(__rsub__($self, other, /)
--

Element-wise subtraction of two arrays. See [`vek.subtract()`][vek.subtract].)";
constexpr char OP_MUL_DOC[] = R"(__mul__($self, other, /)
--

Element-wise multiplication of two arrays. See [`vek.multiply()`][vek.multiply].)";
constexpr char OP_RMUL_DOC[] = R"(__rmul__($self, other, /)
--

Element-wise multiplication of two arrays. See [`vek.multiply()`][vek.multiply].)";
constexpr char OP_TRUEDIV_DOC[] = R"(__truediv__($self, other, /)
--

Element-wise division of two arrays. See [`vek.divide()`][vek.divide].)";
constexpr char OP_RTRUEDIV_DOC[] = R"(__rtruediv__($self, other, /)
--

Element-wise division of two arrays. See [`vek.divide()`][vek.divide].)";
constexpr char OP_FLOORDIV_DOC[] = R"(__floordiv__($self, other, /)
--

Element-wise floor division of two arrays. See [`vek.floor_divide()`][vek.floor_divide].)";
constexpr char OP_RFLOORDIV_DOC[] = R"(__rfloordiv__($self, other, /)
--

Element-wise floor division of two arrays. See [`vek.floor_divide()`][vek.floor_divide].)";
constexpr char OP_POW_DOC[] = R"(__pow__($self, exponent, modulo=None, /)
--

Element-wise exponentiation (`a ** b`). See [`vek.power()`][vek.power].)";
constexpr char OP_RPOW_DOC[] = R"(__rpow__($self, base, modulo=None, /)
--

Element-wise exponentiation (`b ** a`). See [`vek.power()`][vek.power].)";

template <Ref (*Impl)(PyObject*, PyObject*)>
Ref reflected_method(PyObject* self, const Args& a) {
  return Impl(a[0].get<kind::Any>(), self);
}

[[noreturn]] void raise_pow_modulo() {
  raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
}

Ref pow_operator_method(PyObject* self, const Args& a) {
  if (a[1].opt<kind::Any>()) raise_pow_modulo();
  return power_impl(self, a[0].get<kind::Any>());
}

Ref rpow_operator_method(PyObject* self, const Args& a) {
  if (a[1].opt<kind::Any>()) raise_pow_modulo();
  return power_impl(a[0].get<kind::Any>(), self);
}

template <const char* Doc, auto Body>
PyMethodDef operator_def() {
  PyMethodDef def = method_def<ARRAY_NAME, Doc, Body>();
  def.ml_flags |= METH_COEXIST;
  return def;
}

// The method table in the class's declaration order. Each member still to
// come is added at its place below, with its module function.
PyMethodDef METHODS[] = {
    method_def<ARRAY_NAME, NUMPY_DOC, numpy_method>(),
    noargs_method_def<ARRAY_NAME, ITEM_DOC, item_method>(),
    method_def<ARRAY_NAME, PLAIN_DOC, plain_method>(),
    method_def<ARRAY_NAME, COMPACT_METHOD_DOC, compact_method>(),
    // write_to(path_or_writer, *, append=False, params=None) -> write_array
    method_def<ARRAY_NAME, ADD_METHOD_DOC, forward_method<add_impl>>(),
    method_def<ARRAY_NAME, SUBTRACT_METHOD_DOC, forward_method<subtract_impl>>(),
    method_def<ARRAY_NAME, MULTIPLY_METHOD_DOC, forward_method<multiply_impl>>(),
    method_def<ARRAY_NAME, DIVIDE_METHOD_DOC, forward_method<divide_impl>>(),
    method_def<ARRAY_NAME, POW_METHOD_DOC, forward_method<power_impl>>(),
    // negative, abs, exp, sqrt, square, ceil, floor, round -> unary math
    // all, any, max, min, argmax, argmin, sum, mean, prod, std, var -> reductions
    method_def<ARRAY_NAME, CAST_METHOD_DOC, cast_method>(),
    // reshape, flatten, permute_dims, swapdims, (T) -> shape operations
    method_def<ARRAY_NAME, BROADCAST_METHOD_DOC, broadcast_method>(),
    // slice, squeeze                                -> shape operations
    method_def<ARRAY_NAME, UNSQUEEZE_METHOD_DOC, insert_dim_method>(),
    // repeat, flip, roll, tile                      -> shape operations
    // (real, imag), sin, cos, tan, asin, acos, atan, log -> unary math
    // clamp                                         -> comparison and selection
    // sign                                          -> unary math
    // is_finite, is_infinite, is_nan                -> logical
    method_def<ARRAY_NAME, INSERT_DIM_METHOD_DOC, insert_dim_method>(),
    // remove_dim                                    -> shape operations
    protocol_def<POS_DOC, pos_method>(),
    protocol_def<BOOL_DOC, bool_method>(),
    protocol_def<LEN_DOC, len_method>(),
    protocol_def<STR_DOC, str_method>(),
    protocol_def<REPR_DOC, str_method>(),
    operator_def<OP_ADD_DOC, forward_method<add_impl>>(),
    operator_def<OP_RADD_DOC, reflected_method<add_impl>>(),
    operator_def<OP_SUB_DOC, forward_method<subtract_impl>>(),
    operator_def<OP_RSUB_DOC, reflected_method<subtract_impl>>(),
    operator_def<OP_MUL_DOC, forward_method<multiply_impl>>(),
    operator_def<OP_RMUL_DOC, reflected_method<multiply_impl>>(),
    operator_def<OP_TRUEDIV_DOC, forward_method<divide_impl>>(),
    operator_def<OP_RTRUEDIV_DOC, reflected_method<divide_impl>>(),
    operator_def<OP_FLOORDIV_DOC, forward_method<floor_divide_impl>>(),
    operator_def<OP_RFLOORDIV_DOC, reflected_method<floor_divide_impl>>(),
    operator_def<OP_POW_DOC, pow_operator_method>(),
    operator_def<OP_RPOW_DOC, rpow_operator_method>(),
    // The operator methods still to come (__lshift__, ..., __lt__, ...,
    // __neg__, __abs__, __invert__) come with their operations, documented
    // here the same way.
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* array_methods() { return METHODS; }
PyGetSetDef* array_getset() { return GETSET; }

// ---- Protocol entries ---------------------------------------------------

PyObject* array_str(PyObject* self) {
  return guard([&] { return make_str(array_of(self).str()); });
}

PyObject* array_getitem(PyObject* self, PyObject* key) {
  return guard([&] { return array_numpy(self, key, nullptr); });
}

Py_ssize_t array_len(PyObject* self) {
  const DimDyn& shape = storage_of(self).meta().shape;
  if (shape.empty()) {
    PyErr_SetString(PyExc_ValueError, "zero-dimensional array has no length");
    return -1;
  }
  if (shape[0] > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    return -1;
  }
  return static_cast<Py_ssize_t>(shape[0]);
}

PyObject* array_positive(PyObject* self) {
  return guard([&]() -> Ref {
    const Dtype& dtype = storage_of(self).meta().dtype.dtype();
    if (!dtype.is_plain() || dtype.scalar_kind() == ScalarKind::Bool)
      throw Error(ErrorKind::UnsupportedDtype, fmt::format("Op positive does not support operands with dtypes [{}]", dtype));
    return Ref::borrow(self);
  });
}

int array_bool(PyObject*) {
  PyErr_SetString(PyExc_ValueError,
                  "the truth value of a vek.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool");
  return -1;
}

namespace {

// The operator entries. A two-operand entry calls its function with the
// operands in written order whichever of them is the Array; the function
// returns the storage of the new array (or a finished object) and its
// errors are raised, never turned into NotImplemented. Each operation adds
// its slot here when it lands; still to come:
//   nb_lshift bitwise_left_shift, nb_rshift bitwise_right_shift, nb_and
//   bitwise_and, nb_or bitwise_or, nb_xor bitwise_xor, nb_negative negative,
//   nb_absolute absolute, nb_invert bitwise_not, tp_richcompare less,
//   less_equal, equal, not_equal, greater, greater_equal (codes 0..5).

// A two-operand entry: the function with (x, y) whichever is the Array.
template <Ref (*Impl)(PyObject*, PyObject*)>
PyObject* binary_slot(PyObject* x, PyObject* y) {
  if (!is_array(x) && !is_array(y)) Py_RETURN_NOTIMPLEMENTED;
  return guard([&] { return Impl(x, y); });
}

// x ** y and pow(x, y, z). Only the presence of a modulo is looked at, and
// before anything else. Neither x nor y an Array is pow(2, 3, a), which the
// interpreter sends to the modulo's type and then refuses itself.
PyObject* power_slot(PyObject* x, PyObject* y, PyObject* z) {
  if (!is_array(x) && !is_array(y)) Py_RETURN_NOTIMPLEMENTED;
  return guard([&] {
    if (z != Py_None) raise_pow_modulo();
    return power_impl(x, y);
  });
}

template <typename F>
void* slot_fn(F* f) {
  return reinterpret_cast<void*>(f);
}

const PyType_Slot OPERATOR_SLOTS[] = {
    {Py_nb_add, slot_fn(&binary_slot<add_impl>)},
    {Py_nb_subtract, slot_fn(&binary_slot<subtract_impl>)},
    {Py_nb_multiply, slot_fn(&binary_slot<multiply_impl>)},
    {Py_nb_true_divide, slot_fn(&binary_slot<divide_impl>)},
    {Py_nb_floor_divide, slot_fn(&binary_slot<floor_divide_impl>)},
    {Py_nb_power, slot_fn(&power_slot)},
    {0, nullptr},
};

}  // namespace

const PyType_Slot* array_operator_slots() { return OPERATOR_SLOTS; }

}  // namespace vek::py
