// Element kernels of the bitwise operations: and, or, xor, not, shifts,
// rotations, bit counts, bit reversal and byte swapping.
//
// Each kernel is an empty struct whose static `call` is the element function
// of one member element type, inlined into the element loops (see
// ops/arith_kernels.hpp for the pattern). A type that is not a member does
// not compile; the member lists are the X-macros below.
//
// Every kernel works on the element's bit pattern: a signed element takes
// part as its two's-complement pattern, and all arithmetic on it runs in the
// unsigned type of its width, widened to at least `unsigned` so that the
// usual promotions never make a signed int of it. Nothing here can fail and
// no shift ever reaches the CPU with a count outside 0..width-1.
//
// The forms are chosen so that GCC vectorises the element loops without
// per-element branches: shifts and rotations of 8- and 16-bit elements run
// as a few constant steps, their population counts and every bit reversal as
// mask-and-shift tricks, where the direct forms have only scalar
// instructions on x86 before AVX-512.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "vek/element_type.hpp"

namespace vek {

// Member lists, in dispatch-table order.
// And, Or, Xor and Not: bool and the eight integer types.
#define VEK_BITWISE_LOGIC_TYPES(X) \
  X(bool) X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t)
// Shifts, rotations (value type; the amount is always u32), bit counts,
// reverse_bits and swap_bytes: the eight integer types.
#define VEK_BITWISE_INTEGER_TYPES(X) \
  X(uint8_t) X(int8_t) X(uint16_t) X(int16_t) X(uint32_t) X(int32_t) X(uint64_t) X(int64_t)

namespace bitwise {

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
concept Logic = Integer<T> || std::is_same_v<T, bool>;

template <Integer T>
inline constexpr unsigned WIDTH = 8 * sizeof(T);

// The unsigned type T's bits are handled in: T's width, but at least
// `unsigned`.
template <Integer T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

// T's bit pattern, zero-extended.
template <Integer T>
inline Wide<T> bits(T x) {
  return static_cast<Wide<T>>(static_cast<std::make_unsigned_t<T>>(x));
}
// The low WIDTH<T> bits read as T.
template <Integer T>
inline T from_bits(Wide<T> b) {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(b));
}

// step(x, k) applied for each bit k = 1, 2, 4, ... set in s (s < width):
// a shift or rotation by s as a few constant steps and selects. x86 has
// per-lane variable shifts only for 32- and 64-bit lanes (before AVX-512),
// so for 8- and 16-bit elements this is the form that vectorises.
template <Integer T, typename Step>
inline T staged(T x, unsigned s, Step step) {
  return [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    ((x = (s & (1u << I)) ? step(x, std::integral_constant<unsigned, (1u << I)>{}) : x), ...);
    return x;
  }(std::make_integer_sequence<unsigned, std::countr_zero(WIDTH<T>)>{});
}

// Number of set bits. 8- and 16-bit patterns are summed in 32-bit lanes
// (x86 has no vector population count below AVX-512); 32- and 64-bit ones
// use the popcnt instruction.
template <Integer T>
inline uint32_t popcount(T x) {
  if constexpr (sizeof(T) <= 2) {
    uint32_t v = bits(x);
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return (v + (v >> 8)) & 0x1Fu;
  } else {
    return static_cast<uint32_t>(std::popcount(bits(x)));
  }
}

// Bit i moves to bit WIDTH-1-i: the bytes reversed, then the bits within
// each byte, all by masks and constant shifts.
template <Integer T>
inline T reverse(T x) {
  using U = std::make_unsigned_t<T>;
  constexpr U M1 = static_cast<U>(0x5555555555555555ull);
  constexpr U M2 = static_cast<U>(0x3333333333333333ull);
  constexpr U M4 = static_cast<U>(0x0F0F0F0F0F0F0F0Full);
  U v = static_cast<U>(x);
  if constexpr (sizeof(T) > 1) v = std::byteswap(v);
  Wide<T> w = v;
  w = ((w >> 4) & M4) | ((w & M4) << 4);
  w = ((w >> 2) & M2) | ((w & M2) << 2);
  w = ((w >> 1) & M1) | ((w & M1) << 1);
  return from_bits<T>(w);
}

}  // namespace bitwise

// ---- Two inputs of one type -------------------------------------------------

struct AndKernel {
  template <bitwise::Logic T>
  static T call(T a, T b) {
    return static_cast<T>(a & b);
  }
};

struct OrKernel {
  template <bitwise::Logic T>
  static T call(T a, T b) {
    return static_cast<T>(a | b);
  }
};

struct XorKernel {
  template <bitwise::Logic T>
  static T call(T a, T b) {
    return static_cast<T>(a ^ b);
  }
};

// a shifted by b's low log2(width) bits: an amount of width or more, or a
// negative one, counts modulo the width. Left: zeros in, bits out lost.
struct BitwiseShiftLeftKernel {
  template <bitwise::Integer T>
  static T call(T a, T b) {
    const unsigned s = static_cast<unsigned>(bitwise::bits(b)) & (bitwise::WIDTH<T> - 1);
    if constexpr (sizeof(T) <= 2)
      return bitwise::staged<T>(a, s, [](auto x, auto k) { return bitwise::from_bits<T>(bitwise::bits(x) << k); });
    else
      return bitwise::from_bits<T>(bitwise::bits(a) << s);
  }
};

// Right: zeros in for unsigned T, copies of the sign bit for signed T
// (rounds toward negative infinity; C++20 defines >> on a negative value as
// arithmetic).
struct BitwiseShiftRightKernel {
  template <bitwise::Integer T>
  static T call(T a, T b) {
    const unsigned s = static_cast<unsigned>(bitwise::bits(b)) & (bitwise::WIDTH<T> - 1);
    const auto shift = [](T x, auto k) -> T {
      if constexpr (std::is_signed_v<T>)
        return static_cast<T>(x >> k);
      else
        return static_cast<T>(bitwise::bits(x) >> k);
    };
    if constexpr (sizeof(T) <= 2)
      return bitwise::staged<T>(a, s, shift);
    else
      return shift(a, s);
  }
};

// a's pattern rotated by b mod width: bits leaving one end enter at the
// other. The complementary shift is (width - n) mod width so that n = 0
// never shifts by the width.
struct BitwiseRotateLeftKernel {
  template <bitwise::Integer T>
  static T call(T a, uint32_t b) {
    constexpr unsigned W = bitwise::WIDTH<T>;
    const auto rotl = [](T v, auto n) {
      const auto x = bitwise::bits(v);
      return bitwise::from_bits<T>((x << n) | (x >> ((W - n) & (W - 1))));
    };
    if constexpr (sizeof(T) <= 2)
      return bitwise::staged<T>(a, b & (W - 1), rotl);
    else
      return rotl(a, b & (W - 1));
  }
};

struct BitwiseRotateRightKernel {
  template <bitwise::Integer T>
  static T call(T a, uint32_t b) {
    constexpr unsigned W = bitwise::WIDTH<T>;
    const auto rotr = [](T v, auto n) {
      const auto x = bitwise::bits(v);
      return bitwise::from_bits<T>((x >> n) | (x << ((W - n) & (W - 1))));
    };
    if constexpr (sizeof(T) <= 2)
      return bitwise::staged<T>(a, b & (W - 1), rotr);
    else
      return rotr(a, b & (W - 1));
  }
};

// ---- One input ---------------------------------------------------------------

// One's complement of an integer, -(x + 1) for signed T. The bool member
// receives the element's raw byte (the Not loop over bool reads bytes, see
// ops/bitwise.hpp) and gives 1 AND NOT byte: only bit 0 counts, and the
// result is 0 or 1 whatever the other seven bits hold.
template <bitwise::Logic T>
struct NotKernel {
  static T call(T x)
    requires bitwise::Integer<T>
  {
    return static_cast<T>(~x);
  }
  static bool call(uint8_t byte)
    requires std::is_same_v<T, bool>
  {
    // Bit 0 clear, written as a comparison: GCC vectorises a bool made by a
    // comparison, not one made by truncating an integer.
    return (byte | 0xFEu) != 0xFFu;
  }
};

// The bit counts give a u32 whatever the input width; a signed element
// counts as its pattern, sign bit included.
struct CountOnesKernel {
  template <bitwise::Integer T>
  static uint32_t call(T x) {
    return bitwise::popcount(x);
  }
};

struct CountZerosKernel {
  template <bitwise::Integer T>
  static uint32_t call(T x) {
    return bitwise::popcount(static_cast<T>(~x));
  }
};

// Zeros above the highest set bit; the width for zero. 8- and 16-bit
// patterns are counted zero-extended to 32 bits, less the extension.
struct LeadingZerosKernel {
  template <bitwise::Integer T>
  static uint32_t call(T x) {
    constexpr unsigned EXTRA = 8 * sizeof(bitwise::Wide<T>) - bitwise::WIDTH<T>;
    return static_cast<uint32_t>(std::countl_zero(bitwise::bits(x))) - EXTRA;
  }
};

// Zeros below the lowest set bit; the width for zero. For 8- and 16-bit
// patterns a stop bit at the width makes a zero count to the width.
struct TrailingZerosKernel {
  template <bitwise::Integer T>
  static uint32_t call(T x) {
    if constexpr (sizeof(T) <= 2)
      return static_cast<uint32_t>(std::countr_zero(bitwise::bits(x) | (1u << bitwise::WIDTH<T>)));
    else
      return static_cast<uint32_t>(std::countr_zero(bitwise::bits(x)));
  }
};

struct ReverseBitsKernel {
  template <bitwise::Integer T>
  static T call(T x) {
    return bitwise::reverse(x);
  }
};

// The bytes in reverse order; a one-byte element is itself.
struct SwapBytesKernel {
  template <bitwise::Integer T>
  static T call(T x) {
    if constexpr (sizeof(T) == 1)
      return x;
    else
      return static_cast<T>(std::byteswap(static_cast<std::make_unsigned_t<T>>(x)));
  }
};

}  // namespace vek
