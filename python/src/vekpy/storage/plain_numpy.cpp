/*
 * Wraps an existing NumPy array's buffer as Plain storage without copying it. The object is first
 * checked to be an ndarray. Its shape and byte strides are then copied into fixed arrays, and a
 * new reference to it becomes the node's owner. Plain::make builds the node over the array's data
 * pointer. The two-argument form first converts the dtype from the array's descriptor.
 */
#include "vekpy/storage/plain_numpy.hpp"

#include <array>

#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/numpy.hpp"
#include "vek/storage/plain.hpp"

namespace vek::py {

namespace {

PyArrayObject* as_ndarray(PyObject* obj) {
  // PyArray_Check reads the NumPy API table, which must be loaded first.
  ensure_numpy();
  if (!PyArray_Check(obj)) raise_not_instance(obj, "ndarray");
  return reinterpret_cast<PyArrayObject*>(obj);
}

}  // namespace

ArrayStorageAny plain_from_ndarray(PyObject* obj, TypeDyn dtype, ArrayParams params) {
  PyArrayObject* array = as_ndarray(obj);
  const int ndim = PyArray_NDIM(array);
  // ndim is never negative, so the cast is exact; the check comes before the loop so that `d`
  // stays inside the NDIM_MAX-sized arrays.
  if (static_cast<size_t>(ndim) > NDIM_MAX)
    raisef(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", ndim, NDIM_MAX);
  std::array<uint64_t, NDIM_MAX> shape;
  std::array<uint64_t, NDIM_MAX> strides;
  for (int d = 0; d < ndim; ++d) {
    const npy_intp stride = PyArray_STRIDE(array, d);
    // Strides stay in bytes; a negative one would wrap to a huge value in the uint64_t cast below.
    if (stride < 0) raise(PyExc_ValueError, "Negative strides are not supported");
    shape[d] = static_cast<uint64_t>(PyArray_DIM(array, d));
    strides[d] = static_cast<uint64_t>(stride);
  }
  // The node's reference to the array may be dropped on a thread without
  // the interpreter (the last handle can go anywhere): see deferred_release.
  OwnerRef owner(Py_NewRef(obj), &release_or_defer_owner);
  const auto* data = static_cast<const uint8_t*>(PyArray_DATA(array));
  const size_t n = static_cast<size_t>(ndim);
  // A failing Result throws Error here, and the entry-point guard raises it as RuntimeError.
  Plain plain = into_py_result(Plain::make(std::move(owner), data, std::span(shape.data(), n),
                                           std::span(strides.data(), n), std::move(dtype), std::move(params)));
  return ArrayStorageAny::make(std::move(plain));
}

ArrayStorageAny plain_from_ndarray(PyObject* obj, ArrayParams params) {
  PyArrayObject* array = as_ndarray(obj);
  // PyArray_DESCR returns a borrowed descriptor, so no reference is taken or dropped.
  TypeDyn dtype(dtype_from_numpy(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  return plain_from_ndarray(obj, std::move(dtype), std::move(params));
}

}  // namespace vek::py
