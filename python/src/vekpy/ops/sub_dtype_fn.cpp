/*
 * Registers `vek.dtype_sub_field`. The field name is read as a Python str and the array argument
 * is converted as an operand. A lazy SubDtype node over the operand's storage then selects that
 * field for every element. Unlike the shape operations, the result is wrapped with new_array
 * instead of new_view, and there is a module function only, with no Array method.
 */
#include "vekpy/families.hpp"

#include <string_view>
#include <utility>

#include "vekpy/array/array.hpp"
#include "vekpy/array/params.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vek/ops/sub_dtype.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// A Python str, as its UTF-8 bytes (borrowed from the object).
struct Str {
  using type = std::string_view;
  // The length from PyUnicode_AsUTF8AndSize keeps names with embedded NUL characters whole. A null
  // pointer means encoding failed, and the Python error already set is raised.
  static std::string_view extract(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raisef(PyExc_TypeError, "expected str, got {}", Py_TYPE(obj)->tp_name);
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text) throw_error_already_set();
    return {text, static_cast<size_t>(len)};
  }
};

constexpr char DTYPE_SUB_FIELD_DOC[] = R"(dtype_sub_field(array, sub_field)
--

Extracts one named field from a struct dtype array.

`array` must have a struct dtype (for example a NumPy structured array). The
output has the dtype of field `sub_field` and the same shape as the input;
the field's bytes are sliced out of each element on demand. The result is a
lazy view: no computation occurs until it is read.

Args:
    array: Input array. Must have a struct dtype (e.g. a NumPy structured array).
    sub_field: The name of the field to extract.

Returns:
    A lazy [`vek.Array`][vek.Array] view of the specified field, with the
    field's dtype and the same shape as the input.

Example:
    ```python
    import numpy as np
    import vek

    dt = np.dtype([("x", np.int32), ("y", np.int32)])
    a = vek.asarray(np.array([(1, 2), (3, 4)], dtype=dt))
    x = vek.dtype_sub_field(a, "x")
    assert x.dtype == np.int32 and x.shape == (2,)
    assert x.numpy().tolist() == [1, 3]
    assert vek.dtype_sub_field(a, "y").numpy().tolist() == [2, 4]

    b = vek.asarray(np.array([[(1, 2), (3, 4)], [(5, 6), (7, 8)]], dtype=dt))
    y = vek.dtype_sub_field(b, "y")
    assert y.dtype == np.int32 and y.shape == (2, 2)
    assert y.numpy().tolist() == [[2, 4], [6, 8]]
    ```)";

Ref dtype_sub_field(const Args& a) {
  // The name first: a non-str fails before `array` is looked at.
  const std::string_view name = a[1].get<Str>();
  Operand op = Operand::from_any_with_params(a[0].get<kind::Any>(), resolve_array_params(nullptr), false);
  // An Array operand supplies its existing storage; any other input is converted and its storage
  // moved in.
  ArrayStorageAny storage =
      op.is_array() ? array_of(op.array().object.get()).storage() : std::move(op).into_array();
  // A failed make, such as a dtype without that field, comes back as an error result that
  // into_py_result turns into the raised exception.
  SubDtype node = into_py_result(SubDtype::make(std::move(storage), name));
  // new_array is used rather than new_view because the result's dtype is the field's, not the
  // input's, so the input's dtype object cannot be shared.
  return new_array(ArrayStorageAny::make(std::move(node)));
}

const PyMethodDef FUNCTIONS[] = {function_def<DTYPE_SUB_FIELD_DOC, dtype_sub_field>()};

}  // namespace

const Family SUB_DTYPE_FAMILY = {.functions = FUNCTIONS};

}  // namespace vek::py
