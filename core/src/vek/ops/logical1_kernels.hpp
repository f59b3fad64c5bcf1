// Element kernels of the float classifications is_nan, is_finite and
// is_infinite over f16, f32 and f64.
//
// All three read only the element's bit pattern with the sign masked off:
// no float compare, so an f16 is never widened, and a signalling NaN is a
// NaN like any other, whatever its sign or payload. With M the mask of
// everything but the sign and I the pattern of +infinity:
//   NaN       (bits & M) >  I
//   finite    (bits & M) <  I
//   infinite  (bits & M) == I
// so exactly one of the three holds for every element.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"

namespace vek {

// Member list, in dispatch-table order.
#define VEK_FLOAT_CLASS_TYPES(X) X(::vek::f16) X(float) X(double)

namespace float_class {

template <typename T>
concept Float = std::is_same_v<T, f16> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <Float T>
struct Layout;
template <>
struct Layout<f16> {
  using Bits = uint16_t;
  static constexpr Bits ABS = 0x7FFF;
  static constexpr Bits INF = 0x7C00;
};
template <>
struct Layout<float> {
  using Bits = uint32_t;
  static constexpr Bits ABS = 0x7FFFFFFFu;
  static constexpr Bits INF = 0x7F800000u;
};
template <>
struct Layout<double> {
  using Bits = uint64_t;
  static constexpr Bits ABS = 0x7FFFFFFFFFFFFFFFull;
  static constexpr Bits INF = 0x7FF0000000000000ull;
};

// The magnitude's bit pattern, as a signed integer: it never has the top bit
// set, and x86 compares signed lanes in one instruction (unsigned 64-bit
// lanes not at all before AVX-512).
template <Float T>
inline std::make_signed_t<typename Layout<T>::Bits> magnitude(T x) {
  return static_cast<std::make_signed_t<typename Layout<T>::Bits>>(std::bit_cast<typename Layout<T>::Bits>(x) &
                                                                    Layout<T>::ABS);
}
template <Float T>
inline constexpr auto INFINITY_BITS = static_cast<std::make_signed_t<typename Layout<T>::Bits>>(Layout<T>::INF);

}  // namespace float_class

struct IsNanKernel {
  template <float_class::Float T>
  static bool call(T x) {
    return float_class::magnitude(x) > float_class::INFINITY_BITS<T>;
  }
};

struct IsFiniteKernel {
  template <float_class::Float T>
  static bool call(T x) {
    return float_class::magnitude(x) < float_class::INFINITY_BITS<T>;
  }
};

struct IsInfiniteKernel {
  template <float_class::Float T>
  static bool call(T x) {
    return float_class::magnitude(x) == float_class::INFINITY_BITS<T>;
  }
};

}  // namespace vek
