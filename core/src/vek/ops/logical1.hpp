// The float classification nodes IsNan, IsFinite and IsInfinite over f16,
// f32 and f64, with a bool output: the generic one-input node under each
// name with its kernel from ops/logical1_kernels.hpp.
//
//   IsNan<float>::make(x, {})  -> Result<IsNan<float>>
//
// The members are compiled in logical1.cpp and declared extern here.
#pragma once

#include "vek/element_type.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/logical1_kernels.hpp"
#include "vek/ops/op1.hpp"

namespace vek {

template <Element T>
using IsNan = Op1<IntoType<T>, IsNanKernel, "IsNan">;
template <Element T>
using IsFinite = Op1<IntoType<T>, IsFiniteKernel, "IsFinite">;
template <Element T>
using IsInfinite = Op1<IntoType<T>, IsInfiniteKernel, "IsInfinite">;

#define VEK_X(T)                                                    \
  extern template class Op1<IntoType<T>, IsNanKernel, "IsNan">;     \
  extern template class Op1<IntoType<T>, IsFiniteKernel, "IsFinite">; \
  extern template class Op1<IntoType<T>, IsInfiniteKernel, "IsInfinite">;
VEK_FLOAT_CLASS_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
