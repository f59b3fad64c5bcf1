// The bitwise kernels against bit-by-bit models, for every integer width and
// every shift or rotation amount a Python caller can reach (every pair for
// 8-bit types). Run under UBSan this also shows that no shift count outside
// 0..width-1 ever reaches the CPU. Values through the Python API are tested
// in tests/python/test_bitwise.py; here is what Python cannot see.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "storage_test_nodes.hpp"
#include "vek/ops/bitwise.hpp"
#include "vek/ops/bitwise_kernels.hpp"
#include "vek/ops/logical1.hpp"
#include "vek/storage/read_context.hpp"
#include "test_support.hpp"

namespace test_bitwise {

using namespace vek;
using vek::test::opaque;

// U is the unsigned type of T's width and W its width in bits; the models below work on U so every
// shift they make is on an unsigned value.
template <typename T>
using U = std::make_unsigned_t<T>;
template <typename T>
constexpr unsigned W = 8 * sizeof(T);

// Conversion between T and U<T> keeps the bit pattern both ways, since C++20 defines it modulo
// 2^W; for example, int8_t -1 gives 255.
template <typename T>
U<T> pattern(T x) {
  return static_cast<U<T>>(x);
}
template <typename T>
T from_pattern(U<T> p) {
  return static_cast<T>(p);
}
template <typename T>
bool bit(T x, unsigned i) {
  return (pattern(x) >> i) & 1u;
}
// Sets or clears bit i through a mask built in U<T>, so bit W-1 of a signed type can be written
// without shifting into a signed sign bit.
template <typename T>
T with_bit(T x, unsigned i, bool v) {
  const U<T> m = static_cast<U<T>>(U<T>{1} << i);
  return from_pattern<T>(v ? static_cast<U<T>>(pattern(x) | m) : static_cast<U<T>>(pattern(x) & ~m));
}

// ---- Models: one bit at a time ------------------------------------------------

template <typename T>
unsigned amount(uint64_t b) {
  // The amount is the operand's unsigned pattern reduced mod W: int8_t -1 is 255, and 255 % 8 = 7;
  // int16_t 16 gives 0.
  return static_cast<unsigned>(b % W<T>);
}
// Bit i of the result takes bit i - s of a; the low s bits stay zero.
template <typename T>
T shl_model(T a, unsigned s) {
  T r{};
  for (unsigned i = s; i < W<T>; ++i) r = with_bit(r, i, bit(a, i - s));
  return r;
}
template <typename T>
T shr_model(T a, unsigned s) {
  // Vacated high bits copy the sign bit for signed T, an arithmetic shift, and are zero for
  // unsigned T, a logical shift.
  const bool fill = std::is_signed_v<T> && bit(a, W<T> - 1);
  T r{};
  for (unsigned i = 0; i < W<T>; ++i) r = with_bit(r, i, i + s < W<T> ? bit(a, i + s) : fill);
  return r;
}
template <typename T>
T rotl_model(T a, unsigned n) {
  T r{};
  for (unsigned i = 0; i < W<T>; ++i) r = with_bit(r, (i + n) % W<T>, bit(a, i));
  return r;
}
template <typename T>
T reverse_model(T a) {
  T r{};
  for (unsigned i = 0; i < W<T>; ++i) r = with_bit(r, W<T> - 1 - i, bit(a, i));
  return r;
}
template <typename T>
T swap_model(T a) {
  // Reverses the order of a's bytes in memory; a one-byte type comes back unchanged.
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &a, sizeof(T));
  uint8_t swapped[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) swapped[i] = bytes[sizeof(T) - 1 - i];
  T r;
  std::memcpy(&r, swapped, sizeof(T));
  return r;
}
template <typename T>
uint32_t ones_model(T a) {
  uint32_t n = 0;
  for (unsigned i = 0; i < W<T>; ++i) n += bit(a, i);
  return n;
}
template <typename T>
uint32_t leading_model(T a) {
  uint32_t n = 0;
  // Walks down from the top bit and stops at the first set bit, so zero yields W.
  for (unsigned i = W<T>; i-- > 0 && !bit(a, i);) ++n;
  return n;
}
template <typename T>
uint32_t trailing_model(T a) {
  uint32_t n = 0;
  for (unsigned i = 0; i < W<T> && !bit(a, i); ++i) ++n;
  return n;
}

// Edge patterns of T (zero, one, all ones, each single bit, sign boundary)
// and random ones; every value of an 8-bit type.
template <typename T>
std::vector<T> values() {
  std::vector<T> v;
  if constexpr (sizeof(T) == 1) {
    // 8-bit types get all 256 patterns, so the edge and random values are not needed.
    for (unsigned x = 0; x < 256; ++x) v.push_back(from_pattern<T>(static_cast<U<T>>(x)));
    return v;
  }
  v = {T{0}, T{1}, static_cast<T>(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
  for (unsigned i = 0; i < W<T>; ++i) v.push_back(from_pattern<T>(static_cast<U<T>>(U<T>{1} << i)));
  // Seeding with the width makes each type's random values the same on every run; each 64-bit draw
  // is cut to its low W bits by the unsigned conversion.
  std::mt19937_64 rng(W<T>);
  for (int i = 0; i < 200; ++i) v.push_back(from_pattern<T>(static_cast<U<T>>(rng())));
  return v;
}

// Shift and rotation amounts, as the amount operand's bit pattern: every
// count up to twice the width and past it, and the patterns of negative and
// huge counts (-1, -W, the extremes of the amount's type).
template <typename B>
std::vector<B> amounts() {
  std::vector<B> v;
  if constexpr (sizeof(B) == 1) {
    for (unsigned x = 0; x < 256; ++x) v.push_back(static_cast<B>(x));
    return v;
  }
  // Counts 0 through 2W + 1 reach every residue mod W at least twice; 0u - W<B> gives the pattern
  // of -W, which reduces to 0, and W * 5 + 3 reduces to 3.
  for (unsigned s = 0; s <= 2 * W<B> + 1; ++s) v.push_back(static_cast<B>(s));
  for (B b : {static_cast<B>(-1), static_cast<B>(0u - W<B>), std::numeric_limits<B>::min(),
              std::numeric_limits<B>::max(), static_cast<B>(W<B> * 5 + 3)})
    v.push_back(b);
  return v;
}

template <typename F>
void for_each_integer(F f) {
  // Calls f once with a zero of each of the eight integer types, so a template lambda can deduce T
  // from its argument.
  f(uint8_t{}), f(int8_t{}), f(uint16_t{}), f(int16_t{}), f(uint32_t{}), f(int32_t{}), f(uint64_t{}), f(int64_t{});
}

// ---- Kernels ---------------------------------------------------------------------

TEST(BitwiseKernels, AndOrXorNotAreTheBitOperations) {
  for_each_integer([]<typename T>(T) {
    SCOPED_TRACE(W<T>);
    const std::vector<T> v = values<T>();
    for (T a : v) {
      EXPECT_EQ(NotKernel<T>::call(opaque(a)), from_pattern<T>(static_cast<U<T>>(~pattern(a))));
      for (T b : v) {
        EXPECT_EQ(AndKernel::call(opaque(a), b), from_pattern<T>(static_cast<U<T>>(pattern(a) & pattern(b))));
        EXPECT_EQ(OrKernel::call(opaque(a), b), from_pattern<T>(static_cast<U<T>>(pattern(a) | pattern(b))));
        EXPECT_EQ(XorKernel::call(opaque(a), b), from_pattern<T>(static_cast<U<T>>(pattern(a) ^ pattern(b))));
      }
    }
  });
  // The same kernels on bool operands must give the logical operations.
  for (bool a : {false, true})
    for (bool b : {false, true}) {
      EXPECT_EQ(AndKernel::call(opaque(a), b), a && b);
      EXPECT_EQ(OrKernel::call(opaque(a), b), a || b);
      EXPECT_EQ(XorKernel::call(opaque(a), b), a != b);
    }
}

TEST(BitwiseKernels, ShiftsCountModuloTheWidth) {
  for_each_integer([]<typename T>(T) {
    SCOPED_TRACE(W<T>);
    for (T a : values<T>())
      for (T b : amounts<T>()) {
        const unsigned s = amount<T>(pattern(b));
        // ASSERT returns from the lambda at the first mismatch; unary + makes 8-bit values print
        // as numbers rather than characters.
        ASSERT_EQ(BitwiseShiftLeftKernel::call(opaque(a), b), shl_model(a, s)) << +a << " << " << +b;
        ASSERT_EQ(BitwiseShiftRightKernel::call(opaque(a), b), shr_model(a, s)) << +a << " >> " << +b;
      }
  });
  // The documented cases: -1 counts as width - 1, the width as 0.
  EXPECT_EQ(BitwiseShiftLeftKernel::call(opaque<int8_t>(1), int8_t{-1}), -128);
  // For int8_t, -1 reduces to 7, and -128 >> 7 with sign fill is -1; for int64_t, 64 reduces to 0
  // and leaves 1; a shift of 15 turns -32768 into -1 when signed but 32768 into 1 when unsigned.
  EXPECT_EQ(BitwiseShiftRightKernel::call(opaque<int8_t>(-128), int8_t{-1}), -1);
  EXPECT_EQ(BitwiseShiftLeftKernel::call(opaque<int64_t>(1), int64_t{64}), 1);
  EXPECT_EQ(BitwiseShiftRightKernel::call(opaque<int16_t>(-32768), int16_t{15}), -1);
  EXPECT_EQ(BitwiseShiftRightKernel::call(opaque<uint16_t>(32768), uint16_t{15}), 1);
}

TEST(BitwiseKernels, RotationsCountModuloTheWidth) {
  for_each_integer([]<typename T>(T) {
    SCOPED_TRACE(W<T>);
    std::vector<uint32_t> ns;
    // Rotation counts are uint32_t whatever T is, so besides 0..2W + 1 the list adds counts far
    // past the 8- and 16-bit widths and the 32-bit extremes.
    for (uint32_t n = 0; n <= 2 * W<T> + 1; ++n) ns.push_back(n);
    for (uint32_t n : {255u, 256u, 65535u, 65536u + 3, 0x80000000u, 0xFFFFFFFFu}) ns.push_back(n);
    for (T a : values<T>())
      for (uint32_t n : ns) {
        const T left = BitwiseRotateLeftKernel::call(opaque(a), n);
        ASSERT_EQ(left, rotl_model(a, n % W<T>)) << +a << " rotl " << n;
        // Right rotation by n is checked as left rotation by (W - n mod W) mod W; the outer mod
        // turns n = W into 0 rather than W. With W = 8, n = 3 gives left 5 and n = 8 gives 0.
        ASSERT_EQ(BitwiseRotateRightKernel::call(opaque(a), n), rotl_model(a, (W<T> - n % W<T>) % W<T>));
      }
  });
}

TEST(BitwiseKernels, CountsAndPermutationsOfEveryPattern) {
  for_each_integer([]<typename T>(T) {
    SCOPED_TRACE(W<T>);
    std::vector<T> v = values<T>();
    if constexpr (sizeof(T) == 2)
      for (unsigned x = 0; x < 65536; ++x) v.push_back(from_pattern<T>(static_cast<U<T>>(x)));
    for (T a : v) {
      ASSERT_EQ(CountOnesKernel::call(opaque(a)), ones_model(a)) << +a;
      ASSERT_EQ(CountZerosKernel::call(opaque(a)), W<T> - ones_model(a));
      ASSERT_EQ(LeadingZerosKernel::call(opaque(a)), leading_model(a));
      ASSERT_EQ(TrailingZerosKernel::call(opaque(a)), trailing_model(a));
      ASSERT_EQ(ReverseBitsKernel::call(opaque(a)), reverse_model(a));
      ASSERT_EQ(SwapBytesKernel::call(opaque(a)), swap_model(a));
    }
  });
}

TEST(BitwiseKernels, NotOfABoolByteTakesBitZeroOnly) {
  // A raw byte goes in where a bool is expected; the result is true only when bit 0 is clear, so
  // byte 2 gives true and byte 3 gives false.
  for (unsigned byte = 0; byte < 256; ++byte)
    EXPECT_EQ(NotKernel<bool>::call(opaque(static_cast<uint8_t>(byte))), (byte & 1u) == 0) << byte;
}

TEST(FloatClassKernels, SignalingAndSignedNaNsAreNaN) {
  const float snan32 = std::bit_cast<float>(0x7F800001u);
  const double negative_qnan64 = std::bit_cast<double>(0xFFF8000000000000ull);
  for (auto [nan, finite, infinite] :
       {std::array{IsNanKernel::call(snan32), IsFiniteKernel::call(snan32), IsInfiniteKernel::call(snan32)},
        std::array{IsNanKernel::call(negative_qnan64), IsFiniteKernel::call(negative_qnan64),
                   IsInfiniteKernel::call(negative_qnan64)}}) {
    EXPECT_TRUE(nan);
    EXPECT_FALSE(finite);
    EXPECT_FALSE(infinite);
  }
  // Exactly one of the three for every f16 pattern.
  for (unsigned b = 0; b < 65536; ++b) {
    const f16 x = f16::from_bits(static_cast<uint16_t>(b));
    EXPECT_EQ(IsNanKernel::call(x) + IsFiniteKernel::call(x) + IsInfiniteKernel::call(x), 1) << b;
  }
}

// ---- Nodes -----------------------------------------------------------------------

template <Element T>
IntoType<T> leaf(const std::vector<T>& v) {
  // Wraps a one-dimensional VecLeaf of v.size() items holding v, through ArrayStorageAny, into
  // IntoType<T>.
  return expect_ok(IntoType<T>::make(ArrayStorageAny::make(test::VecLeaf::of<T>({v.size()}, v))), "IntoType");
}

// Every byte a bool array may hold (a NumPy view of other data): the bool
// loops read bytes, never C++ bools (UBSan reports a bool load of any value
// but 0 and 1), and write 0 or 1. Not takes bit 0; And, Or and Xor take any
// non-zero byte as True.
TEST(BitwiseNodes, BoolLoopsReadEveryByteValue) {
  // Every byte against the bytes 0, 1 and 2 repeated, 300 elements: whole
  // vector blocks and a tail.
  std::vector<uint8_t> x(300), y(300);
  // x holds byte i mod 256, so each byte appears at least once, and y cycles 0, 1, 2, pairing
  // bytes with zero and with two different non-zero values.
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<uint8_t>(i);
    y[i] = static_cast<uint8_t>(i % 3);
  }
  // The bool nodes are built from raw bytes under the bool dtype, so bytes other than 0 and 1
  // reach the loops.
  const auto bools = [](const std::vector<uint8_t>& bytes) {
    return expect_ok(IntoType<bool>::make(ArrayStorageAny::make(test::VecLeaf({bytes.size()}, Ty<bool>::dtype(), bytes))),
                     "IntoType");
  };
  // Each read uses its own context and copies the 300 result bytes out, since the StridedBuf is
  // local to the lambda.
  const auto read = [](const ArrayStorage& node) {
    ReadContext ctx;
    StridedBuf r = expect_ok(node.read_data(std::vector<Range>{Range{0, 300}}, ctx, nullptr), "read");
    const uint8_t* p = r.data().bytes.data();
    return std::vector<uint8_t>(p, p + 300);
  };
  const auto not_bytes = read(expect_ok(Not<bool>::make(bools(x), {}), "Not"));
  const auto and_bytes = read(expect_ok(And<bool>::make(bools(x), bools(y)), "And"));
  const auto or_bytes = read(expect_ok(Or<bool>::make(bools(x), bools(y)), "Or"));
  const auto xor_bytes = read(expect_ok(Xor<bool>::make(bools(x), bools(y)), "Xor"));
  for (size_t i = 0; i < x.size(); ++i) {
    const bool a = x[i] != 0, b = y[i] != 0;
    // Not follows bit 0, while And, Or and Xor follow non-zero: byte 2 counts as True for And, yet
    // its Not is 1.
    ASSERT_EQ(not_bytes[i], (x[i] & 1u) ? 0 : 1) << i;
    ASSERT_EQ(and_bytes[i], a && b) << i;
    ASSERT_EQ(or_bytes[i], a || b) << i;
    ASSERT_EQ(xor_bytes[i], a != b) << i;
  }
}

TEST(BitwiseNodes, NamesOutputTypesAndARead) {
  ReadContext ctx;
  const std::vector<int16_t> x = {1, -2, 0x1234, -32768, 7};
  // Leading-zero counts come out as uint32_t; the rotation keeps the int16_t type of its first
  // input although its amounts are uint32_t; IsNan gives bool.
  const auto counts = expect_ok(LeadingZeros<int16_t>::make(leaf(x), {}), "LeadingZeros");
  const auto rotate = expect_ok(
      BitwiseRotateLeft<int16_t>::make(leaf(x), leaf(std::vector<uint32_t>{1, 1, 4, 1, 17})), "BitwiseRotateLeft");
  const auto is_nan = expect_ok(IsNan<float>::make(leaf(std::vector<float>{1.0f, NAN}), {}), "IsNan");
  EXPECT_EQ(counts.info().name(), "LeadingZeros");
  EXPECT_EQ(counts.dtype().dtype(), Ty<uint32_t>::dtype());
  EXPECT_EQ(rotate.info().name(), "BitwiseRotateLeft");
  EXPECT_EQ(rotate.dtype().dtype(), Ty<int16_t>::dtype());
  EXPECT_EQ(is_nan.dtype().dtype(), Ty<bool>::dtype());

  StridedBuf c = expect_ok(counts.read_data(std::vector<Range>{Range{0, 5}}, ctx, nullptr), "read");
  std::vector<uint32_t> got(5);
  std::memcpy(got.data(), c.data().bytes.data(), 5 * sizeof(uint32_t));
  // 1 has 15 leading zeros, -2 and -32768 have the top bit set and so 0, 0x1234 has 3, and 7 has
  // 13.
  EXPECT_EQ(got, (std::vector<uint32_t>{15, 0, 3, 0, 13}));
  StridedBuf r = expect_ok(rotate.read_data(std::vector<Range>{Range{0, 5}}, ctx, nullptr), "read");
  std::vector<int16_t> rotated(5);
  std::memcpy(rotated.data(), r.data().bytes.data(), 5 * sizeof(int16_t));
  // 1 rotl 1 = 2; 0xFFFE rotl 1 = 0xFFFD, which is -3; 0x1234 rotl 4 = 0x2341; 0x8000 rotl 1 = 1;
  // 17 mod 16 = 1 turns 7 into 14.
  EXPECT_EQ(rotated, (std::vector<int16_t>{2, -3, 0x2341, 1, 14}));
}

}  // namespace test_bitwise
