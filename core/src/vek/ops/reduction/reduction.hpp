// The reduction nodes: Sum, Mean, Variance, StandardDeviation, Product,
// Min, Max, ArgMin, ArgMax, Any and All, each the generic ReductionOp with
// its kernel and info name.
//
//   Sum<int8_t>::make(input, dims)              -> Result<Sum<int8_t>>, reports i64
//   Variance<Complex<float>>::make(input, dims, {ddof})   reports f32
//   ArgMin<f16>::make(input, dim)                          reports u64
//
// The instances that exist are the node lists below over the member lists,
// one translation unit per kernel family (sum_mean.cpp, var_std.cpp,
// product.cpp, min_max.cpp, arg_min_max.cpp, any_all.cpp), declared extern
// here.
#pragma once

#include "vek/element_type.hpp"
#include "vek/ops/node_list.hpp"
#include "vek/ops/reduction/arg_kernels.hpp"
#include "vek/ops/reduction/logic_kernels.hpp"
#include "vek/ops/reduction/min_max_kernels.hpp"
#include "vek/ops/reduction/node.hpp"
#include "vek/ops/reduction/product_kernels.hpp"
#include "vek/ops/reduction/sum_kernels.hpp"
#include "vek/ops/reduction/var_kernels.hpp"

namespace vek {

using reduce::AllKernel;
using reduce::AnyKernel;
using reduce::ArgMaxKernel;
using reduce::ArgMinKernel;
using reduce::MaxKernel;
using reduce::MeanKernel;
using reduce::MinKernel;
using reduce::ProductKernel;
using reduce::StandardDeviationKernel;
using reduce::SumKernel;
using reduce::VarianceKernel;

// The nodes over one element type T (see ops/node_list.hpp), by the member
// list they use and the translation unit that compiles them. Over
// VEK_REDUCE_ALL_TYPES: Sum and Mean (sum_mean.cpp), Variance and
// StandardDeviation (var_std.cpp);
#define VEK_REDUCE_SUM_MEAN_NODES(X, T) X(Sum, REDUCTION, SumKernel, T) X(Mean, REDUCTION, MeanKernel, T)
#define VEK_REDUCE_VAR_STD_NODES(X, T) \
  X(Variance, REDUCTION, VarianceKernel, T) X(StandardDeviation, REDUCTION, StandardDeviationKernel, T)
// over VEK_REDUCE_PRODUCT_TYPES: Product (product.cpp);
#define VEK_REDUCE_PRODUCT_NODES(X, T) X(Product, REDUCTION, ProductKernel, T)
// over VEK_REDUCE_ORDERED_TYPES: Min and Max (min_max.cpp), ArgMin and
// ArgMax (arg_min_max.cpp);
#define VEK_REDUCE_MIN_MAX_NODES(X, T) X(Min, REDUCTION, MinKernel, T) X(Max, REDUCTION, MaxKernel, T)
#define VEK_REDUCE_ARG_NODES(X, T) X(ArgMin, REDUCTION, ArgMinKernel, T) X(ArgMax, REDUCTION, ArgMaxKernel, T)
// over bool only: Any and All (any_all.cpp).
#define VEK_REDUCE_ANY_ALL_NODES(X, T) X(Any, REDUCTION, AnyKernel, T) X(All, REDUCTION, AllKernel, T)

VEK_REDUCE_SUM_MEAN_NODES(VEK_NODE_ALIAS, T)
VEK_REDUCE_VAR_STD_NODES(VEK_NODE_ALIAS, T)
VEK_REDUCE_PRODUCT_NODES(VEK_NODE_ALIAS, T)
VEK_REDUCE_MIN_MAX_NODES(VEK_NODE_ALIAS, T)
VEK_REDUCE_ARG_NODES(VEK_NODE_ALIAS, T)
VEK_REDUCE_ANY_ALL_NODES(VEK_NODE_ALIAS, T)

// Member lists, in the order of the dispatch tables.
// Sum, Mean, Variance, StandardDeviation: all 14 element types.
#define VEK_REDUCE_ALL_TYPES(X)                                                                            \
  X(bool) X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(f16) \
  X(float) X(double) X(::vek::Complex<float>) X(::vek::Complex<double>)
// Product: no bool.
#define VEK_REDUCE_PRODUCT_TYPES(X)                                                                \
  X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(f16) \
  X(float) X(double) X(::vek::Complex<float>) X(::vek::Complex<double>)
// Min, Max, ArgMin, ArgMax: no complex.
#define VEK_REDUCE_ORDERED_TYPES(X)                                                                        \
  X(bool) X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(f16) \
  X(float) X(double)

#define VEK_X(T)                                    \
  VEK_REDUCE_SUM_MEAN_NODES(VEK_NODE_EXTERN, T)     \
  VEK_REDUCE_VAR_STD_NODES(VEK_NODE_EXTERN, T)
VEK_REDUCE_ALL_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_REDUCE_PRODUCT_NODES(VEK_NODE_EXTERN, T)
VEK_REDUCE_PRODUCT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                    \
  VEK_REDUCE_MIN_MAX_NODES(VEK_NODE_EXTERN, T)      \
  VEK_REDUCE_ARG_NODES(VEK_NODE_EXTERN, T)
VEK_REDUCE_ORDERED_TYPES(VEK_X)
#undef VEK_X
VEK_REDUCE_ANY_ALL_NODES(VEK_NODE_EXTERN, bool)

}  // namespace vek
