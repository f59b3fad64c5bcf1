/*
 * Turns Python values into dispatch operands and operands back into storage. from_any_with_params
 * sorts an object into a library array, a view of a NumPy buffer, or a scalar carrying a rank and
 * precision. Python scalars get an open precision, while NumPy scalars and 0-d arrays keep their
 * dtype's precision. rank_precision feeds the row search, and into_array turns a scalar into a
 * Scalar node of the element type chosen by storage_kind.
 */
#include "vekpy/ops/common/operand.hpp"

#include "vekpy/array/array.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/lazy.hpp"
#include "vekpy/py/numpy.hpp"
#include "vekpy/storage/plain_numpy.hpp"
#include "vek/storage/scalar.hpp"

namespace vek::py {

namespace {

// Indexed by ScalarKind's numeric value. Precision is the width step (0 is 8 bits up to 3 for 64
// bits, per part for complex), so floats start at 1 and complex at 2.
constexpr RankPrecision KIND_RANK_PRECISION[SCALAR_KIND_COUNT] = {
    {RANK_SIGNED, 0},   {RANK_SIGNED, 1},   {RANK_SIGNED, 2},   {RANK_SIGNED, 3},  // I8..I64
    {RANK_UNSIGNED, 0}, {RANK_UNSIGNED, 1}, {RANK_UNSIGNED, 2}, {RANK_UNSIGNED, 3},  // U8..U64
    {RANK_FLOAT, 1},    {RANK_FLOAT, 2},    {RANK_FLOAT, 3},                         // F16..F64
    {RANK_COMPLEX, 2},  {RANK_COMPLEX, 3},                                           // ComplexF32, ComplexF64
    {RANK_BOOL, 0},                                                                  // Bool
};
static_assert(static_cast<size_t>(ScalarKind::Bool) == 13 && static_cast<size_t>(ScalarKind::F16) == 8);

// NumPy's `generic` (the base of its scalar types) and `asarray`, looked up
// once per process. Built without any lock held: concurrent first callers
// may each look them up; the first tuple published is kept.
LazyObject NUMPY_ITEMS;

struct NumpyItems {
  PyObject* generic;
  PyObject* asarray;
};

// The tuple holds generic at index 0 and asarray at index 1.
NumpyItems numpy_items() {
  PyObject* items = NUMPY_ITEMS.get([] {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref generic = Ref::checked(PyObject_GetAttrString(numpy.get(), "generic"));
    Ref asarray = Ref::checked(PyObject_GetAttrString(numpy.get(), "asarray"));
    return Ref::checked(PyTuple_Pack(2, generic.get(), asarray.get()));
  });
  return {PyTuple_GET_ITEM(items, 0), PyTuple_GET_ITEM(items, 1)};
}

[[noreturn]] void raise_not_scalar() { raise(PyExc_TypeError, "expected a scalar value"); }

// The open precision is what lets a Python scalar pass every width test.
ScalarOperand python_scalar(Scalar value, const ArrayParams& params) {
  return ScalarOperand{params, value, DimDyn(), PRECISION_UNKNOWN};
}

// A Python int: Int when it fits 64 signed bits, else UInt when it fits 64
// unsigned bits.
Scalar int_scalar(PyObject* obj) {
  // overflow > 0 means the value is above the signed range. For example 2**63 becomes UInt, while
  // 2**64, or anything below -2**63, ends in OverflowError.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    return Scalar(static_cast<int64_t>(v));
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    // -1 is also a valid result, so only a pending error marks failure.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Scalar(static_cast<uint64_t>(u));
    // Errors other than overflow propagate as they are; an overflow is cleared so the message
    // below replaces it.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_already_set();
    PyErr_Clear();
  }
  raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
}

double as_double(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is a legal float, so it counts as failure only when an error is pending.
  if (v == -1.0 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

double attr_as_double(PyObject* obj, const char* name) {
  Ref attr = Ref::checked(PyObject_GetAttrString(obj, name));
  return as_double(attr.get());
}

// The one element of a 0-d array of a plain scalar dtype, read through
// its item().
ScalarOperand zero_dim_scalar(PyObject* array, ScalarKind kind, const ArrayParams& params) {
  // item() yields a plain Python int, float, complex or bool.
  Ref item = Ref::checked(PyObject_CallMethod(array, "item", nullptr));
  const RankPrecision rp = rank_precision_of(kind);
  const auto made = [&](Scalar::Value v, uint8_t precision) {
    return ScalarOperand{params, Scalar(v), DimDyn(), precision};
  };
  switch (kind) {
    case ScalarKind::I8:
    case ScalarKind::I16:
    case ScalarKind::I32:
    case ScalarKind::I64: {
      const long long v = PyLong_AsLongLong(item.get());
      if (v == -1 && PyErr_Occurred()) throw_error_already_set();
      return made(static_cast<int64_t>(v), rp.precision);
    }
    case ScalarKind::U8:
    case ScalarKind::U16:
    case ScalarKind::U32:
    case ScalarKind::U64: {
      const unsigned long long v = PyLong_AsUnsignedLongLong(item.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
      return made(static_cast<uint64_t>(v), rp.precision);
    }
    case ScalarKind::F16:
    case ScalarKind::F32:
      // Rounding through float keeps the stored double at the array's own precision.
      return made(static_cast<double>(static_cast<float>(as_double(item.get()))), rp.precision);
    case ScalarKind::F64:
      return made(as_double(item.get()), rp.precision);
    case ScalarKind::ComplexF32: {
      // Each part of a complex64 value is rounded to float for the same reason.
      const double re = static_cast<float>(attr_as_double(item.get(), "real"));
      const double im = static_cast<float>(attr_as_double(item.get(), "imag"));
      return made(Complex<double>{re, im}, rp.precision);
    }
    case ScalarKind::ComplexF64: {
      const double re = attr_as_double(item.get(), "real");
      const double im = attr_as_double(item.get(), "imag");
      return made(Complex<double>{re, im}, rp.precision);
    }
    case ScalarKind::Bool: {
      const int truth = PyObject_IsTrue(item.get());
      if (truth < 0) throw_error_already_set();
      // Bool gets an open precision, as a Python bool does.
      return made(truth != 0, PRECISION_UNKNOWN);
    }
  }
  invalid_scalar_kind(kind);
}

// A NumPy array: a 0-d array of a plain dtype as its scalar, else a plain
// view of its buffer.
Operand ndarray_operand(PyObject* array, const ArrayParams& params) {
  auto* nd = reinterpret_cast<PyArrayObject*>(array);
  Dtype dtype = dtype_from_numpy(reinterpret_cast<PyObject*>(PyArray_DESCR(nd)));
  // Example: a 0-d int8 array holding 3 becomes Int 3 with precision 0. A 0-d array of a non-plain
  // dtype, or any array with dimensions, stays a buffer view.
  if (PyArray_NDIM(nd) == 0 && dtype.is_plain())
    return Operand(zero_dim_scalar(array, *dtype.scalar_kind(), params));
  return Operand(plain_from_ndarray(array, TypeDyn(std::move(dtype)), params));
}

// The element kind a scalar operand becomes as storage.
ScalarKind storage_kind(RankPrecision rp) {
  // Example: a Python int (signed, open) maps to I64, and (unsigned, 1) maps to U8 + 1, which is
  // U16 because each integer family's kinds are contiguous.
  const bool wide = rp.precision == 3 || rp.precision == PRECISION_UNKNOWN;
  switch (rp.rank) {
    case RANK_BOOL:
      if (rp.precision == 0 || rp.precision == PRECISION_UNKNOWN) return ScalarKind::Bool;
      break;
    case RANK_UNSIGNED:
      if (wide) return ScalarKind::U64;
      if (rp.precision <= 2) return static_cast<ScalarKind>(static_cast<uint8_t>(ScalarKind::U8) + rp.precision);
      break;
    case RANK_SIGNED:
      if (wide) return ScalarKind::I64;
      if (rp.precision <= 2) return static_cast<ScalarKind>(static_cast<uint8_t>(ScalarKind::I8) + rp.precision);
      break;
    case RANK_FLOAT:
      if (wide) return ScalarKind::F64;
      if (rp.precision == 1) return ScalarKind::F16;
      if (rp.precision == 2) return ScalarKind::F32;
      break;
    case RANK_COMPLEX:
      if (wide) return ScalarKind::ComplexF64;
      if (rp.precision == 2) return ScalarKind::ComplexF32;
      break;
    default:
      break;
  }
  panicf("scalar operand of invalid rank {} and precision {}", rp.rank, rp.precision);
}

// The value converted to the element type T of its storage kind. Values
// that reach a narrower type were converted by operand casting already, so
// the narrowing (low bits, rounding) loses nothing in practice.
template <Element T>
T scalar_value_as(const Scalar::Value& v) {
  // A branch returns only when the stored alternative belongs to T's family; any other pair
  // panics. Example: T = int8_t with an int64 value keeps the low bits.
  return std::visit(
      [](auto x) -> T {
        using X = decltype(x);
        if constexpr (std::is_same_v<T, bool>) {
          if constexpr (std::is_same_v<X, bool>) return x;
        } else if constexpr (std::is_integral_v<T>) {
          if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) return static_cast<T>(x);
        } else if constexpr (std::is_same_v<T, f16>) {
          if constexpr (std::is_same_v<X, double>) return f16::from_f64(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          if constexpr (std::is_same_v<X, double>) return static_cast<T>(x);
        } else {
          using Part = decltype(T{}.re);
          if constexpr (std::is_same_v<X, Complex<double>>) return T{static_cast<Part>(x.re), static_cast<Part>(x.im)};
        }
        panic("scalar operand value does not match its rank");
      },
      v);
}

}  // namespace

RankPrecision rank_precision_of(ScalarKind kind) {
  (void)scalar_kind_info(kind);  // range check
  return KIND_RANK_PRECISION[static_cast<size_t>(kind)];
}

RankPrecision rank_precision_of(const Dtype& dtype) {
  // A non-plain dtype gets RANK_NONE, which the row search refuses before trying any row.
  if (!dtype.is_plain()) return {RANK_NONE, PRECISION_UNKNOWN};
  return rank_precision_of(*dtype.scalar_kind());
}

Operand Operand::from_any_with_params(PyObject* obj, const ArrayParams& params, bool scalar_only) {
  // A library array is kept as a borrowed reference, with no NumPy involvement.
  if (!scalar_only && py::is_array(obj)) return Operand(ArrayOperand{Ref::borrow(obj)});
  // An ndarray is never a NumPy scalar: no need for the isinstance test.
  ensure_numpy();
  if (!scalar_only && PyArray_Check(obj)) return ndarray_operand(obj, params);

  const NumpyItems items = numpy_items();
  // NumPy scalars skip the Python-scalar branches. The bool test comes first and matches the exact
  // type, because PyLong_Check also accepts bool.
  const int numpy_scalar = PyObject_IsInstance(obj, items.generic);
  if (numpy_scalar < 0) throw_error_already_set();
  if (!numpy_scalar) {
    if (Py_IS_TYPE(obj, &PyBool_Type)) return Operand(python_scalar(Scalar(obj == Py_True), params));
    if (PyLong_Check(obj)) return Operand(python_scalar(int_scalar(obj), params));
    if (PyFloat_Check(obj)) return Operand(python_scalar(Scalar(as_double(obj)), params));
    if (PyComplex_Check(obj)) {
      const Py_complex c = PyComplex_AsCComplex(obj);
      if (c.real == -1.0 && PyErr_Occurred()) throw_error_already_set();
      return Operand(python_scalar(Scalar(Complex<double>{c.real, c.imag}), params));
    }
    // Without scalar_only, an unrecognised object falls through to asarray.
    if (scalar_only) raise_not_scalar();
  }

  // The array route: NumPy scalars, NumPy arrays and whatever asarray takes.
  if (PyArray_Check(obj)) return ndarray_operand(obj, params);
  Ref array = Ref::checked(PyObject_CallOneArg(items.asarray, obj));
  if (!PyArray_Check(array.get()))
    raisef(PyExc_TypeError, "numpy.asarray returned a '{}' object, not an ndarray", type_name(array.get()));
  return ndarray_operand(array.get(), params);
}

Scalar Scalar::from_any(PyObject* obj) {
  Operand op = Operand::from_any_with_params(obj, ArrayParams(), true);
  // A NumPy scalar of a non-plain dtype comes back as storage, not as a scalar.
  if (!op.is_scalar()) raise_not_scalar();
  return op.scalar().value;
}

ArrayStorageAny Operand::into_array() && {
  // An array operand yields its existing storage handle, while a storage operand is moved out.
  if (is_array()) return array_of(array().object.get()).storage();
  if (is_storage()) return std::move(storage());
  ScalarOperand& s = scalar();
  const ScalarKind kind = storage_kind({s.value.rank(), s.precision});
  return visit_scalar_kind(kind, [&]<typename T>(Ty<T>) {
    vek::Scalar<T> node = into_py_result(vek::Scalar<T>::make(s.shape, s.params, scalar_value_as<T>(s.value.value())));
    return ArrayStorageAny::make(std::move(node));
  });
}

RankPrecision Operand::rank_precision() const {
  // A scalar reports its own precision, which is open for Python scalars; arrays and storage
  // report their dtype's.
  if (const auto* s = std::get_if<ScalarOperand>(&v_)) return {s->value.rank(), s->precision};
  if (const auto* a = std::get_if<ArrayOperand>(&v_))
    return rank_precision_of(array_of(a->object.get()).storage().meta().dtype.dtype());
  return rank_precision_of(std::get<ArrayStorageAny>(v_).meta().dtype.dtype());
}

}  // namespace vek::py
