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
#include "vek/ops/node_list.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/unary_kernels.hpp"

namespace vek {

// The nodes over one component type T (see ops/node_list.hpp): their input
// is Complex<T>.
#define VEK_COMPLEX_NODES(X, T) \
  X(Real, OP1, RealKernel<T>, Complex<T>) X(Imaginary, OP1, ImaginaryKernel<T>, Complex<T>)

VEK_COMPLEX_NODES(VEK_NODE_ALIAS, T)

#define VEK_X(T) VEK_COMPLEX_NODES(VEK_NODE_EXTERN, T)
VEK_COMPLEX_PART_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
