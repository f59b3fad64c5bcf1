/*
 * Implements vek.cast and Array.cast. Both reach cast_fn_impl, which first turns any array-like
 * argument into an Array and refuses a None dtype. cast_array_to then converts the dtype argument
 * through NumPy's descriptor converter into a Dtype. cast_impl checks the source and target scalar
 * kinds and builds one lazy cast node, or returns the storage untouched when the dtypes already
 * match. The result is wrapped as a new Array that keeps the NumPy dtype object it was built from.
 */
#include "vekpy/ops/cast_fn.hpp"

#include <utility>

#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/array/params.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vek/ops/cast.hpp"
#include "vek/ops/cast_kernels.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"
#include "vekpy/py/numpy.hpp"

namespace vek::py {

namespace {

constexpr char CAST_DOC[] = R"(cast(array, dtype)
--

Casts each element of `array` to a new dtype.

Supported casts:

- between any two non-complex scalar types (`int8`, `int16`, `int32`,
  `int64`, `uint8`, `uint16`, `uint32`, `uint64`, `float16`, `float32`,
  `float64`, `bool`);
- from any non-complex scalar type to a complex type (`complex64`,
  `complex128`): the value becomes the real part, the imaginary part is zero;
- between the two complex types, and from a complex type to `bool`.

Conversions to `bool` map zero to `False` and any non-zero value to `True`.
Casting from a complex type to an integer or floating-point type is not
supported, nor casting between a struct dtype and any other dtype.

The output has the target dtype and the same shape as the input. `dtype` may
be a NumPy dtype object, a dtype string or a Python type such as
`np.float32`. The result is a lazy view: no computation occurs until it is
read.

Args:
    array: Array to cast.
    dtype: The target dtype: a NumPy dtype object, a dtype string or a Python
        type such as `np.float32`.

Returns:
    A lazy [`vek.Array`][vek.Array] view with the new dtype, computed only when
    read.

Example:
    ```python
    import numpy as np
    import vek

    a = vek.compact([1, 2, 3, 4], dtype=np.int32)
    assert vek.cast(a, np.float64).numpy().tolist() == [1.0, 2.0, 3.0, 4.0]
    b = vek.compact([0, 1, -2, 0], dtype=np.int32)
    assert vek.cast(b, bool).numpy().tolist() == [False, True, True, False]
    ```)";

Ref cast_fn(const Args& a) { return cast_fn_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>()); }

}  // namespace

// Takes the storage by value and moves it into the node, so on success the caller's storage
// becomes part of the result.
ArrayStorageAny cast_impl(ArrayStorageAny storage, const Dtype& dtype) {
  const Dtype& from = storage.meta().dtype.dtype();
  // Same dtype: no node is built, and the input storage itself is returned.
  if (from == dtype) return storage;
  // Only plain scalar dtypes have an element type to convert between.
  const auto to_kind = dtype.is_plain() ? dtype.scalar_kind() : std::nullopt;
  const auto from_kind = from.is_plain() ? from.scalar_kind() : std::nullopt;
  // The message is formatted before `storage` is released by the unwinding.
  if (!to_kind || !from_kind || !cast_supported(*from_kind, *to_kind))
    raisef(PyExc_TypeError, "{}", unsupported_cast_message(from, dtype));
  // Both kinds are known to be present and supported here, so dereferencing the optionals is
  // sound.
  return make_cast_node(std::move(storage), *from_kind, *to_kind);
}

// Requires array to already be an Array object, since array_of reads its storage. cast_fn_impl
// ensures this before calling.
Ref cast_array_to(PyObject* array, PyObject* dtype_arg) {
  // NumPy's C API must be loaded before PyArray_DescrConverter2 is used.
  ensure_numpy();
  PyArray_Descr* descr = nullptr;
  // This converter turns None into a null descriptor with success rather than failing, which the
  // null check below catches.
  if (!PyArray_DescrConverter2(dtype_arg, &descr)) throw_error_already_set();
  // Takes ownership of the descriptor reference returned by the converter, so it is released on
  // every exit path.
  Ref dtype_object = Ref::steal(reinterpret_cast<PyObject*>(descr));
  if (!dtype_object) raisef(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  const Dtype dtype = dtype_from_numpy(dtype_object.get());
  ArrayStorageAny cast = cast_impl(array_of(array).storage(), dtype);
  // The dtype object is handed to the new Array along with the cast storage.
  return new_array_with_dtype(std::move(cast), std::move(dtype_object));
}

Ref cast_fn_impl(PyObject* array_arg, PyObject* dtype) {
  // Any array-like argument is accepted here, not only an Array.
  Operand op = Operand::from_any_with_params(array_arg, resolve_array_params(nullptr), false);
  // An existing Array object is reused as is. Anything else is converted once into a new Array so
  // cast_array_to can read its storage.
  Ref array = op.is_array() ? std::move(op.array().object) : new_array(std::move(op).into_array());
  // Checked after the array conversion, so a bad array argument raises before a None dtype does.
  if (dtype == Py_None) raisef(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  return cast_array_to(array.get(), dtype);
}

namespace {

constexpr auto CAST_METHOD_DOC =
    forward_doc("cast($self, dtype)", "Casts each element of the array to a new dtype.", "cast");
// The method form passes self as the array and its one argument as the dtype, following the same
// path as vek.cast.
Ref cast_method(PyObject* self, const Args& a) { return cast_fn_impl(self, a[0].get<kind::Any>()); }

const PyMethodDef FUNCTIONS[] = {function_def<CAST_DOC, cast_fn>()};
const PyMethodDef METHODS[] = {array_method<CAST_METHOD_DOC, cast_method>()};

}  // namespace

const Family CAST_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
