// The reduction nodes: Sum, Mean, Variance, StandardDeviation, Product,
// Min, Max, ArgMin, ArgMax, Any and All, each the generic ReductionOp with
// its kernel and info name.
//
//   Sum<int8_t>::make(input, dims)              -> Result<Sum<int8_t>>, reports i64
//   Variance<Complex<float>>::make(input, dims, {ddof})   reports f32
//   ArgMin<f16>::make(input, dim)                          reports u64
//
// The instances that exist are the members listed below, one translation
// unit per kernel family (sum_mean.cpp, var_std.cpp, product.cpp,
// min_max.cpp, arg_min_max.cpp, any_all.cpp), declared extern here.
#pragma once

#include "vek/element_type.hpp"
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

template <Element T>
using Sum = ReductionOp<T, SumKernel, "Sum">;
template <Element T>
using Mean = ReductionOp<T, MeanKernel, "Mean">;
template <Element T>
using Variance = ReductionOp<T, VarianceKernel, "Variance">;
template <Element T>
using StandardDeviation = ReductionOp<T, StandardDeviationKernel, "StandardDeviation">;
template <Element T>
using Product = ReductionOp<T, ProductKernel, "Product">;
template <Element T>
using Min = ReductionOp<T, MinKernel, "Min">;
template <Element T>
using Max = ReductionOp<T, MaxKernel, "Max">;
template <Element T>
using ArgMin = ReductionOp<T, ArgMinKernel, "ArgMin">;
template <Element T>
using ArgMax = ReductionOp<T, ArgMaxKernel, "ArgMax">;
template <Element T>
using Any = ReductionOp<T, AnyKernel, "Any">;
template <Element T>
using All = ReductionOp<T, AllKernel, "All">;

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

#define VEK_X(T)                                                             \
  extern template class ReductionOp<T, SumKernel, "Sum">;                    \
  extern template class ReductionOp<T, MeanKernel, "Mean">;                  \
  extern template class ReductionOp<T, VarianceKernel, "Variance">;          \
  extern template class ReductionOp<T, StandardDeviationKernel, "StandardDeviation">;
VEK_REDUCE_ALL_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) extern template class ReductionOp<T, ProductKernel, "Product">;
VEK_REDUCE_PRODUCT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                             \
  extern template class ReductionOp<T, MinKernel, "Min">;    \
  extern template class ReductionOp<T, MaxKernel, "Max">;    \
  extern template class ReductionOp<T, ArgMinKernel, "ArgMin">; \
  extern template class ReductionOp<T, ArgMaxKernel, "ArgMax">;
VEK_REDUCE_ORDERED_TYPES(VEK_X)
#undef VEK_X
extern template class ReductionOp<bool, AnyKernel, "Any">;
extern template class ReductionOp<bool, AllKernel, "All">;

}  // namespace vek
