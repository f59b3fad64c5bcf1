// Element kernels of the unary math functions: negative, absolute, sign,
// floor, ceil, round, exp, log (with its scaling by 1/ln(base)) and the
// trigonometric functions, and the component copies of real and imag.
// Square and square root are arithmetic's SquareKernel and SqrtKernel
// (ops/arith_kernels.hpp), shared with power.
//
// Each kernel is an empty struct whose static `call` is the element function
// of one member element type; LogScaleKernel alone carries a value, the
// factor of log with a base. The element loops inline the function, so
// every kernel that is one or two instructions (negate, abs, sign, the
// roundings) runs as straight vector code on contiguous data.
//
// How the numbers are computed:
// - Integers wrap modulo 2^width (arithmetic in unsigned types): the
//   negative and absolute value of a signed minimum are the minimum.
// - f32 and f64 negate and abs are the IEEE sign-bit operations: NaN
//   payloads stay. f16 negate flips bit 15 of the pattern.
// - Every other f16 kernel widens exactly to f32, applies the f32 rule and
//   narrows once. Where the f32 rule never rounds (abs, sign) the kernel
//   works on the 16-bit pattern directly, with the same bits as the round
//   trip (checked for every pattern by the tests).
// - The transcendental functions are one call of the C library per element,
//   binary32 (`expf`, `logf`, ...) for f16 and f32, binary64 for f64, on x
//   itself: no argument reduction, domain test or fast path of our own, so
//   the results are the library's bit for bit.
// - round is roundToIntegralTiesToAway, floor and ceil round toward -inf and
//   +inf; all three exact, in the float type, keeping the sign of a zero.
// - Complex absolute value is the library's hypot, real part first; complex
//   negation flips both sign bits. No std::complex operator anywhere.
#pragma once

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"

namespace vek {

// Member lists, in dispatch-table order.
// Neg and Abs: the signed integers, the floats and complex (Abs of a complex
// element is its component type).
#define VEK_NEG_ABS_ELEMENT_TYPES(X)                                                       \
  X(int8_t) X(int16_t) X(int32_t) X(int64_t) X(::vek::f16) X(float) X(double) \
  X(::vek::Complex<float>) X(::vek::Complex<double>)
// Sign: every integer and float type.
#define VEK_SIGN_ELEMENT_TYPES(X)                                                                  \
  X(int8_t) X(uint8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) \
  X(::vek::f16) X(float) X(double)
// Floor, Ceil, Round, the transcendental kernels and the log scale.
#define VEK_FLOAT_ELEMENT_TYPES(X) X(::vek::f16) X(float) X(double)
// Real and Imaginary: the component types of the complex types.
#define VEK_COMPLEX_PART_TYPES(X) X(float) X(double)

// The unary nodes, one entry X(NAME, SHAPE, KERNEL, T) each (see
// ops/node_list.hpp): ops/unary.hpp makes each node's alias and its
// `extern template` lines from these lists, and the family translation unit
// named beside each list compiles its members, so a new function is its
// kernel and one entry here (and its Python function).
// Neg and Abs over VEK_NEG_ABS_ELEMENT_TYPES, Sign over VEK_SIGN_ELEMENT_TYPES
// (unary_neg_abs_sign.cpp):
#define VEK_UNARY_NEG_ABS_NODES(X, T) X(Neg, OP1, NegKernel, T) X(Abs, OP1, AbsKernel, T)
#define VEK_UNARY_SIGN_NODES(X, T) X(Sign, OP1, SignKernel, T)
// The float functions, over VEK_FLOAT_ELEMENT_TYPES. Rounding in place
// (unary_round_square.cpp):
#define VEK_UNARY_ROUNDING_NODES(X, T) \
  X(Floor, OP1, FloorKernel, T) X(Ceil, OP1, CeilKernel, T) X(Round, OP1, RoundKernel, T)
// Calling the C math library (unary_libm.cpp):
#define VEK_UNARY_LIBM_NODES(X, T)                                                                 \
  X(Exp, OP1, ExpKernel, T) X(Ln, OP1, LnKernel, T) X(Sin, OP1, SinKernel, T) X(Cos, OP1, CosKernel, T) \
  X(Tan, OP1, TanKernel, T) X(Asin, OP1, AsinKernel, T) X(Acos, OP1, AcosKernel, T) X(Atan, OP1, AtanKernel, T)

namespace unary {

template <typename T>
concept SignedInteger = arith::Integer<T> && std::is_signed_v<T>;
template <typename T>
concept NegAbsMember = SignedInteger<T> || arith::Float<T> || arith::ComplexOf<T>;
template <typename T>
concept SignMember = arith::Integer<T> || arith::Float<T>;

inline constexpr uint16_t F16_SIGN = 0x8000;
inline constexpr uint16_t F16_INF = 0x7c00;
inline constexpr uint16_t F16_QUIET = 0x0200;

// The quiet NaN a kernel returns of its own: positive, only the top fraction
// bit set. Written as bits: x86 would make a negative one.
template <typename F>
inline F canonical_nan() {
  if constexpr (std::is_same_v<F, f16>)
    return f16::from_bits(0x7e00);
  else if constexpr (std::is_same_v<F, float>)
    return std::bit_cast<float>(uint32_t{0x7fc00000});
  else
    return std::bit_cast<double>(uint64_t{0x7ff8000000000000});
}

// The binary32 rule of a kernel applied to an f16: widen (exact), apply,
// narrow once.
template <typename Op>
inline f16 through_f32(f16 x, Op op) {
  return f16::from_f32(op(x.to_f32()));
}

// roundToIntegralTiesToAway without leaving F: trunc(x + copysign(h, x))
// with h the largest value below 0.5. Adding 0.5 itself would be wrong
// (0.49999997f + 0.5f rounds up to 1), but with h the sum reaches the next
// integer exactly when the fraction of x is at least one half: below it the
// sum stays under the integer by more than half a unit of the sum, at or
// above it the sum is within 2^-25 (2^-54) of the integer, less than half a
// unit, and rounds onto it. From 2^23 (2^52) up x is integral and the sum
// rounds back to x. trunc keeps the sign of a zero result (-0.4 gives
// -0.0), infinities and NaN pass. Four vector operations where comparing
// the fraction with 0.5 and selecting takes nine. A sweep of every binary32
// value agreed with the C library's roundf; the tests compare samples and
// the values next to every half with roundf and round.
template <arith::Real F>
inline F round_half_away(F x) {
  F below_half;
  if constexpr (std::is_same_v<F, float>)
    below_half = std::bit_cast<float>(uint32_t{0x3effffff});
  else
    below_half = std::bit_cast<double>(uint64_t{0x3fdfffffffffffff});
  return std::trunc(x + std::copysign(below_half, x));
}

}  // namespace unary

struct NegKernel {
  template <unary::NegAbsMember T>
  static T call(T x) {
    if constexpr (arith::Integer<T>) {
      return arith::sub_wrap(T{0}, x);
    } else if constexpr (std::is_same_v<T, f16>) {
      return f16::from_bits(static_cast<uint16_t>(x.bits ^ unary::F16_SIGN));
    } else if constexpr (arith::ComplexOf<T>) {
      return T{-x.re, -x.im};
    } else {
      return -x;
    }
  }
};

struct AbsKernel {
  // The component type for complex input, else T.
  template <unary::NegAbsMember T>
  static auto call(T x) {
    if constexpr (arith::Integer<T>) {
      return x < 0 ? arith::sub_wrap(T{0}, x) : x;
    } else if constexpr (std::is_same_v<T, f16>) {
      // Widening, clearing the sign and narrowing changes only NaNs: they
      // come back quiet.
      const uint16_t m = x.bits & static_cast<uint16_t>(~unary::F16_SIGN);
      return f16::from_bits(m > unary::F16_INF ? static_cast<uint16_t>(m | unary::F16_QUIET) : m);
    } else if constexpr (std::is_same_v<T, Complex<float>>) {
      return ::hypotf(x.re, x.im);
    } else if constexpr (std::is_same_v<T, Complex<double>>) {
      return ::hypot(x.re, x.im);
    } else {
      return std::fabs(x);
    }
  }
};

struct SignKernel {
  // Integers -1, 0 or +1 (unsigned 0 or 1); floats +-1.0 with the sign of x,
  // zeros included, and the canonical NaN for every NaN.
  template <unary::SignMember T>
  static T call(T x) {
    if constexpr (arith::Integer<T>) {
      if constexpr (std::is_signed_v<T>)
        return static_cast<T>((x > 0) - (x < 0));
      else
        return static_cast<T>(x != 0);
    } else if constexpr (std::is_same_v<T, f16>) {
      const bool nan = (x.bits & static_cast<uint16_t>(~unary::F16_SIGN)) > unary::F16_INF;
      return f16::from_bits(nan ? uint16_t{0x7e00} : static_cast<uint16_t>((x.bits & unary::F16_SIGN) | 0x3c00));
    } else {
      return x != x ? unary::canonical_nan<T>() : std::copysign(T(1), x);
    }
  }
};

struct FloorKernel {
  template <arith::Float T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>)
      return unary::through_f32(x, [](float v) { return std::floor(v); });
    else
      return std::floor(x);
  }
};

struct CeilKernel {
  template <arith::Float T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>)
      return unary::through_f32(x, [](float v) { return std::ceil(v); });
    else
      return std::ceil(x);
  }
};

struct RoundKernel {
  // Ties away from zero: 0.5 -> 1.0, -2.5 -> -3.0.
  template <arith::Float T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>)
      return unary::through_f32(x, [](float v) { return unary::round_half_away(v); });
    else
      return unary::round_half_away(x);
  }
};

// One call of the C library's function per element: F32 for f16 (widened,
// the result narrowed) and f32, F64 for f64.
template <float (*F32)(float), double (*F64)(double)>
struct LibmKernel {
  template <arith::Float T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>)
      return f16::from_f32(F32(x.to_f32()));
    else if constexpr (std::is_same_v<T, float>)
      return F32(x);
    else
      return F64(x);
  }
};

struct ExpKernel : LibmKernel<::expf, ::exp> {};
// The natural logarithm.
struct LnKernel : LibmKernel<::logf, ::log> {};
struct SinKernel : LibmKernel<::sinf, ::sin> {};
struct CosKernel : LibmKernel<::cosf, ::cos> {};
struct TanKernel : LibmKernel<::tanf, ::tan> {};
struct AsinKernel : LibmKernel<::asinf, ::asin> {};
struct AcosKernel : LibmKernel<::acosf, ::acos> {};
struct AtanKernel : LibmKernel<::atanf, ::atan> {};

// The second stage of log with a base: factor * v in T, where v is the
// natural logarithm already rounded to T and factor is 1/ln(base) rounded
// to T (f16 through f32). In f16 the product of two f16 values is exact in
// f32, so narrowing it is the one rounding of the half-precision product.
template <arith::Float T>
struct LogScaleKernel {
  T factor;

  T call(T v) const {
    if constexpr (std::is_same_v<T, f16>)
      return f16::from_f32(factor.to_f32() * v.to_f32());
    else
      return factor * v;
  }
};

// The components of a complex element, copied bit for bit (no arithmetic,
// so NaN payloads and the sign of zero pass unchanged).
template <arith::Real T>
struct RealKernel {
  static T call(Complex<T> x) { return x.re; }
};
template <arith::Real T>
struct ImaginaryKernel {
  static T call(Complex<T> x) { return x.im; }
};

}  // namespace vek
