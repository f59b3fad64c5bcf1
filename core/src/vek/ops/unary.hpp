// The unary math nodes: Neg, Abs, Sign, Floor, Ceil, Round, Exp, Ln, Sin,
// Cos, Tan, Asin, Acos and Atan, with arithmetic's Square and Sqrt (in
// ops/arith.hpp) for the square and sqrt functions, and log with a base.
// Each is the generic one-input node under its own name with its kernel
// from ops/unary_kernels.hpp: building one reads nothing and adds one
// element-wise cost, reading one runs the kernel over the region.
//
//   Neg<int8_t>::make(IntoType<int8_t>, NegKernel{})   -> Result<Neg<int8_t>>
//   Abs<Complex<double>>                                 (dtype f64)
//   make_log(IntoType<float>, log_base_factor(2.0))     -> Map, Op1, Ln
//
// The members that exist are the X-macro lists of ops/unary_kernels.hpp;
// their code is compiled in the unary_*.cpp translation units, grouped so a
// parallel build stays balanced, and declared extern here.
#pragma once

#include <optional>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/arith.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/map.hpp"
#include "vek/ops/node_list.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/unary_kernels.hpp"
#include "vek/storage/any.hpp"

namespace vek {

// Neg, Abs (whose output for complex T is the component type), Sign, Floor,
// Ceil, Round, Exp, Ln (the natural logarithm), Sin, Cos, Tan, Asin, Acos
// and Atan, from the node lists of ops/unary_kernels.hpp.
VEK_UNARY_NEG_ABS_NODES(VEK_NODE_ALIAS, T)
VEK_UNARY_SIGN_NODES(VEK_NODE_ALIAS, T)
VEK_UNARY_ROUNDING_NODES(VEK_NODE_ALIAS, T)
VEK_UNARY_LIBM_NODES(VEK_NODE_ALIAS, T)

// Log with a base: the scale stage over the Ln node, which it holds by value
// so that ln and the product run in one inner loop. Listed in a storage
// tree as Map, Op1, Ln. Its code is its Op1's.
template <Element T>
using LogScaled = Map<Ln<T>, LogScaleKernel<T>>;
#define VEK_LOG_SCALED_OP1(T) Op1<Ln<T>, LogScaleKernel<T>>

// 1 / ln(base) in binary64 with the C library's log. The base is not
// checked: 1 gives +inf, 0 gives -0.0, a negative base or NaN gives NaN.
double log_base_factor(double base);

// The node of log: Ln over `source` without a factor; with one, the factor
// rounded to T (f16 through f32: two roundings) in a LogScaled over it.
// Never fails.
template <Element T>
Result<ArrayStorageAny> make_log(IntoType<T> source, std::optional<double> factor);

// Members of Square and Sqrt that only the unary functions build (power's
// are in ops/arith.hpp).
#define VEK_UNARY_SQUARE_TYPES(X) X(::vek::f16) X(::vek::Complex<float>) X(::vek::Complex<double>)
#define VEK_UNARY_SQRT_TYPES(X) X(::vek::f16)

#define VEK_X(T) VEK_UNARY_NEG_ABS_NODES(VEK_NODE_EXTERN, T)
VEK_NEG_ABS_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_UNARY_SIGN_NODES(VEK_NODE_EXTERN, T)
VEK_SIGN_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQUARE_NODES(VEK_NODE_EXTERN, T)
VEK_UNARY_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQRT_NODES(VEK_NODE_EXTERN, T)
VEK_UNARY_SQRT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                    \
  VEK_UNARY_ROUNDING_NODES(VEK_NODE_EXTERN, T)      \
  VEK_UNARY_LIBM_NODES(VEK_NODE_EXTERN, T)          \
  extern template class VEK_LOG_SCALED_OP1(T);      \
  extern template Result<ArrayStorageAny> make_log<T>(IntoType<T>, std::optional<double>);
VEK_FLOAT_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
