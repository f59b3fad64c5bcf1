// `vek.real` and `vek.imag` with the Array properties `real` and `imag`:
// the argument converted to an operand, a complex row of the table picked
// (Exact: no other dtype is admitted), and a lazy Real or Imaginary node of
// the component type built over it.
#include <utility>
#include <vector>

#include "vek/ops/complex.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/doc_sections.hpp"
#include "vekpy/py/doc.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The node Part<R> over a Complex<R> operand.
template <template <Element> class Part>
constexpr auto MAKE_PART = []<Element C>(IntoType<C> x) {
  using R = decltype(C{}.re);
  // R is the type of C's re member, so a Complex<float> input yields Part<float> and a
  // Complex<double> one Part<double>; the second argument of make is value-initialised.
  return Part<R>::make(std::move(x), {});
};

template <template <Element> class Part>
std::vector<OpFnDescriptor<1>> complex_rows() {
  // Two rows, Complex<float> then Complex<double>; with CastKind::Exact an input matches only the
  // row of its own dtype, so real, integer and bool inputs find no row and are refused rather than
  // cast.
  return OpFnDescriptor<1>::same_type_rows<MAKE_PART<Part>, Complex<float>, Complex<double>>(CastKind::Exact);
}

// The tables are constinit, so the row vector is not built here: each descriptor stores a lambda
// that produces the rows for its own Part template.
constinit const LazyOpDescriptor<1> REAL_TABLE("real", [] { return complex_rows<Real>(); });
constinit const LazyOpDescriptor<1> IMAG_TABLE("imag", [] { return complex_rows<Imaginary>(); });

// Shared by both docstrings, between the one-line summary and the Args section; it ends with a
// blank line so the next section starts cleanly.
constexpr char PART_DTYPES[] = R"(Supported dtypes: `Complex<f32>`, `Complex<f64>`. The output dtype is the corresponding
real component type: `f32` for `Complex<f32>`, `f64` for `Complex<f64>`. Real, integer
and `bool` inputs are not supported.

The component is copied bit for bit (signed zeros and `NaN` payloads included).
The result is a lazy view; no computation occurs until the array is read.

)";

constexpr auto REAL_DOC = doc_concat(R"(real(array)
--

Extracts the real part of each complex element.

)", PART_DTYPES, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    z = vek.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex64))
    r = vek.real(z)
    assert r.dtype == np.float32
    assert np.array_equal(r.numpy(), [1.0, 3.0, -5.0])
    assert np.array_equal(z.real.numpy(), [1.0, 3.0, -5.0])
    ```)");

constexpr auto IMAG_DOC = doc_concat(R"(imag(array)
--

Extracts the imaginary part of each complex element.

)", PART_DTYPES, doc::ARGS_ARRAY, doc::RETURNS_LAZY_SAME_SHAPE, R"(Examples:
    ```python
    import numpy as np
    import vek

    z = vek.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex64))
    i = vek.imag(z)
    assert i.dtype == np.float32
    assert np.array_equal(i.numpy(), [2.0, -4.0, 6.0])
    assert np.array_equal(z.imag.numpy(), [2.0, -4.0, 6.0])
    ```)");

// The module functions and the real and imag properties both end in these impls, so either path
// dispatches through the same table and wraps the resulting storage in a new Array.
Ref real_impl(PyObject* array) { return new_array(dispatch_unary(REAL_TABLE, array)); }
Ref imag_impl(PyObject* array) { return new_array(dispatch_unary(IMAG_TABLE, array)); }
// The single argument is taken as any object and passed on; conversion and type checks happen
// inside dispatch_unary.
Ref real_fn(const Args& a) { return real_impl(a[0].get<kind::Any>()); }
Ref imag_fn(const Args& a) { return imag_impl(a[0].get<kind::Any>()); }

constexpr auto REAL_PROPERTY_DOC = forward_property_doc("Extracts the real part of each complex element.", "real");
constexpr auto IMAG_PROPERTY_DOC =
    forward_property_doc("Extracts the imaginary part of each complex element.", "imag");

const PyMethodDef FUNCTIONS[] = {
    function_def<IMAG_DOC, imag_fn>(),
    function_def<REAL_DOC, real_fn>(),
};

// Getter-only entries: the setter is nullptr, so the real and imag attributes are read-only from
// Python.
const PyGetSetDef PROPERTIES[] = {
    {"real", &getter<real_impl>, nullptr, REAL_PROPERTY_DOC.c_str(), nullptr},
    {"imag", &getter<imag_impl>, nullptr, IMAG_PROPERTY_DOC.c_str(), nullptr},
};

}  // namespace

// This family adds module functions and properties only; its other members keep their defaults.
const Family COMPLEX_FAMILY = {.functions = FUNCTIONS, .properties = PROPERTIES};

}  // namespace vek::py
