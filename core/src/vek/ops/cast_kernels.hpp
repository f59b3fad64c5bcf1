// Element conversions between the 14 element types, and the matrix of the
// pairs a cast accepts.
//
// `CastKernel<To>` is the element kernel of a cast to `To`; its
// `call(From)` is the conversion of one element, inlined into the four
// loops of each (From, To) pair:
//
//   CastKernel<int8_t>::call(300.0)        // 127: truncate, then saturate
//   CastKernel<uint8_t>::call(int32_t{-1})  // 255: integers wrap
//   CastKernel<f16>::call(1.0 + 0x1p-11 + 0x1p-40)  // 1.0: rounds via f32
//
// Rules by target family:
// - integers from integers: the low bits of the source, extended by the
//   source's own sign; never saturated, never inspected;
// - integers from floats: truncated toward zero, clamped to the target's
//   range, NaN gives 0. An out-of-range float->int conversion never runs:
//   the value is brought into [lowest, 2^digits) first, where every
//   hardware conversion is exact, and the overflow answer is selected after;
// - floats from integers: one rounding straight to the target width (i64
//   and u64 to f32 never through f64), to f16 through f32;
// - floats from floats: IEEE round-to-nearest-even, subnormals kept; f64
//   reaches f16 through f32 (two roundings). A NaN keeps its sign and the
//   leading payload bits and comes out quiet; that is what x86's
//   cvtss2sd/cvtsd2ss and F16C do, and what GCC folds constants to;
// - complex from real: the real part by the rule above, imaginary +0.0;
//   complex from complex part by part. Complex to a real type is refused;
// - bool: nonzero (IEEE: NaN is nonzero, -0.0 is zero; complex when either
//   part is).
// A bool source looks only at bit 0 of its byte, so a stray byte from a
// foreign buffer still converts to 0 or 1.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "vek/element_type.hpp"

namespace vek {

class Dtype;

// ---- The cast matrix ------------------------------------------------------

constexpr bool is_complex_kind(ScalarKind kind) {
  return kind == ScalarKind::ComplexF32 || kind == ScalarKind::ComplexF64;
}

// Every non-complex kind casts to every kind; a complex kind only to the
// complex kinds and bool: dropping an imaginary part is never implicit.
// Pairs of a kind with itself count as supported (a cast to the same dtype
// returns its source and never reaches a kernel).
constexpr bool cast_supported(ScalarKind from, ScalarKind to) {
  return !is_complex_kind(from) || is_complex_kind(to) || to == ScalarKind::Bool;
}

// The text of a refused cast, with the dtypes' display forms (the short
// name of a plain dtype, the long form otherwise).
std::string unsupported_cast_message(const Dtype& from, const Dtype& to);

// ---- Element conversions --------------------------------------------------

namespace cast_detail {

template <typename T>
inline constexpr bool IS_COMPLEX = std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>;
template <typename T>
inline constexpr bool IS_INTEGER = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
inline constexpr bool IS_BINARY_FLOAT = std::is_same_v<T, float> || std::is_same_v<T, double>;

constexpr uint8_t bool_bit(bool b) { return static_cast<uint8_t>(std::bit_cast<uint8_t>(b) & 1u); }

template <typename F>
constexpr F pow2(int n) {
  F r = 1;
  for (int i = 0; i < n; ++i) r *= 2;
  return r;
}

// Truncation toward zero, saturated to I's range, NaN gives 0. `lo` (0 or
// -2^(N-1)) and `top` (2^digits, the first value past the range) are exact
// in F, and every value of [lo, top) truncates into the range, so the one
// conversion below is always defined; the answers for NaN and for values at
// or above `top` are selected around it, branch-free.
template <typename I, typename F>
constexpr I float_to_int(F x) {
  using L = std::numeric_limits<I>;
  constexpr F lo = static_cast<F>(L::min());
  constexpr F top = pow2<F>(L::digits);
  F c = x > lo ? x : lo;  // NaN lands on lo too
  c = c < top ? c : lo;
  I r = static_cast<I>(c);
  r = x >= top ? L::max() : r;
  if constexpr (L::is_signed) r = x == x ? r : I{0};
  return r;
}

// A real source to the binary float P (float or double).
template <typename P, typename From>
constexpr P to_binary_float(From v) {
  if constexpr (std::is_same_v<From, bool>)
    return static_cast<P>(bool_bit(v));
  else if constexpr (std::is_same_v<From, f16>)
    return static_cast<P>(v.to_f32());
  else
    return static_cast<P>(v);  // integers: one rounding; floats: widen or narrow
}

}  // namespace cast_detail

// One element of From as To, for a pair of the cast matrix.
template <Element To, Element From>
  requires(cast_supported(ElementTraits<From>::kind, ElementTraits<To>::kind))
constexpr To cast_element(From v) {
  using namespace cast_detail;
  if constexpr (std::is_same_v<From, To>) {
    return v;  // the same bits, signalling NaNs included
  } else if constexpr (std::is_same_v<To, bool>) {
    if constexpr (std::is_same_v<From, f16>)
      return (v.bits & 0x7fffu) != 0;  // equals to_f32() != 0.0f: only +-0 are zero
    else if constexpr (IS_COMPLEX<From>)
      return (v.re != 0) | (v.im != 0);
    else
      return v != 0;
  } else if constexpr (IS_INTEGER<To>) {
    if constexpr (std::is_same_v<From, bool>) {
      return static_cast<To>(bool_bit(v));
    } else if constexpr (IS_INTEGER<From>) {
      // Modulo 2^N into the unsigned type (sign-extending a signed source),
      // then the same bits read as To.
      return static_cast<To>(static_cast<std::make_unsigned_t<To>>(v));
    } else if constexpr (std::is_same_v<From, f16>) {
      return float_to_int<To>(v.to_f32());
    } else {
      return float_to_int<To>(v);
    }
  } else if constexpr (std::is_same_v<To, f16>) {
    if constexpr (std::is_same_v<From, double>)
      return f16::from_f64(v);
    else
      return f16::from_f32(to_binary_float<float>(v));
  } else if constexpr (IS_BINARY_FLOAT<To>) {
    return to_binary_float<To>(v);
  } else {
    using P = decltype(To{}.re);
    if constexpr (IS_COMPLEX<From>)
      return To{static_cast<P>(v.re), static_cast<P>(v.im)};
    else
      return To{to_binary_float<P>(v), P{0}};
  }
}

// The element kernel of a cast to To; the source type picks the rule.
template <Element To>
struct CastKernel {
  template <Element From>
    requires(cast_supported(ElementTraits<From>::kind, ElementTraits<To>::kind))
  static constexpr To call(From v) {
    return cast_element<To>(v);
  }
};

}  // namespace vek
