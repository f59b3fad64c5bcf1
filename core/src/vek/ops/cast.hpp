// The Cast node: a lazy element-type conversion of one input. It is the
// generic one-input node with CastKernel<T> as its kernel, so reading it
// reads the source into its own buffer and runs one conversion pass:
//
//   Cast<int32_t, float>::make(IntoType<int32_t>, CastKernel<float>{})
//
// Untyped callers go through make_cast_node, which picks the node type of a
// (source, target) pair at run time. The 174 members (every pair of the cast
// matrix, the same-kind pairs included) are compiled in four translation
// units grouped by target family (cast_to_*.cpp), so a parallel build stays
// balanced; they are declared extern here.
#pragma once

#include "vek/element_type.hpp"
#include "vek/ops/cast_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/op1.hpp"
#include "vek/storage/any.hpp"

namespace vek {

#define VEK_CAST_NODE(S, T) Op1<IntoType<S>, CastKernel<T>, "Cast">
template <Element S, Element T>
using Cast = VEK_CAST_NODE(S, T);

// A handle over a new Cast node converting `source` (whose dtype is the
// plain dtype of `from`) to `to`. Building reads no data. A pair outside the
// cast matrix, or a source of another dtype, is a broken invariant of the
// caller (panic): callers check cast_supported and the dtype first.
ArrayStorageAny make_cast_node(ArrayStorageAny source, ScalarKind from, ScalarKind to);

// X(S, T) for every source S that casts to the target T.
#define VEK_CAST_REAL_SOURCES(X, T)                                                                         \
  X(int8_t, T) X(int16_t, T) X(int32_t, T) X(int64_t, T) X(uint8_t, T) X(uint16_t, T) X(uint32_t, T)       \
      X(uint64_t, T) X(::vek::f16, T) X(float, T) X(double, T) X(bool, T)
#define VEK_CAST_ALL_SOURCES(X, T) \
  VEK_CAST_REAL_SOURCES(X, T) X(::vek::Complex<float>, T) X(::vek::Complex<double>, T)

// The members by target family, one family per translation unit.
#define VEK_CAST_TO_SIGNED(X)                                                            \
  VEK_CAST_REAL_SOURCES(X, int8_t) VEK_CAST_REAL_SOURCES(X, int16_t)                     \
  VEK_CAST_REAL_SOURCES(X, int32_t) VEK_CAST_REAL_SOURCES(X, int64_t)
#define VEK_CAST_TO_UNSIGNED(X)                                                          \
  VEK_CAST_REAL_SOURCES(X, uint8_t) VEK_CAST_REAL_SOURCES(X, uint16_t)                   \
  VEK_CAST_REAL_SOURCES(X, uint32_t) VEK_CAST_REAL_SOURCES(X, uint64_t)
#define VEK_CAST_TO_FLOAT(X) \
  VEK_CAST_REAL_SOURCES(X, ::vek::f16) VEK_CAST_REAL_SOURCES(X, float) VEK_CAST_REAL_SOURCES(X, double)
#define VEK_CAST_TO_COMPLEX_AND_BOOL(X)                                                 \
  VEK_CAST_ALL_SOURCES(X, ::vek::Complex<float>) VEK_CAST_ALL_SOURCES(X, ::vek::Complex<double>) \
  VEK_CAST_ALL_SOURCES(X, bool)

#define VEK_X(S, T) extern template class VEK_CAST_NODE(S, T);
VEK_CAST_TO_SIGNED(VEK_X)
VEK_CAST_TO_UNSIGNED(VEK_X)
VEK_CAST_TO_FLOAT(VEK_X)
VEK_CAST_TO_COMPLEX_AND_BOOL(VEK_X)
#undef VEK_X

namespace cast_detail {

// One per translation unit of members: the node for a target of its family.
ArrayStorageAny make_cast_to_signed(ArrayStorageAny source, ScalarKind from, ScalarKind to);
ArrayStorageAny make_cast_to_unsigned(ArrayStorageAny source, ScalarKind from, ScalarKind to);
ArrayStorageAny make_cast_to_float(ArrayStorageAny source, ScalarKind from, ScalarKind to);
ArrayStorageAny make_cast_to_complex_or_bool(ArrayStorageAny source, ScalarKind from, ScalarKind to);

}  // namespace cast_detail

}  // namespace vek
