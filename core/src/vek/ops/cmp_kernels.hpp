// Element kernels of comparison and selection: equal, not_equal, less,
// less_equal (greater and greater_equal are less and less_equal over the
// exchanged operands), maximum, minimum, isclose and clamp.
//
// Like the arithmetic kernels, each is a struct whose `call` is the element
// function of one member element type, inlined into the element loops. The
// kernels with parameters (isclose's tolerances, clamp's bounds) are typed
// values holding them, already converted to the element type, with a const
// `call`. Every function is a compare-and-select without data-dependent
// branches, so the contiguous loops vectorise.
//
// Numbers:
// - Floats compare by IEEE 754: a NaN is unordered (only != is true), +0
//   equals -0.
// - f16 is never widened for an ordering: its patterns map to integer keys
//   whose order is the IEEE order (see f16_key), and NaN is tested on the
//   magnitude bits. So the f16 loops run on 16-bit integer lanes.
// - maximum and minimum return the canonical quiet NaN of the type when an
//   operand is NaN, written as a bit constant. Operands that compare equal
//   give the first operand, for every type: maximum(+0, -0) is +0 and
//   maximum(-0, +0) is -0, whatever the loop or the position.
// - isclose computes in the element type: f16 subtracts and multiplies in
//   binary16, each result rounded once to f16.
// - clamp returns the element or a bound with its exact bits; a NaN element
//   passes unchanged and a NaN bound never compares true.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "vek/element_type.hpp"

namespace vek {

// Member lists. The orderings, maximum, minimum and clamp: the 12 non-complex
// element types; equality: all 14; isclose: the float and complex types.
#define VEK_ORDERED_ELEMENT_TYPES(X) \
  X(bool) X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(f16) X(float) X(double)
#define VEK_EQUALITY_ELEMENT_TYPES(X) \
  VEK_ORDERED_ELEMENT_TYPES(X) X(::vek::Complex<float>) X(::vek::Complex<double>)
#define VEK_ISCLOSE_ELEMENT_TYPES(X) X(f16) X(float) X(double) X(::vek::Complex<float>) X(::vek::Complex<double>)

namespace cmp {

template <typename T>
concept Ordered = std::is_integral_v<T> || std::is_same_v<T, f16> || std::is_same_v<T, float> ||
                  std::is_same_v<T, double>;
template <typename T>
concept ComplexOf = std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>;
template <typename T>
concept Equatable = Ordered<T> || ComplexOf<T>;
template <typename T>
concept RealFloat = std::is_same_v<T, f16> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// ---- binary16 on its bit patterns -------------------------------------------

inline bool f16_is_nan(f16 x) { return (x.bits & 0x7FFFu) > 0x7C00u; }

// An integer whose order is the IEEE order of a non-NaN binary16 value: the
// magnitude bits, negated for a negative sign. Both zeros map to 0, and the
// infinities to ±0x7C00.
inline int32_t f16_key(f16 x) {
  const int32_t magnitude = x.bits & 0x7FFF;
  return (x.bits & 0x8000u) ? -magnitude : magnitude;
}

// IEEE x < y and x <= y: false when either is NaN.
inline bool f16_less(f16 x, f16 y) { return !f16_is_nan(x) & !f16_is_nan(y) & (f16_key(x) < f16_key(y)); }
inline bool f16_less_equal(f16 x, f16 y) { return !f16_is_nan(x) & !f16_is_nan(y) & (f16_key(x) <= f16_key(y)); }
inline bool f16_equal(f16 x, f16 y) { return !f16_is_nan(x) & !f16_is_nan(y) & (f16_key(x) == f16_key(y)); }

// T's own order: IEEE for floats (f16 on its patterns), signed or unsigned
// for integers, false below true for bool.
template <Ordered T>
inline bool less(T x, T y) {
  if constexpr (std::is_same_v<T, f16>)
    return f16_less(x, y);
  else
    return x < y;
}

// The same order for choosing between two values (maximum, minimum, clamp).
// u64 compares as the signed order of the values with their top bit
// flipped: GCC vectorises a selection by a signed 64-bit compare, which AVX2
// has, but not by an unsigned one, which it lacks. (A comparison result
// stored as bool is best left to GCC's own unsigned compare.)
template <Ordered T>
inline bool less_to_select(T x, T y) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    constexpr uint64_t TOP = uint64_t{1} << 63;
    return static_cast<int64_t>(x ^ TOP) < static_cast<int64_t>(y ^ TOP);
  } else {
    return less(x, y);
  }
}

// The canonical quiet NaN: sign clear, only the top fraction bit set.
template <RealFloat T>
inline T canonical_nan() {
  if constexpr (std::is_same_v<T, f16>)
    return f16::from_bits(0x7E00);
  else if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(uint32_t{0x7FC00000u});
  else
    return std::bit_cast<double>(uint64_t{0x7FF8000000000000u});
}

template <RealFloat T>
inline bool is_nan(T x) {
  if constexpr (std::is_same_v<T, f16>)
    return f16_is_nan(x);
  else
    return x != x;
}

template <Equatable T>
inline bool equal(T x, T y) {
  if constexpr (std::is_same_v<T, f16>)
    return f16_equal(x, y);
  else if constexpr (ComplexOf<T>)
    return (x.re == y.re) & (x.im == y.im);
  else
    return x == y;
}

// The real component type of an isclose element type.
template <typename T>
struct ComponentOf {
  using type = T;
};
template <typename R>
struct ComponentOf<Complex<R>> {
  using type = R;
};

// isclose of one real pair in R (f32 or f64): x == y, or neither infinite
// and |x - y| within max(atol, rtol × max(|x|, |y|)), a NaN tolerance
// ignored. Testing atol and the relative term against the difference one by
// one gives that maximum without choosing between NaNs.
template <typename R>
inline bool close_real(R x, R y, R rtol, R atol) {
  constexpr R INF = std::numeric_limits<R>::infinity();
  const R ax = std::fabs(x);
  const R ay = std::fabs(y);
  const R d = std::fabs(x - y);
  const R m = ax > ay ? ax : ay;
  const R t = rtol * m;
  return (x == y) | ((ax != INF) & (ay != INF) & ((atol >= d) | (t >= d)));
}

// The same in binary16: the difference and the product are binary16
// operations (computed exactly in f32, rounded once to f16); absolute
// values and comparisons are exact in f32.
inline bool close_f16(f16 x, f16 y, float rtol, float atol) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  const float xf = x.to_f32();
  const float yf = y.to_f32();
  const float ax = std::fabs(xf);
  const float ay = std::fabs(yf);
  const float d = std::fabs(f16::from_f32(xf - yf).to_f32());
  const float m = ax > ay ? ax : ay;
  const float t = f16::from_f32(rtol * m).to_f32();
  return (xf == yf) | ((ax != INF) & (ay != INF) & ((atol >= d) | (t >= d)));
}

}  // namespace cmp

// ---- Comparisons ------------------------------------------------------------

struct EqualKernel {
  template <cmp::Equatable T>
  static bool call(T a, T b) {
    return cmp::equal(a, b);
  }
};

struct NotEqualKernel {
  template <cmp::Equatable T>
  static bool call(T a, T b) {
    return !cmp::equal(a, b);
  }
};

// a < b. greater(x, y) is this kernel over (y, x).
struct LessKernel {
  template <cmp::Ordered T>
  static bool call(T a, T b) {
    return cmp::less(a, b);
  }
};

// a <= b. greater_equal(x, y) is this kernel over (y, x).
struct LessEqualKernel {
  template <cmp::Ordered T>
  static bool call(T a, T b) {
    if constexpr (std::is_same_v<T, f16>)
      return cmp::f16_less_equal(a, b);
    else
      return a <= b;
  }
};

// ---- maximum and minimum ------------------------------------------------------

struct MaximumKernel {
  // b where a < b, else a (so equal operands give a); a NaN operand gives
  // the canonical NaN. bool: a or b.
  template <cmp::Ordered T>
  static T call(T a, T b) {
    if constexpr (std::is_same_v<T, bool>) {
      return a | b;
    } else if constexpr (std::is_integral_v<T>) {
      return cmp::less_to_select(a, b) ? b : a;
    } else {
      const T r = cmp::less(a, b) ? b : a;
      return cmp::is_nan(a) | cmp::is_nan(b) ? cmp::canonical_nan<T>() : r;
    }
  }
};

struct MinimumKernel {
  // b where b < a, else a (so equal operands give a); a NaN operand gives
  // the canonical NaN. bool: a and b.
  template <cmp::Ordered T>
  static T call(T a, T b) {
    if constexpr (std::is_same_v<T, bool>) {
      return a & b;
    } else if constexpr (std::is_integral_v<T>) {
      return cmp::less_to_select(b, a) ? b : a;
    } else {
      const T r = cmp::less(b, a) ? b : a;
      return cmp::is_nan(a) | cmp::is_nan(b) ? cmp::canonical_nan<T>() : r;
    }
  }
};

// ---- isclose -----------------------------------------------------------------

// The tolerances of one isclose call in the element type's precision: rtol
// of the component type, atol of the element type (for complex one absolute
// tolerance per component). Any values are used as given: negative, zero,
// infinite or NaN.
template <typename T>
  requires cmp::RealFloat<T> || cmp::ComplexOf<T>
struct ApproxEqKernel {
  using Component = typename cmp::ComponentOf<T>::type;

  Component rtol;
  T atol;

  bool call(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return cmp::close_f16(a, b, rtol.to_f32(), atol.to_f32());
    } else if constexpr (cmp::ComplexOf<T>) {
      return cmp::close_real(a.re, b.re, rtol, atol.re) & cmp::close_real(a.im, b.im, rtol, atol.im);
    } else {
      return cmp::close_real(a, b, rtol, atol);
    }
  }
};

// ---- clamp ---------------------------------------------------------------------

// Lower bound only: min where x < min, else x.
template <cmp::Ordered T>
struct ClampMinKernel {
  T min;

  T call(T x) const { return cmp::less_to_select(x, min) ? min : x; }
};

// Upper bound only: max where max < x, else x.
template <cmp::Ordered T>
struct ClampMaxKernel {
  T max;

  T call(T x) const { return cmp::less_to_select(max, x) ? max : x; }
};

// Both bounds, min <= max and neither NaN (the constructor's guarantee):
// min where x < min, else max where max < x, else x.
template <cmp::Ordered T>
struct ClampKernel {
  T min;
  T max;

  T call(T x) const {
    const T upper = cmp::less_to_select(max, x) ? max : x;
    return cmp::less_to_select(x, min) ? min : upper;
  }
};

}  // namespace vek
