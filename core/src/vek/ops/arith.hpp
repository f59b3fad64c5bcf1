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
// The instances that exist are the members listed below; their code is
// compiled once, in arith.cpp, and declared extern here.
#pragma once

#include <cstdint>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek {

template <Element T>
using Add = Op2<T, T, AddKernel, "Add">;
template <Element T>
using Sub = Op2<T, T, SubKernel, "Sub">;
template <Element T>
using Mul = Op2<T, T, MulKernel, "Mul">;
// True division for floats and complex; for integers the quotient truncated
// toward zero (floor_divide), whose zero divisor and MIN / -1 make the read
// panic (see DivKernel).
template <Element T>
using Div = Op2<T, T, DivKernel, "Div">;
// Base A, exponent B; the result has the base's type.
template <Element A, Element B>
using Pow = Op2<A, B, PowKernel, "Pow">;

template <Element T>
using Square = Op1<IntoType<T>, SquareKernel, "Square">;
template <Element T>
using Sqrt = Op1<IntoType<T>, SqrtKernel, "Sqrt">;

// The bases that power's squaring and square-root tables build Square and
// Sqrt over (the base types of power's rows). Other members of Square and
// Sqrt belong to the unary functions.
#define VEK_POWER_SQUARE_TYPES(X) \
  X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(float) X(double)
#define VEK_POWER_SQRT_TYPES(X) X(float) X(double)

#define VEK_X(T)                                  \
  extern template class Op2<T, T, AddKernel, "Add">; \
  extern template class Op2<T, T, SubKernel, "Sub">; \
  extern template class Op2<T, T, MulKernel, "Mul">; \
  extern template class Op2<T, T, DivKernel, "Div">;
VEK_ARITH_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(A, B) extern template class Op2<A, B, PowKernel, "Pow">;
VEK_POW_MEMBERS(VEK_X)
#undef VEK_X
#define VEK_X(T) extern template class Op1<IntoType<T>, SquareKernel, "Square">;
VEK_POWER_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) extern template class Op1<IntoType<T>, SqrtKernel, "Sqrt">;
VEK_POWER_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
