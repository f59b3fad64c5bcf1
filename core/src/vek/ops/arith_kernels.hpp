// Element kernels of arithmetic: add, subtract, multiply, divide (true
// division for floats and complex, truncating division for integers, which
// floor_divide builds), power, and the square and square root that power's
// fast paths and the unary functions build.
//
// Each kernel is an empty struct whose static `call` is the element function
// of one member element type (PowKernel: of one (base, exponent) pair). The
// element loops inline it, so there is no call per element, let alone an
// indirect one. A type that is not a member does not compile; the member
// lists are the X-macros below, for the node families to instantiate from.
//
// How the numbers are computed:
// - Integers wrap modulo 2^width. The arithmetic runs in an unsigned type at
//   least as wide as `unsigned` (so u16 * u16 never promotes to a signed int
//   that overflows) and is cut to the width at the end; signed and unsigned
//   members of one width share the bits.
// - f16 widens both operands exactly to f32, does the one operation and
//   narrows once. For +, -, *, / and the square that is the correctly rounded
//   binary16 result (f32 has enough bits that its own rounding never changes
//   the final one; an f16 product or square is even exact in f32).
// - Complex formulas are spelled out: every product rounded on its own (the
//   code is built with -ffp-contract=off and without FMA), no scaling, no
//   repair of infinite or NaN parts, nothing widened.
//
// Integer division has no result for a zero divisor, nor for a signed
// minimum divided by -1. DivKernel tests each element before dividing (one
// predictable branch per element, folded into the division loop) and, when
// the test fails, throws Panic "attempt to divide by zero" or "attempt to
// divide with overflow" from an out-of-line cold function. So an element
// loop needs no error flag or callback: the first failing element in the
// walk decides the message, nothing is stored for it or after it in that
// loop, and the Panic unwinds through the loop, the fused walk and read_data,
// which release their buffers on the way, to the binding's guard, which
// raises the panic exception. Loops and walks running DivKernel must
// therefore be exception-safe and never noexcept. Nothing else here throws.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "vek/element_type.hpp"

namespace vek {

// Member lists, in dispatch-table order.
// Add, Sub, Mul and Div (Div's integer members are floor_divide's, its float
// and complex ones divide's) and Square: the 13 non-bool element types.
#define VEK_ARITH_ELEMENT_TYPES(X)                                                                \
  X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t) X(f16) \
  X(float) X(double) X(::vek::Complex<float>) X(::vek::Complex<double>)
// Pow: (base, exponent); the result has the base's type.
#define VEK_POW_MEMBERS(X)                                                                        \
  X(uint8_t, uint8_t) X(int8_t, uint8_t) X(uint16_t, uint16_t) X(int16_t, uint16_t)                 \
  X(uint32_t, uint32_t) X(int32_t, uint32_t) X(uint64_t, uint32_t) X(int64_t, uint32_t)             \
  X(float, int32_t) X(float, float) X(double, int32_t) X(double, double)
// Sqrt: the three float types.
#define VEK_SQRT_ELEMENT_TYPES(X) X(f16) X(float) X(double)

// The two integer division failures. Cold and out of line so that the
// division loop carries only the tests.
[[noreturn, gnu::cold, gnu::noinline]] void panic_divide_by_zero();
[[noreturn, gnu::cold, gnu::noinline]] void panic_divide_with_overflow();

namespace arith {

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
concept Real = std::is_same_v<T, float> || std::is_same_v<T, double>;
template <typename T>
concept ComplexOf = std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>;
// The members of Add, Sub, Mul, Div and Square.
template <typename T>
concept Arith = Integer<T> || Real<T> || std::is_same_v<T, f16> || ComplexOf<T>;
template <typename T>
concept Float = Real<T> || std::is_same_v<T, f16>;

// The unsigned type integer arithmetic of T runs in: T's width, but at least
// `unsigned`, so the usual promotions never make a signed int of it.
template <Integer T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <Integer T>
inline T wrap(Wide<T> bits) {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));  // modulo 2^width
}
template <Integer T>
inline T add_wrap(T a, T b) {
  return wrap<T>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b));
}
template <Integer T>
inline T sub_wrap(T a, T b) {
  return wrap<T>(static_cast<Wide<T>>(a) - static_cast<Wide<T>>(b));
}
template <Integer T>
inline T mul_wrap(T a, T b) {
  return wrap<T>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b));
}

// One operation on binary16 values: widen, operate in f32, narrow once.
template <typename Op>
inline f16 f16_op(f16 a, f16 b, Op op) {
  return f16::from_f32(op(a.to_f32(), b.to_f32()));
}

// Wrapping power by square-and-multiply over the exponent's bits, lowest
// first; the running power is not squared past the highest set bit. Exact
// modulo 2^width whatever the order, so one routine per width serves the
// signed and unsigned base (U is the unsigned type of the width).
template <std::unsigned_integral U>
inline U pow_wrap(U base, uint32_t e) {
  if (e == 0) return U{1};
  U acc = 1;
  U x = base;
  for (;;) {
    if (e & 1u) {
      acc = mul_wrap(acc, x);
      if (e == 1) return acc;
    }
    e >>= 1;
    x = mul_wrap(x, x);
  }
}

// x to an i32 power by repeated squaring in F, every product rounded, then
// one reciprocal for a negative exponent. Not the library's pow: the result
// may be off in the last places, and a positive power that overflows gives
// 0 for the negative exponent even where the true value is subnormal. The
// magnitude is taken in u32, so -2^31 needs no special case.
template <Real F>
inline F pow_i32(F x, int32_t n) {
  uint32_t m = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  F r = (m & 1u) ? x : F(1);
  m >>= 1;
  while (m != 0) {
    x = x * x;
    if (m & 1u) r = r * x;
    m >>= 1;
  }
  return n < 0 ? F(1) / r : r;
}

// The exponent type that pairs with an integer base.
template <Integer T>
using PowExponent = std::conditional_t<sizeof(T) == 1, uint8_t, std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;

template <typename A, typename B>
concept PowPair = (Integer<A> && std::is_same_v<B, PowExponent<A>>) ||
                  (Real<A> && (std::is_same_v<B, int32_t> || std::is_same_v<B, A>));

}  // namespace arith

struct AddKernel {
  template <arith::Arith T>
  static T call(T a, T b) {
    if constexpr (arith::Integer<T>) {
      return arith::add_wrap(a, b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return arith::f16_op(a, b, [](float x, float y) { return x + y; });
    } else if constexpr (arith::ComplexOf<T>) {
      return T{a.re + b.re, a.im + b.im};
    } else {
      return a + b;
    }
  }
};

struct SubKernel {
  // a - b: the node's first input minus its second.
  template <arith::Arith T>
  static T call(T a, T b) {
    if constexpr (arith::Integer<T>) {
      return arith::sub_wrap(a, b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return arith::f16_op(a, b, [](float x, float y) { return x - y; });
    } else if constexpr (arith::ComplexOf<T>) {
      return T{a.re - b.re, a.im - b.im};
    } else {
      return a - b;
    }
  }
};

struct MulKernel {
  template <arith::Arith T>
  static T call(T a, T b) {
    if constexpr (arith::Integer<T>) {
      return arith::mul_wrap(a, b);  // the low bits of the full product
    } else if constexpr (std::is_same_v<T, f16>) {
      return arith::f16_op(a, b, [](float x, float y) { return x * y; });
    } else if constexpr (arith::ComplexOf<T>) {
      // (p + qi)(r + si): four rounded products, then one rounded
      // difference and one rounded sum, q*r first.
      const auto pr = a.re * b.re;
      const auto qs = a.im * b.im;
      const auto qr = a.im * b.re;
      const auto ps = a.re * b.im;
      return T{pr - qs, qr + ps};
    } else {
      return a * b;
    }
  }
};

struct DivKernel {
  // Integer division fails for some divisors (see above).
  template <typename A, typename B>
  static constexpr bool may_fail = arith::Integer<A>;

  // a / b. Integers truncate toward zero (-7 / 2 is -3) and panic on a zero
  // divisor and on MIN / -1, tested in that order before dividing.
  template <arith::Arith T>
  static T call(T a, T b) {
    if constexpr (arith::Integer<T>) {
      if (b == 0) [[unlikely]]
        panic_divide_by_zero();
      if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) [[unlikely]]
          panic_divide_with_overflow();
      }
      return static_cast<T>(a / b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return arith::f16_op(a, b, [](float x, float y) { return x / y; });
    } else if constexpr (arith::ComplexOf<T>) {
      // (p + qi) / (r + si) = ((pr + qs) + (qr - ps)i) / (r^2 + s^2): every
      // product rounded, two divisions by the one denominator (no
      // reciprocal), no scaling. So a huge divisor overflows d and a tiny
      // one underflows it, and a complex zero divisor gives NaN parts.
      const auto d = b.re * b.re + b.im * b.im;
      const auto x = a.re * b.re + a.im * b.im;
      const auto y = a.im * b.re - a.re * b.im;
      return T{x / d, y / d};
    } else {
      return a / b;
    }
  }
};

struct PowKernel {
  // base ** exponent, in the base's type.
  template <typename A, typename B>
    requires arith::PowPair<A, B>
  static A call(A base, B exponent) {
    if constexpr (arith::Integer<A>) {
      using U = std::make_unsigned_t<A>;
      return static_cast<A>(arith::pow_wrap(static_cast<U>(base), exponent));
    } else if constexpr (std::is_same_v<B, int32_t>) {
      return arith::pow_i32(base, exponent);
    } else if constexpr (std::is_same_v<A, float>) {
      return ::powf(base, exponent);  // never widened to double
    } else {
      return ::pow(base, exponent);
    }
  }
};

struct SquareKernel {
  template <arith::Arith T>
  static T call(T x) {
    if constexpr (arith::Integer<T>) {
      return arith::mul_wrap(x, x);
    } else if constexpr (std::is_same_v<T, f16>) {
      // The f32 square of an f16 is exact, so the one narrowing is the
      // one rounding of the binary16 square.
      const float w = x.to_f32();
      return f16::from_f32(w * w);
    } else if constexpr (arith::ComplexOf<T>) {
      // The complex product of x with itself, with its own operand order:
      // (a*a - b*b, a*b + b*a), every product rounded.
      const auto aa = x.re * x.re;
      const auto bb = x.im * x.im;
      const auto ab = x.re * x.im;
      const auto ba = x.im * x.re;
      return T{aa - bb, ab + ba};
    } else {
      return x * x;
    }
  }
};

struct SqrtKernel {
  // The IEEE square root (sqrt(-0.0) is -0.0, below zero NaN); f16 through
  // the f32 root, narrowed once.
  template <arith::Float T>
  static T call(T x) {
    if constexpr (std::is_same_v<T, f16>) {
      return f16::from_f32(std::sqrt(x.to_f32()));
    } else {
      return std::sqrt(x);
    }
  }
};

}  // namespace vek
