// The arithmetic nodes: Add, Sub, Mul, Div and Pow over two typed inputs,
// and the Square and Sqrt nodes that power builds for the exponents 2 and
// 0.5. Each is the generic two-input (or one-input) node under its own name
// with its kernel from ops/arith_kernels.hpp; building one checks shapes
// and derives the ArraySpec, reading one runs the kernel over the region.
//
//   Add<float>::make(a, b)           -> Result<Add<float>>
//   Pow<int8_t, uint8_t>::make(x, e)  -> Result<Pow<int8_t, uint8_t>>
//   Square<float>::make(x)           -> Result<Square<float>>
//
// The instances that exist are the node lists below over the member lists;
// their code is compiled once, in arith.cpp, and declared extern here.
#pragma once

#include <cstdint>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/node_list.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek {

// The nodes over one element type T (see ops/node_list.hpp). Div is true
// division for floats and complex; for integers the quotient truncated
// toward zero (floor_divide), whose zero divisor and MIN / -1 make the read
// panic (see DivKernel).
#define VEK_ARITH_NODES(X, T)                                                               \
  X(Add, OP2, AddKernel, T, T) X(Sub, OP2, SubKernel, T, T) X(Mul, OP2, MulKernel, T, T) \
  X(Div, OP2, DivKernel, T, T)
// Square and Sqrt, whose members power and the unary functions share.
#define VEK_SQUARE_NODES(X, T) X(Square, OP1, SquareKernel, T)
#define VEK_SQRT_NODES(X, T) X(Sqrt, OP1, SqrtKernel, T)

VEK_ARITH_NODES(VEK_NODE_ALIAS, T)
VEK_SQUARE_NODES(VEK_NODE_ALIAS, T)
VEK_SQRT_NODES(VEK_NODE_ALIAS, T)

// Base A, exponent B; the result has the base's type.
#define VEK_POW_NODE(A, B) Op2<A, B, PowKernel, "Pow">
template <Element A, Element B>
using Pow = VEK_POW_NODE(A, B);

// The bases that power's squaring and square-root tables build Square and
// Sqrt over (the base types of power's rows). Other members of Square and
// Sqrt belong to the unary functions.
#define VEK_POWER_SQUARE_TYPES(X) \
  X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(float) X(double)
#define VEK_POWER_SQRT_TYPES(X) X(float) X(double)

#define VEK_X(T) VEK_ARITH_NODES(VEK_NODE_EXTERN, T)
VEK_ARITH_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(A, B) extern template class VEK_POW_NODE(A, B);
VEK_POW_MEMBERS(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQUARE_NODES(VEK_NODE_EXTERN, T)
VEK_POWER_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQRT_NODES(VEK_NODE_EXTERN, T)
VEK_POWER_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
