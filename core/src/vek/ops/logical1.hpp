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
#include "vek/ops/node_list.hpp"
#include "vek/ops/op1.hpp"

namespace vek {

// The nodes over one float type T (see ops/node_list.hpp).
#define VEK_LOGICAL1_NODES(X, T) \
  X(IsNan, OP1, IsNanKernel, T) X(IsFinite, OP1, IsFiniteKernel, T) X(IsInfinite, OP1, IsInfiniteKernel, T)

VEK_LOGICAL1_NODES(VEK_NODE_ALIAS, T)

#define VEK_X(T) VEK_LOGICAL1_NODES(VEK_NODE_EXTERN, T)
VEK_FLOAT_CLASS_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
