// Real and Imaginary: lazy views of one component of a complex array, as an
// array of the component type (f32 for Complex<f32>, f64 for Complex<f64>).
// The generic one-input node with a kernel that copies the component bit
// for bit:
//
//   Real<float>::make(IntoType<Complex<float>>, RealKernel<float>{})
//
// The four members are compiled in complex.cpp and declared extern here.
#pragma once

#include "vek/element_type.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/unary_kernels.hpp"

namespace vek {

// T is the component type.
template <Element T>
using Real = Op1<IntoType<Complex<T>>, RealKernel<T>, "Real">;
template <Element T>
using Imaginary = Op1<IntoType<Complex<T>>, ImaginaryKernel<T>, "Imaginary">;

#define VEK_X(T)                                                          \
  extern template class Op1<IntoType<Complex<T>>, RealKernel<T>, "Real">; \
  extern template class Op1<IntoType<Complex<T>>, ImaginaryKernel<T>, "Imaginary">;
VEK_COMPLEX_PART_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
