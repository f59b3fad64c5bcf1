// `vek.isclose`: the tolerances taken as scalars first, the operands
// converted and broadcast, the first float or complex row that holds both
// picked, and a lazy ApproxEq node built with the tolerances converted to
// the row's precision.
#include <utility>
#include <variant>
#include <vector>

#include "vek/ops/cmp.hpp"
#include "vek/ops/scalar_cast.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

struct ApproxEqualArgs {
  Scalar rtol;
  Scalar atol;
};

[[noreturn]] void raise_complex_tolerance() {
  raise(PyExc_TypeError, "a complex can't be cast to a real type for rtol or atol");
}

// A real tolerance in the float type R: an integer or a float rounded to
// nearest (to f16 through f32), a bool as 0 or 1.
template <typename R>
R tolerance_as(const Scalar& value) {
  if (value.rank() == RANK_COMPLEX) raise_complex_tolerance();
  const double d = std::get<double>(vek::cast_scalar_value(value.value(), Ty<R>::kind));
  if constexpr (std::is_same_v<R, f16>)
    return f16::from_f64(d);  // exact: d already is an f16 value
  else
    return static_cast<R>(d);
}

constexpr auto MAKE_APPROX_EQ = []<Element T>(IntoType<T> a, IntoType<T> b, ApproxEqualArgs args) {
  ApproxEqKernel<T> kernel;
  if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
    using C = decltype(T{}.re);
    kernel.rtol = tolerance_as<C>(args.rtol);
    // A complex atol gives one tolerance per component, a real one both.
    if (const auto* z = std::get_if<Complex<double>>(&args.atol.value()))
      kernel.atol = T{static_cast<C>(z->re), static_cast<C>(z->im)};
    else
      kernel.atol = T{tolerance_as<C>(args.atol), tolerance_as<C>(args.atol)};
  } else {
    kernel.rtol = tolerance_as<T>(args.rtol);
    kernel.atol = tolerance_as<T>(args.atol);
  }
  return ApproxEq<T>::make(std::move(a), std::move(b), kernel);
};

// bool and 8-bit integers compare in f16, 16-bit in f32, wider in f64; a
// float with a complex in the smallest complex that holds both.
constinit const LazyOpDescriptor<2, ApproxEqualArgs> ISCLOSE_TABLE("isclose", [] {
  return OpFnDescriptor<2, ApproxEqualArgs>::same_type_rows<MAKE_APPROX_EQ, f16, float, double, Complex<float>,
                                                            Complex<double>>(CastKind::Safe);
});

Ref isclose_impl(PyObject* a, PyObject* b, PyObject* rtol, PyObject* atol) {
  // The tolerances are looked at before the operands.
  ApproxEqualArgs args{Scalar::from_any(rtol), Scalar::from_any(atol)};
  return new_array(ISCLOSE_TABLE.dispatch_args(binary_operands(a, b), std::move(args)));
}

constexpr auto ISCLOSE_DOC = doc_concat(R"(isclose(a, b, rtol, atol)
--

Element-wise approximate equality test, analogous to `numpy.isclose`.

`a` and `b` are close where `a == b`, or where neither is infinite and

    |a - b| <= max(atol, rtol * max(|a|, |b|))

with a NaN tolerance ignored in that maximum. Unlike `numpy.isclose` the relative term
uses the larger magnitude of the two, so the test is symmetric. The arithmetic runs in
the compared dtype (`f16` subtracts and multiplies in half precision). NaN inputs give
`False`; infinities are close only to the same infinity.

Supported dtypes: `f16`, `f32`, `f64`, `Complex<f32>`, `Complex<f64>`. Complex values
are compared per component (real parts with real parts, imaginary with imaginary), each
with its own magnitude; they are close when both components are.

`rtol` must be real. `atol` may be complex only for complex arrays: its real part is then
the tolerance of the real components and its imaginary part that of the imaginary ones.
Tolerances are used as given, negative or NaN ones included.

)",
    doc::PROMOTION_SAFE_SENTENCE, R"( Integer and bool arrays are compared in a float type (`u8` and `bool` in
`f16`, `i16` in `f32`, `i32` and the 64-bit integers in `f64`).

)",
    doc::BROADCASTING_NUMPY, R"(Args:
    a: First operand.
    b: Second operand.
    rtol: Relative tolerance, a real Python or NumPy scalar.
    atol: Absolute tolerance, a Python or NumPy scalar.

Returns:
    A lazy bool [`vek.Array`][vek.Array] of the broadcast shape. No computation occurs
    until the result is read.

Raises:
    TypeError: `rtol` is complex, `atol` is complex for non-complex arrays, or a
        tolerance is not a scalar.

Examples:
    ```python
    import numpy as np
    import vek

    a = vek.asarray(np.array([1.0, 2.0, 3.0], dtype=np.float32))
    b = vek.asarray(np.array([1.0, 2.01, 4.0], dtype=np.float32))
    assert np.array_equal(vek.isclose(a, b, 0.0, 0.02).numpy(), [True, True, False])

    z = vek.asarray(np.array([1 + 2j], dtype=np.complex64))
    w = vek.asarray(np.array([1.01 + 2.1j], dtype=np.complex64))
    assert vek.isclose(z, w, 0, complex(0.02, 0.2)).numpy()[0]
    assert not vek.isclose(z, w, 0, 0.02).numpy()[0]
    ```)");

Ref isclose_fn(const Args& a) {
  return isclose_impl(a[0].get<kind::Any>(), a[1].get<kind::Any>(), a[2].get<kind::Any>(), a[3].get<kind::Any>());
}

const PyMethodDef FUNCTIONS[] = {function_def<ISCLOSE_DOC, isclose_fn>()};

}  // namespace

const Family ISCLOSE_FAMILY = {.functions = FUNCTIONS};

}  // namespace vek::py
