// The members `vek.Array` answers itself: the properties `shape`, `ndim`,
// `size` and `dtype`, the reads `numpy`, `item` and `plain`, and the
// protocol entries (indexing, `len`, truth value, unary plus, text form,
// NumPy's `__array__`).
#include <fmt/format.h>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/array/numpy_read.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/numpy.hpp"

namespace vek::py {

namespace {

// Every caller passes the `self` that the type's own slots and methods receive; array_of does no
// type check, so the pointer must be a vek.Array.
const ArrayStorageAny& storage_of(PyObject* self) { return array_of(self).storage(); }

// ---- Properties ---------------------------------------------------------

Ref shape_get(PyObject* self) {
  // Built from the storage metadata alone, so reading the shape never decodes a block.
  const DimDyn& shape = storage_of(self).meta().shape;
  // PyTuple_SET_ITEM steals each element's reference, hence release(); should one conversion fail,
  // `out` drops the partly filled tuple as the error unwinds. Example: extents {3, 4} give (3, 4),
  // and a zero-dimensional array gives ().
  Ref out = Ref::checked(PyTuple_New(std::ssize(shape)));
  for (size_t d = 0; d < shape.size(); ++d)
    PyTuple_SET_ITEM(out.get(), d, Ref::checked(PyLong_FromUnsignedLongLong(shape[d])).release());
  return out;
}

// The number of extents, so a zero-dimensional array answers 0.
Ref ndim_get(PyObject* self) { return Ref::checked(PyLong_FromSize_t(storage_of(self).meta().shape.size())); }

Ref size_get(PyObject* self) {
  // Wraps like any unsigned 64-bit product; only lazy views (broadcasts) can
  // have extents whose product overflows.
  uint64_t n = 1;
  // The empty product is 1, so a zero-dimensional array has size 1; any zero extent gives 0, for
  // example {3, 0, 4} gives 0.
  for (uint64_t e : storage_of(self).meta().shape) n *= e;
  return Ref::checked(PyLong_FromUnsignedLongLong(n));
}

// The cached dtype object, built through NumPy on the first call only, so `a.dtype is a.dtype`
// holds and views built with the input's object share it.
Ref dtype_get(PyObject* self) { return numpy_dtype(array_of(self)); }

// The docstrings are the Python-facing text of help(); their examples assume `vek` and `np` are
// imported.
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

// Every setter is null, so each property is read-only and assigning to it raises AttributeError.
const PyGetSetDef GETSET[] = {
    {"shape", &getter<shape_get>, nullptr, SHAPE_DOC, nullptr},
    {"ndim", &getter<ndim_get>, nullptr, NDIM_DOC, nullptr},
    {"size", &getter<size_get>, nullptr, SIZE_DOC, nullptr},
    {"dtype", &getter<dtype_get>, nullptr, DTYPE_DOC, nullptr},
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
        IndexError: bounds are enforced strictly, never clamped as NumPy
        does (a slice may start at the dim's length, selecting nothing). The
        slice step must be 1. At most one ellipsis; omitted trailing dims are
        read whole.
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

// Slot 0 is the index and slot 1 is `out`; an omitted argument becomes a null pointer, which
// array_numpy takes as the whole array and a fresh result.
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

// The ndim check runs before any read, so a non-scalar array is never decoded just to be refused.
// Example: shape {} passes, while shape {1} raises with "ndim 1".
Ref item_method(PyObject* self) {
  const size_t ndim = storage_of(self).meta().shape.size();
  if (ndim != 0)
    raisef(PyExc_ValueError, "item() requires a zero-dimensional array, got an array with ndim {}", ndim);
  // The whole zero-dimensional array is read, one element, and NumPy's own item() turns it into
  // the matching Python scalar.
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

// Reads the region into a fresh NumPy array first; the lazy chain above it is evaluated here,
// once.
Ref plain_method(PyObject* self, const Args& a) {
  const auto index = a[0].opt<kind::Any>();
  Ref array = array_numpy(self, index.value_or(nullptr), nullptr);
  // Wraps that buffer with default ArrayParams; the new instance starts with an empty cache, so
  // its dtype object is built again on first use instead of shared with `self`.
  Operand op = Operand::from_any_with_params(array.get(), ArrayParams(), false);
  return new_array(std::move(op).into_array());
}

// ---- Protocol entries ---------------------------------------------------

PyObject* array_str(PyObject* self) {
  // guard turns a thrown error into a set Python exception and a null result, as a C slot must
  // return.
  return guard([&] { return make_str(array_of(self).str()); });
}

// Indexing is the same read as numpy(key) with no `out`: `a[...]` returns a NumPy array, never a
// lazy Array.
PyObject* array_getitem(PyObject* self, PyObject* key) {
  return guard([&] { return array_numpy(self, key, nullptr); });
}

// The length slot must return Py_ssize_t, so a zero-dimensional array raises ValueError and a
// first extent beyond PY_SSIZE_T_MAX raises OverflowError instead of wrapping. Example: shape {3,
// 2} gives 3.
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

// Plain integer, float and complex dtypes pass; struct dtypes and bool raise UnsupportedDtype.
PyObject* array_positive(PyObject* self) {
  return guard([&]() -> Ref {
    const Dtype& dtype = storage_of(self).meta().dtype.dtype();
    if (!dtype.is_plain() || dtype.scalar_kind() == ScalarKind::Bool)
      throw Error(ErrorKind::UnsupportedDtype, fmt::format("Op positive does not support operands with dtypes [{}]", dtype));
    // A new reference to `self`: +a equals a, so no node is added to the tree.
    return Ref::borrow(self);
  });
}

// The -1 return with ValueError set is the nb_bool failure contract, so `if a:` and `bool(a)`
// always raise.
int array_bool(PyObject*) {
  PyErr_SetString(PyExc_ValueError,
                  "the truth value of a vek.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool");
  return -1;
}

// The protocol entries the class answers itself, also as methods so that
// they carry their own docstrings (METH_COEXIST: next to the slot wrappers).
constexpr char POS_DOC[] = R"(__pos__($self, /)
--

Unary plus (`+a`). Returns the array itself.

Supported dtypes: integer, float and complex scalars. Like numpy and torch, `bool` (and
struct dtypes) raise.)";
// array_positive returns null with the exception set on failure; Ref::checked turns that into a
// thrown error for the method wrapper.
Ref pos_method(PyObject* self) { return Ref::checked(array_positive(self)); }

constexpr char BOOL_DOC[] = R"(__bool__($self, /)
--

Always raises: an array has no single truth value.

Use `.any().item()` or `.all().item()` instead.

Raises:
    ValueError: Always.)";
// array_bool always sets ValueError, so throw_error_already_set always runs and this method never
// returns normally.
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
// A negative result means array_len has already set ValueError or OverflowError.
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
// Shared by __str__ and __repr__, so str(a) and repr(a) are the same text.
Ref str_method(PyObject* self) { return make_str(array_of(self).str()); }

constexpr char ARRAY_PROTOCOL_DOC[] = R"(__array__($self, dtype=None, copy=None)
--

NumPy's array protocol: reads the whole array into a new NumPy array.

`np.asarray(a)`, `np.array(a)` and every library that calls them on its input
(xarray's `DataArray`, matplotlib's `imshow`, ...) get the array's values, read as
`numpy()` reads them. Libraries that first look at or index their input do not:
pandas makes an object `Series` of the `Array` itself and a `DataFrame` refuses
it; hand them `a.numpy()`.

Args:
    dtype: A dtype to convert the values to (anything `numpy.dtype` accepts),
        as `astype` converts; `None` keeps the array's dtype.
    copy: `True` or `None`: the result is a new array either way. `False`
        raises ValueError, since a read always makes a new array.

Returns:
    A new NumPy array with the whole array's values.

Raises:
    ValueError: `copy` is `False`.

Example:
    >>> a = vek.asarray(np.arange(4, dtype=np.float32))
    >>> np.asarray(a)
    array([0., 1., 2., 3.], dtype=float32)
    >>> np.asarray(a * 2, dtype=np.int64)
    array([0, 2, 4, 6]))";

Ref array_protocol_method(PyObject* self, const Args& a) {
  // Imports NumPy's C API before descr_from_converter and PyArray_FromArray use it.
  ensure_numpy();
  const auto given = a[0].opt<kind::Any>();
  // The dtype is converted before the copy check and the read, so a bad dtype raises before any
  // block is decoded.
  Ref dtype = given ? descr_from_converter(*given) : Ref();
  // Only an explicit False raises: an omitted or None `copy` gives an empty optional, which does
  // not compare equal to false, and True passes.
  if (a[1].opt<kind::Bool>() == false)
    raise(PyExc_ValueError, "Unable to avoid copy while creating an array as requested.");
  Ref array = array_numpy(self, nullptr, nullptr);
  // With no dtype the freshly read array is returned as is, with no cast or copy.
  if (!dtype) return array;
  // Casts as `astype` does (unsafe casting allowed), and returns `array`
  // itself when the dtype already matches. Takes over the dtype reference.
  return Ref::checked(PyArray_FromArray(reinterpret_cast<PyArrayObject*>(array.get()),
                                        reinterpret_cast<PyArray_Descr*>(dtype.release()), NPY_ARRAY_FORCECAST));
}

// numpy, item, plain and __array__ are ordinary methods; the protocol entries mirror the slots
// below so that help() shows their docstrings, with __str__ and __repr__ bound to one function.
const PyMethodDef METHODS[] = {
    array_method<NUMPY_DOC, numpy_method>(),
    array_noargs_method<ITEM_DOC, item_method>(),
    array_method<PLAIN_DOC, plain_method>(),
    protocol_method<POS_DOC, pos_method>(),
    protocol_method<BOOL_DOC, bool_method>(),
    protocol_method<LEN_DOC, len_method>(),
    protocol_method<STR_DOC, str_method>(),
    protocol_method<REPR_DOC, str_method>(),
    array_method<ARRAY_PROTOCOL_DOC, array_protocol_method>(),
};

// tp_str and tp_repr share array_str; subscripting goes through the mapping protocol, so a[key]
// reaches array_getitem.
const PyType_Slot SLOTS[] = {
    {Py_tp_str, slot_fn(&array_str)},
    {Py_tp_repr, slot_fn(&array_str)},
    {Py_mp_subscript, slot_fn(&array_getitem)},
    {Py_mp_length, slot_fn(&array_len)},
    {Py_nb_positive, slot_fn(&array_positive)},
    {Py_nb_bool, slot_fn(&array_bool)},
};

}  // namespace

// One of the families whose methods, properties and slots are gathered into the type built by
// make_array_type; operators are added there by the other families.
const Family ARRAY_FAMILY = {.methods = METHODS, .properties = GETSET, .slots = SLOTS};

}  // namespace vek::py
