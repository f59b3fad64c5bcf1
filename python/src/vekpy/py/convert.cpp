#include "vekpy/py/convert.hpp"

#include <limits>

#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/lazy.hpp"
#include "vekpy/py/numpy.hpp"

namespace vek::py {

namespace {
constinit LazyObject sequence_abc;
}  // namespace

bool is_abc_sequence(PyObject* obj) {
  PyObject* sequence = sequence_abc.get([] {
    Ref abc = Ref::checked(PyImport_ImportModule("collections.abc"));
    return Ref::checked(PyObject_GetAttrString(abc.get(), "Sequence"));
  });
  const int r = PyObject_IsInstance(obj, sequence);
  if (r < 0) throw_error_already_set();
  return r == 1;
}

}  // namespace vek::py

namespace vek::py::kind {

int32_t Int32::extract(PyObject* obj) {
  const int64_t v = Int64::extract(obj);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<int32_t>(v);
}

// Through the interpreter's conversion to a C long (64 bits wide on every
// platform built for), whose OverflowError reads "Python int too large to
// convert to C long" as in every other signed conversion; the long long one
// would say "int too big to convert".
static_assert(sizeof(long) == sizeof(int64_t));

int64_t Int64::extract(PyObject* obj) {
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

uint64_t UInt64::extract(PyObject* obj) {
  Ref index;
  if (!PyLong_Check(obj)) {
    index = Ref::checked(PyNumber_Index(obj));
    obj = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
  return v;
}

double Float::extract(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

namespace {

// NumPy's boolean scalar type, recognised by name so that NumPy need not
// be imported: module "numpy", name "bool" (NumPy 2) or "bool_".
bool is_numpy_bool_type(PyTypeObject* type) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0;
}

bool is_sequence(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj) || is_abc_sequence(obj); }

}  // namespace

bool Bool::extract(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // An explicit None is refused too (a parameter whose default is None
  // reads through opt(), which never gets here), and named as itself rather
  // than by its type.
  if (obj == Py_None) raise(PyExc_TypeError, "'None' is not an instance of 'bool'");
  PyTypeObject* type = Py_TYPE(obj);
  if (!is_numpy_bool_type(type)) raise_not_instance(obj, "bool");
  const inquiry truth = type->tp_as_number ? type->tp_as_number->nb_bool : nullptr;
  if (!truth) raisef(PyExc_TypeError, "object of type '{}' does not define a '__bool__' conversion", type_name(obj));
  const int r = truth(obj);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

constexpr char STR_AS_LIST[] = "Can't extract `str` to `Vec`";

std::vector<int32_t> Int32Seq::extract(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, STR_AS_LIST);
  if (!is_sequence(obj)) raise_not_instance(obj, "Sequence");
  std::vector<int32_t> out;
  Ref it = Ref::checked(PyObject_GetIter(obj));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(Int32::extract(item.get()));
  if (PyErr_Occurred()) throw_error_already_set();
  return out;
}

std::vector<Ref> ObjectSeq::extract(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, STR_AS_LIST);
  if (!PySequence_Check(obj) && !is_sequence(obj)) raise_not_instance(obj, "Sequence");
  std::vector<Ref> out;
  Ref it = Ref::checked(PyObject_GetIter(obj));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(std::move(item));
  if (PyErr_Occurred()) throw_error_already_set();
  return out;
}

PyObject* Dict::extract(PyObject* obj) {
  if (!PyDict_Check(obj)) raise_not_instance(obj, "dict");
  return obj;
}

PyObject* NdArray::extract(PyObject* obj) {
  ensure_numpy();
  if (!PyArray_Check(obj)) raise_not_instance(obj, "ndarray");
  return obj;
}

}  // namespace vek::py::kind
