/*
 * Converts Python arguments into ItemOrTuple values, caps lists of dims at NDIM_MAX, and
 * normalises signed dims against an array's ndim. Each helper reports bad input as a Python
 * ValueError or TypeError.
 */
#include "vekpy/util/dims.hpp"

#include "vekpy/py/convert.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

template <typename T>
T extract_integer(PyObject* obj) {
  if constexpr (std::is_same_v<T, int32_t>) return kind::Int32::extract(obj);
  if constexpr (std::is_same_v<T, int64_t>) return kind::Int64::extract(obj);
  if constexpr (std::is_same_v<T, uint64_t>) return kind::UInt64::extract(obj);
}

[[noreturn]] void raise_too_many_dims(size_t count) {
  raisef(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", count, NDIM_MAX);
}

}  // namespace

template <typename T>
ItemOrTuple<T> ItemOrTuple<T>::extract(PyObject* obj) {
  if (PyTuple_Check(obj)) {
    Tuple values;
    Ref it = Ref::checked(PyObject_GetIter(obj));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) values.push_back(extract_integer<T>(item.get()));
    if (PyErr_Occurred()) throw_error_already_set();
    return ItemOrTuple(std::move(values));
  }
  try {
    return ItemOrTuple(extract_integer<T>(obj));
  } catch (const ErrorAlreadySet&) {
    // Errors other than TypeError, such as an OverflowError from an out-of-range int, pass through
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    PyErr_Clear();
    raisef(PyExc_TypeError, "expected an int, or a tuple of ints, got {}", type_name(obj));
  }
}

template <typename T>
ArrayVec<T, NDIM_MAX> ItemOrTuple<T>::into_dim_array() const {
  if (is_item()) return ArrayVec<T, NDIM_MAX>{item()};
  const Tuple& values = tuple();
  if (values.size() > NDIM_MAX) raise_too_many_dims(values.size());
  return ArrayVec<T, NDIM_MAX>::from(values);
}

// These three instantiations match the extern declarations in the header, so the members are
// compiled only here.
template class ItemOrTuple<int32_t>;
template class ItemOrTuple<int64_t>;
template class ItemOrTuple<uint64_t>;

size_t normalize_dim(int32_t dim, size_t ndim) {
  // Compared as signed 32-bit values; ndim is at most 8 wherever this runs.
  const int64_t n = static_cast<int64_t>(ndim);
  // With ndim 3, the valid dims are -3 through 2: -1 maps to 2, while 3 and -4 are refused. With
  // ndim 0, every dim is refused.
  if (dim < -n || dim >= n) raisef(PyExc_ValueError, "dim {} is out of bounds for array of dimension {}", dim, ndim);
  return static_cast<size_t>(dim < 0 ? dim + n : dim);
}

DimList normalize_dims(std::span<const int32_t> dims, size_t ndim) {
  if (ndim > NDIM_MAX) raise_too_many_dims(ndim);
  if (dims.size() > NDIM_MAX) raise_too_many_dims(dims.size());
  DimList out;
  for (int32_t d : dims) out.push_back(normalize_dim(d, ndim));
  return out;
}

size_t normalize_dim_optional(std::optional<int32_t> dim, size_t ndim) {
  if (dim) return normalize_dim(*dim, ndim);
  // A missing dim is accepted only for a 1-d array, where it means dim 0.
  if (ndim != 1) raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
  return 0;
}

}  // namespace vek::py
