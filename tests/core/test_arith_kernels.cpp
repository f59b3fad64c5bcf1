// Element kernels of add, subtract, multiply, divide, power, square and
// square root, against expectations computed another way: integer results
// from the exact value reduced modulo 2^width (in 128-bit arithmetic),
// binary16 results from a double rounded to binary16 by its definition, and
// literal values for the IEEE and complex special cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "test_support.hpp"

namespace test_arith_kernels {

using namespace vek;
using vek::test::opaque;
using vek::test::panic_message;

using i128 = __int128;
using u128 = unsigned __int128;

// Tests the add, subtract, multiply, divide, power, square and square-root element kernels by
// calling K::call through run, which passes every argument through opaque first. Integer
// expectations come from reduce and exact_product in 128-bit arithmetic. Binary16 expectations
// come from round_to_binary16 applied to a double result. Real, complex and power cases use listed
// values compared with same_value, which tells zero signs apart and matches any NaN to any NaN.
// Typed suites repeat each test over every integer width, over float and double, and over both
// complex types. Static asserts at the end fix which argument types each kernel accepts.
template <typename K, typename... X>
auto run(X... x) {
  return K::call(opaque(x)...);
}

// ---- Integers ---------------------------------------------------------------

template <typename T>
bool is_negative(T x) {
  // The constexpr branch keeps the comparison x < 0 out of unsigned instantiations, where it would
  // always be false.
  if constexpr (std::is_signed_v<T>)
    return x < 0;
  else
    return false;
}

// The exact value v reduced modulo 2^width and read as T.
template <typename T>
T reduce(i128 v) {
  // For int8_t, m = 256. v = 200 gives r = 200 ≥ 128, read as -56. v = -1 gives a remainder of -1,
  // which is lifted to 255 and read back as -1.
  const i128 m = i128{1} << (8 * sizeof(T));
  i128 r = v % m;
  if (r < 0) r += m;
  if constexpr (std::is_signed_v<T>) {
    if (r >= m / 2) r -= m;  // two's complement reading
  }
  return static_cast<T>(r);
}
template <typename T>
T reduce_u(u128 v) {
  // Takes the residue in unsigned arithmetic first, so a product as large as UINT64_MAX squared
  // still fits the i128 that reduce takes.
  return reduce<T>(static_cast<i128>(v % (u128{1} << (8 * sizeof(T)))));
}

// The exact product, which for two u64 needs the unsigned 128-bit range.
template <typename T>
T exact_product(T a, T b) {
  if constexpr (std::is_signed_v<T>)
    return reduce<T>(static_cast<i128>(a) * static_cast<i128>(b));
  else
    return reduce_u<T>(static_cast<u128>(a) * static_cast<u128>(b));
}

// Edge values of T plus a few random ones; every value of an 8-bit type.
template <typename T>
std::vector<T> sample_values() {
  // For 8-bit types, every bit pattern is listed, so the pairwise loops cover all 65536 pairs.
  // Wider types get 44 values: 16 listed ones reduced to T (2^31 becomes INT32_MIN for int32_t),
  // the four extremes, and 24 draws from a generator seeded by the width, so runs repeat exactly.
  std::vector<T> v;
  if constexpr (sizeof(T) == 1) {
    for (int x = 0; x < 256; ++x) v.push_back(static_cast<T>(x));
    return v;
  }
  using L = std::numeric_limits<T>;
  for (i128 x : {i128{0}, i128{1}, i128{2}, i128{3}, i128{7}, i128{-1}, i128{-2}, i128{-7}, i128{100}, i128{255},
                 i128{256}, i128{65535}, i128{65536}, i128{1} << 31, (i128{1} << 32) + 1, i128{1} << 62})
    v.push_back(reduce<T>(x));
  v.insert(v.end(), {L::min(), L::max(), static_cast<T>(L::min() + 1), static_cast<T>(L::max() - 1)});
  std::mt19937_64 rng(static_cast<uint64_t>(sizeof(T)) * 7919);
  for (int i = 0; i < 24; ++i) v.push_back(static_cast<T>(rng()));
  return v;
}

template <typename T>
struct IntKernels : testing::Test {};
using IntTypes = testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>;
TYPED_TEST_SUITE(IntKernels, IntTypes);

// i128{a} is exact for every T, uint64_t included. The unary + in the messages prints 8-bit values
// as numbers rather than characters.
TYPED_TEST(IntKernels, AddSubMulWrapLikeTheExactResult) {
  using T = TypeParam;
  const std::vector<T> values = sample_values<T>();
  for (T a : values) {
    for (T b : values) {
      ASSERT_EQ(run<AddKernel>(a, b), reduce<T>(i128{a} + i128{b})) << +a << " + " << +b;
      ASSERT_EQ(run<SubKernel>(a, b), reduce<T>(i128{a} - i128{b})) << +a << " - " << +b;
      ASSERT_EQ(run<MulKernel>(a, b), exact_product(a, b)) << +a << " * " << +b;
    }
    ASSERT_EQ(run<SquareKernel>(a), exact_product(a, a)) << +a;
  }
}

// Each pair takes one branch in order: a zero divisor, then the signed MIN / -1 overflow, then an
// ordinary quotient.
TYPED_TEST(IntKernels, DivTruncatesAndPanicsBeforeDividing) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  const std::vector<T> values = sample_values<T>();
  for (T a : values) {
    for (T b : values) {
      if (b == 0) {
        ASSERT_EQ(panic_message([&] { run<DivKernel>(a, b); }), "attempt to divide by zero") << +a;
      } else if (std::is_signed_v<T> && a == L::min() && b == T(-1)) {
        ASSERT_EQ(panic_message([&] { run<DivKernel>(a, b); }), "attempt to divide with overflow");
      } else {
        // Truncation toward zero from the magnitudes.
        const u128 ma = static_cast<u128>(is_negative(a) ? -i128{a} : i128{a});
        const u128 mb = static_cast<u128>(is_negative(b) ? -i128{b} : i128{b});
        // For -7 / 2, the magnitudes give 7 / 2 = 3, and the signs differ, so the expectation is
        // -3.
        const i128 q = static_cast<i128>(ma / mb);
        ASSERT_EQ(run<DivKernel>(a, b), reduce<T>(is_negative(a) != is_negative(b) ? -q : q)) << +a << " / " << +b;
      }
    }
  }
  // A zero divisor is tested first, also for the minimum.
  EXPECT_EQ(panic_message([] { run<DivKernel>(L::min(), T(0)); }), "attempt to divide by zero");
  // MIN / 1 stays MIN for every T. For signed T, (MIN + 1) / -1 = MAX, the neighbour of the
  // overflowing case, which must not panic.
  EXPECT_EQ(run<DivKernel>(L::min(), T(1)), L::min());
  if constexpr (std::is_signed_v<T>) {
    EXPECT_EQ(run<DivKernel>(static_cast<T>(L::min() + 1), T(-1)), L::max());
  }
}

TEST(IntKernels, ListedCases) {
  EXPECT_EQ(run<AddKernel>(int8_t{127}, int8_t{1}), -128);
  EXPECT_EQ(run<SubKernel>(int8_t{-128}, int8_t{1}), 127);
  EXPECT_EQ(run<MulKernel>(int8_t{-128}, int8_t{-1}), -128);
  // 100 × 3 = 300, and 300 - 256 = 44.
  EXPECT_EQ(run<MulKernel>(int8_t{100}, int8_t{3}), 44);
  EXPECT_EQ(run<AddKernel>(uint8_t{255}, uint8_t{1}), 0);
  EXPECT_EQ(run<AddKernel>(uint8_t{200}, uint8_t{100}), 44);
  EXPECT_EQ(run<SubKernel>(uint8_t{0}, uint8_t{1}), 255);
  EXPECT_EQ(run<SubKernel>(uint8_t{5}, uint8_t{10}), 251);
  EXPECT_EQ(run<MulKernel>(uint8_t{16}, uint8_t{16}), 0);
  EXPECT_EQ(run<MulKernel>(uint8_t{200}, uint8_t{2}), 144);
  // 300 × 300 = 90000, and 90000 - 65536 = 24464.
  EXPECT_EQ(run<MulKernel>(int16_t{300}, int16_t{300}), 24464);
  EXPECT_EQ(run<MulKernel>(uint16_t{65535}, uint16_t{65535}), 1);  // would overflow a promoted int
  EXPECT_EQ(run<AddKernel>(int32_t{2147483647}, int32_t{1}), INT32_MIN);
  EXPECT_EQ(run<MulKernel>(int32_t{65536}, int32_t{65536}), 0);
  EXPECT_EQ(run<AddKernel>(INT64_MAX, int64_t{1}), INT64_MIN);
  EXPECT_EQ(run<MulKernel>(int64_t{4294967296}, int64_t{4294967296}), 0);
  EXPECT_EQ(run<MulKernel>(INT64_MIN, int64_t{-1}), INT64_MIN);
  EXPECT_EQ(run<SubKernel>(uint64_t{0}, uint64_t{1}), UINT64_MAX);
  EXPECT_EQ(run<MulKernel>(UINT64_MAX, UINT64_MAX), 1u);
  for (int64_t a : {5, -7}) {  // Sub is a - b, for every width
    EXPECT_EQ(run<SubKernel>(static_cast<int8_t>(a), int8_t{3}), a - 3);
    EXPECT_EQ(run<SubKernel>(a, int64_t{3}), a - 3);
  }

  EXPECT_EQ(run<DivKernel>(int32_t{-7}, int32_t{2}), -3);  // truncation, not floor
  EXPECT_EQ(run<DivKernel>(int32_t{7}, int32_t{-2}), -3);
  EXPECT_EQ(run<DivKernel>(int32_t{-7}, int32_t{-2}), 3);
  EXPECT_EQ(run<DivKernel>(int32_t{7}, int32_t{2}), 3);
  EXPECT_EQ(run<DivKernel>(int8_t{-127}, int8_t{-1}), 127);
  EXPECT_EQ(run<DivKernel>(uint8_t{255}, uint8_t{2}), 127);
  EXPECT_EQ(run<DivKernel>(UINT64_MAX, uint64_t{3}), UINT64_MAX / 3);

  EXPECT_EQ(run<SquareKernel>(int8_t{-128}), 0);
  // 144 is at least 128, so it is read as 144 - 256 = -112.
  EXPECT_EQ(run<SquareKernel>(int8_t{12}), -112);
  // 255² = 65025, below 65536 but above 32767, so it is read as 65025 - 65536 = -511.
  EXPECT_EQ(run<SquareKernel>(int16_t{255}), -511);
  // 65535² = 4294836225, which is at least 2^31, so it is read as 4294836225 - 2^32 = -131071.
  EXPECT_EQ(run<SquareKernel>(int32_t{65535}), -131071);
  EXPECT_EQ(run<SquareKernel>(int64_t{1} << 32), 0);
  EXPECT_EQ(run<SquareKernel>(uint8_t{255}), 1);
  EXPECT_EQ(run<SquareKernel>(uint16_t{65535}), 1);
}

// The first failing element of a walk decides the message; nothing at or
// after it is stored.
TEST(IntKernels, DivPanicStopsAnElementLoopAtTheFirstFailure) {
  const int16_t a[] = {10, INT16_MIN, 7, 8};
  const int16_t b[] = {2, -1, 0, 1};
  int16_t out[] = {-1, -1, -1, -1};
  const std::string msg = panic_message([&] {
    // out[0] gets 10 / 2 = 5, and element 1 panics with overflow. Element 2's zero divisor is
    // never reached, so out[1] and out[2] keep their -1 fill.
    for (int i = 0; i < 4; ++i) out[i] = DivKernel::call(a[i], b[i]);
  });
  EXPECT_EQ(msg, "attempt to divide with overflow");
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], -1);
}

// ---- Integer powers --------------------------------------------------------

// base^e modulo 2^width: naively for small exponents, else by squaring from
// the exponent's highest bit down (the kernel goes from the lowest up).
template <typename T>
T reference_pow(T base, uint32_t e) {
  // b is the base's bit pattern read as unsigned, so int8_t -2 becomes 254. For e = 5 (binary
  // 101), the squaring branch leaves r = 1 through the leading zero bits, then takes b, b², and b⁴
  // × b = b⁵. The split keeps exponents such as 2^32 - 1 from looping billions of times.
  const u128 m = u128{1} << (8 * sizeof(T));
  const u128 b = static_cast<u128>(static_cast<std::make_unsigned_t<T>>(base));
  u128 r = 1 % m;
  if (e <= 300) {
    for (uint32_t i = 0; i < e; ++i) r = r * b % m;
  } else {
    for (int bit = 31; bit >= 0; --bit) {
      r = r * r % m;
      if ((e >> bit) & 1u) r = r * b % m;
    }
  }
  return reduce_u<T>(r);
}

TYPED_TEST(IntKernels, PowWrapsLikeTheExactPower) {
  using T = TypeParam;
  using E = arith::PowExponent<T>;
  // Listed exponents above the largest value of PowExponent<T> are skipped, so narrow exponent
  // types only see the ones that fit.
  std::vector<E> exps;
  const uint64_t listed[] = {0,  1,  2,  3,   5,   7,   8,   15,   16,    17,         31,        32,
                             33, 63, 64, 65, 127, 128, 255, 256, 1000, 65535, 4294967295, 2147483648};
  for (uint64_t e : listed)
    if (e <= std::numeric_limits<E>::max()) exps.push_back(static_cast<E>(e));
  std::mt19937 rng(17);
  // Adds eight random exponents from a fixed seed, truncated to E.
  for (int i = 0; i < 8; ++i) exps.push_back(static_cast<E>(rng()));
  for (T a : sample_values<T>())
    for (E e : exps) ASSERT_EQ(run<PowKernel>(a, e), reference_pow<T>(a, e)) << +a << " ** " << +e;
}

TEST(PowKernel, IntegerListedCases) {
  EXPECT_EQ(run<PowKernel>(uint8_t{3}, uint8_t{5}), 243);
  EXPECT_EQ(run<PowKernel>(uint8_t{2}, uint8_t{8}), 0);
  EXPECT_EQ(run<PowKernel>(uint8_t{0}, uint8_t{0}), 1);
  EXPECT_EQ(run<PowKernel>(uint8_t{0}, uint8_t{5}), 0);
  // 255 is -1 modulo 256, and an odd power of -1 is -1, which is 255 as unsigned.
  EXPECT_EQ(run<PowKernel>(uint8_t{255}, uint8_t{255}), 255);
  // 3^5 = 243, which is read as int8_t 243 - 256 = -13.
  EXPECT_EQ(run<PowKernel>(int8_t{3}, uint8_t{5}), -13);
  EXPECT_EQ(run<PowKernel>(int8_t{-2}, uint8_t{7}), -128);
  EXPECT_EQ(run<PowKernel>(int8_t{-2}, uint8_t{8}), 0);
  EXPECT_EQ(run<PowKernel>(int8_t{-1}, uint8_t{255}), -1);
  EXPECT_EQ(run<PowKernel>(int8_t{-128}, uint8_t{0}), 1);
  EXPECT_EQ(run<PowKernel>(int8_t{2}, uint8_t{7}), -128);
  EXPECT_EQ(run<PowKernel>(uint16_t{3}, uint16_t{65535}), reference_pow<uint16_t>(3, 65535));
  EXPECT_EQ(run<PowKernel>(int32_t{2}, uint32_t{31}), INT32_MIN);
  EXPECT_EQ(run<PowKernel>(int32_t{2}, uint32_t{32}), 0);
  EXPECT_EQ(run<PowKernel>(int64_t{2}, uint32_t{63}), INT64_MIN);
  EXPECT_EQ(run<PowKernel>(int64_t{10}, uint32_t{19}), static_cast<int64_t>(10000000000000000000ull));
  EXPECT_LT(run<PowKernel>(int64_t{10}, uint32_t{19}), 0);
  EXPECT_EQ(run<PowKernel>(uint64_t{10}, uint32_t{19}), 10000000000000000000ull);
  // 10^20 is wider than 64 bits. The expectation is its residue modulo 2^64, computed in 128 bits.
  EXPECT_EQ(run<PowKernel>(uint64_t{10}, uint32_t{20}), static_cast<uint64_t>(u128{10000000000000000000ull} * 10));
  EXPECT_EQ(run<PowKernel>(uint64_t{3}, UINT32_MAX), reference_pow<uint64_t>(3, UINT32_MAX));
}

// ---- Binary16 ------------------------------------------------------------------

// The binary16 value nearest to v, ties to even, from the definition: the
// quantum is 2^(e-10) for a value in [2^e, 2^(e+1)), 2^-24 below 2^-14, and
// from 65520 on the value is an infinity.
double round_to_binary16(double v) {
  // For a = 3, frexp gives e = 2, so the quantum is 2^(1 - 10) = 2^-9. Below 2^-14, e - 1 falls
  // under -14, and the quantum stays at 2^-24. nearbyint under the default rounding mode breaks
  // ties to even. 65520 is 65504 plus half the 32-unit quantum, the tie that goes to infinity.
  if (std::isnan(v)) return v;
  const double a = std::fabs(v);
  if (a >= 65520.0) return std::copysign(INFINITY, v);
  int e = 0;
  std::frexp(a, &e);  // a in [2^(e-1), 2^e)
  const double quantum = std::ldexp(1.0, std::max(e - 1, -14) - 10);
  return std::copysign(std::nearbyint(a / quantum) * quantum, v);
}

// Plain == would call 0.0 and -0.0 equal and every NaN unequal. This check reverses both.
bool same_value(double got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  return got == want && std::signbit(got) == std::signbit(want);
}

// Prints the raw bits as well as the value, because the bits separate NaN payloads and zero signs
// that print alike.
testing::AssertionResult f16_is(f16 got, double want) {
  if (same_value(got.to_f64(), want)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got bits 0x" << std::hex << got.bits << " (" << got.to_f64()
                                     << "), want " << want;
}

f16 h(double v) { return f16::from_f64(v); }  // exact for the literals used

TEST(F16Kernels, BinaryOpsRoundOnceToBinary16) {
  // Random bit patterns: normals, subnormals, zeros, infinities and NaNs.
  // Sums and products of binary16 values are exact in double; a double
  // quotient rounded again to binary16 is still correctly rounded.
  std::mt19937 rng(5);
  for (int i = 0; i < (1 << 17); ++i) {
    const f16 a = f16::from_bits(static_cast<uint16_t>(rng()));
    const f16 b = f16::from_bits(static_cast<uint16_t>(rng()));
    const double x = a.to_f64(), y = b.to_f64();
    ASSERT_TRUE(f16_is(run<AddKernel>(a, b), round_to_binary16(x + y))) << x << " + " << y;
    ASSERT_TRUE(f16_is(run<SubKernel>(a, b), round_to_binary16(x - y))) << x << " - " << y;
    ASSERT_TRUE(f16_is(run<MulKernel>(a, b), round_to_binary16(x * y))) << x << " * " << y;
    // A zero divisor gives an IEEE infinity or NaN in double, which round_to_binary16 passes
    // through unchanged.
    ASSERT_TRUE(f16_is(run<DivKernel>(a, b), round_to_binary16(x / y))) << x << " / " << y;
  }
}

TEST(F16Kernels, UnaryOpsOverEveryValue) {
  // bits is uint32_t so the loop can pass 0xffff and stop. The square root of a negative gives NaN
  // in double, and same_value accepts any NaN there.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const f16 x = f16::from_bits(static_cast<uint16_t>(bits));
    const double v = x.to_f64();
    ASSERT_TRUE(f16_is(run<SquareKernel>(x), round_to_binary16(v * v))) << v;
    ASSERT_TRUE(f16_is(run<SqrtKernel>(x), round_to_binary16(std::sqrt(v)))) << v;
  }
}

TEST(F16Kernels, ListedCases) {
  EXPECT_EQ(run<AddKernel>(h(65504), h(16)).bits, 0x7c00);  // the tie rounds to the even neighbour: inf
  EXPECT_TRUE(f16_is(run<AddKernel>(h(65504), h(15)), 65504));
  // The quantum from 2048 up is 2. 2049 ties between 2048 and 2050 and goes to 2048, whose last
  // significand bit is even.
  EXPECT_TRUE(f16_is(run<AddKernel>(h(2048), h(1)), 2048));
  // 2051 ties between 2050 and 2052 and goes to the even 2052.
  EXPECT_TRUE(f16_is(run<AddKernel>(h(2048), h(3)), 2052));
  EXPECT_EQ(run<MulKernel>(h(256), h(256)).bits, 0x7c00);
  EXPECT_EQ(run<MulKernel>(h(0x1p-14), h(0x1p-10)).bits, 0x0001);  // subnormal, not flushed
  // 2^-25 is exactly half the smallest subnormal, and the tie goes to the even zero.
  EXPECT_EQ(run<MulKernel>(h(0x1p-24), h(0.5)).bits, 0x0000);
  EXPECT_EQ(run<MulKernel>(h(0x1p-24), h(0.75)).bits, 0x0001);
  EXPECT_EQ(run<DivKernel>(h(1), h(3)).bits, 0x3555);
  EXPECT_EQ(run<DivKernel>(h(65504), h(0.5)).bits, 0x7c00);
  // 2^-16 = 2^8 × 2^-24, so the subnormal has bit pattern 0x100.
  EXPECT_EQ(run<DivKernel>(h(0x1p-14), h(4)).bits, 0x0100);  // 2^-16, a subnormal quotient
  // 255² = 65025. The quantum there is 32, and 65025 / 32 rounds to 2032, which gives 65024.
  EXPECT_TRUE(f16_is(run<SquareKernel>(h(255)), 65024));
  EXPECT_EQ(run<SquareKernel>(h(256)).bits, 0x7c00);
  EXPECT_EQ(run<SquareKernel>(h(-0.0)).bits, 0x0000);
  // The square of 0.0001 is about 1e-8, below half of 2^-24, so it rounds to +0.
  EXPECT_EQ(run<SquareKernel>(h(0.0001)).bits, 0x0000);
  EXPECT_EQ(run<SqrtKernel>(h(2)).bits, 0x3da8);
  EXPECT_EQ(run<SqrtKernel>(h(-0.0)).bits, 0x8000);
}

// ---- f32 and f64 -------------------------------------------------------------------

template <typename T>
struct RealKernels : testing::Test {};
using RealTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(RealKernels, RealTypes);

TYPED_TEST(RealKernels, IeeeSpecialValues) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    char op;
    T a, b, want;
  };
  // The letter s is square and r is square root, and for these b is unused. T(1) / T(3) is
  // computed in T, so the kernel's quotient must be the correctly rounded one.
  const Case cases[] = {
      {'-', inf, inf, nan},   {'*', 0, inf, nan},    {'+', -0.0, -0.0, -0.0}, {'+', 0.0, -0.0, 0.0},
      {'-', 1, 1, 0.0},       {'-', -0.0, 0.0, -0.0}, {'*', -0.0, 5, -0.0},   {'+', nan, 1, nan},
      {'/', 1, 0, inf},       {'/', -1, 0, -inf},    {'/', 1, -0.0, -inf},    {'/', 0, 0, nan},
      {'/', inf, inf, nan},   {'/', 1, inf, 0.0},    {'/', -1, inf, -0.0},    {'/', 1, 3, T(1) / T(3)},
      {'s', 5, 0, 25},        {'s', -0.0, 0, 0.0},   {'s', -inf, 0, inf},     {'r', -0.0, 0, -0.0},
      {'r', -1, 0, nan},      {'r', inf, 0, inf},    {'r', 4, 0, 2},          {'r', 0x1p-20, 0, 0x1p-10},
  };
  for (const Case& c : cases) {
    T got{};
    switch (c.op) {
      case '+': got = run<AddKernel>(c.a, c.b); break;
      case '-': got = run<SubKernel>(c.a, c.b); break;
      case '*': got = run<MulKernel>(c.a, c.b); break;
      case '/': got = run<DivKernel>(c.a, c.b); break;
      case 's': got = run<SquareKernel>(c.a); break;
      case 'r': got = run<SqrtKernel>(c.a); break;
    }
    EXPECT_TRUE(same_value(got, c.want)) << c.a << ' ' << c.op << ' ' << c.b << " gave " << got;
  }
  if constexpr (std::is_same_v<T, float>) {
    // 3.4028235e38f is the largest finite float, so doubling it gives infinity.
    EXPECT_EQ(run<MulKernel>(3.4028235e38f, 2.0f), inf);
  }
}

// ---- Complex ----------------------------------------------------------------

template <typename C>
testing::AssertionResult complex_is(C got, double re, double im) {
  if (same_value(got.re, re) && same_value(got.im, im)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got (" << got.re << ", " << got.im << "), want (" << re << ", " << im << ")";
}

template <typename T>
struct ComplexKernels : testing::Test {};
using ComplexTypes = testing::Types<Complex<float>, Complex<double>>;
TYPED_TEST_SUITE(ComplexKernels, ComplexTypes);

// Each expectation follows the textbook product and quotient formulas as evaluated, so an infinity
// times zero inside them leaves a NaN part.
TYPED_TEST(ComplexKernels, FormulasWithoutRepair) {
  using C = TypeParam;
  using R = decltype(C{}.re);
  const R inf = std::numeric_limits<R>::infinity();
  const R nan = std::numeric_limits<R>::quiet_NaN();
  EXPECT_TRUE(complex_is(run<AddKernel>(C{1, 2}, C{3, -5}), 4, -3));
  EXPECT_TRUE(complex_is(run<SubKernel>(C{1, 2}, C{3, -5}), -2, 7));
  // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i.
  EXPECT_TRUE(complex_is(run<MulKernel>(C{1, 2}, C{3, 4}), -5, 10));
  EXPECT_TRUE(complex_is(run<MulKernel>(C{inf, 0}, C{1, 0}), inf, nan));  // 0*1 + inf*0
  EXPECT_TRUE(complex_is(run<MulKernel>(C{1, 0}, C{nan, 0}), nan, nan));
  EXPECT_TRUE(complex_is(run<DivKernel>(C{1, 0}, C{0, 0}), nan, nan));
  EXPECT_TRUE(complex_is(run<DivKernel>(C{inf, 0}, C{1, 0}), inf, nan));  // 0*1 - inf*0
  // (4 + 2i)(1 - i) / 2 = (6 - 2i) / 2 = 3 - i.
  EXPECT_TRUE(complex_is(run<DivKernel>(C{4, 2}, C{1, 1}), 3, -1));
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{3, 4}), -7, 24));
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{0, 1}), -1, 0));
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{1, 1}), 0, 2));
  // inf² - inf² is NaN, while 2 × inf × inf is inf.
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{inf, inf}), nan, inf));

  // Overflowing partial products and an overflowing or vanishing denominator.
  const R big = std::is_same_v<R, float> ? R(1e30) : R(1e200);
  const R huge_divisor = std::is_same_v<R, float> ? R(1e20) : R(1e200);
  const R tiny = std::is_same_v<R, float> ? R(1e-30) : R(1e-200);
  // big squared overflows both formats. The real part is inf - inf = NaN, and the imaginary part
  // is inf + inf = inf.
  EXPECT_TRUE(complex_is(run<MulKernel>(C{big, big}, C{big, big}), nan, inf));
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{big, big}), nan, inf));
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{big, 0}), inf, 0));
  // The squared magnitude of the divisor overflows to infinity, so both finite numerators divide
  // to zero.
  EXPECT_TRUE(complex_is(run<DivKernel>(C{1, 1}, C{huge_divisor, huge_divisor}), 0, 0));
  EXPECT_TRUE(complex_is(run<DivKernel>(C{big, big}, C{big, big}), nan, nan));
  // tiny squared underflows to zero, so the real part is tiny / 0 = inf and the imaginary part is
  // 0 / 0 = NaN.
  EXPECT_TRUE(complex_is(run<DivKernel>(C{1, 0}, C{tiny, 0}), inf, nan));
}

TEST(ComplexKernels, DivideQuotientsNearestTheTrueValue) {
  const Complex<double> q = run<DivKernel>(Complex<double>{1, 2}, Complex<double>{3, 4});
  // (1 + 2i)(3 - 4i) / 25 = (11 + 2i) / 25 = 0.44 + 0.08i. The results must equal the doubles
  // nearest those literals.
  EXPECT_EQ(q.re, 0.44);
  EXPECT_EQ(q.im, 0.08);
}

// With x = 1 + 2^-k, x*x = 1 + 2^(1-k) + 2^-2k rounds to 1 + 2^(1-k), which
// cancels exactly against -(1 + 2^(1-k)); a fused multiply-add would keep
// the 2^-2k (k = 27 for f64, 12 for f32).
TYPED_TEST(ComplexKernels, ProductsRoundedBeforeTheyCancel) {
  using C = TypeParam;
  using R = decltype(C{}.re);
  const int k = std::is_same_v<R, float> ? 12 : 27;
  const R x = R(1) + std::ldexp(R(1), -k);
  const R y = R(1) + std::ldexp(R(1), 1 - k);
  // p*r - q*s with p = r = x, q = 1, s = y.
  EXPECT_TRUE(same_value(run<MulKernel>(C{x, 1}, C{x, y}).re, 0.0));
  // a*a - b*b with a = b = x.
  EXPECT_TRUE(complex_is(run<SquareKernel>(C{x, x}), 0, 2 * double(x * x)));
  // Real numerator p*r + q*s of a division, p = r = x, q = -1, s = y.
  const C q = run<DivKernel>(C{x, -1}, C{x, y});
  EXPECT_TRUE(same_value(q.re, 0.0)) << q.re;
  // The imaginary part is near (-1 - 1) / 2, so only closeness to -1 is checked.
  EXPECT_NEAR(q.im, -1.0, 1e-3);
}

// A vectorised run over contiguous arrays gives the bits of the element
// function called on its own.
template <typename K, typename A, typename B>
void expect_run_matches_single(const std::vector<A>& a, const std::vector<B>& b) {
  // out is filled by a plain loop over the arrays, and each element is then recomputed alone
  // through run. memcmp compares bits, so NaN payloads and zero signs must agree as well.
  std::vector<A> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = K::call(a[i], b[i]);
  for (size_t i = 0; i < a.size(); ++i) {
    const A one = run<K>(a[i], b[i]);
    ASSERT_EQ(std::memcmp(&one, &out[i], sizeof(A)), 0) << "element " << i;
  }
}

TEST(ArithKernels, ContiguousRunsGiveTheBitsOfSingleElements) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-4, 4);
  // Residues 3, 5, 7, 11 and 13 of i modulo 17 give zero, negative zero, infinity, NaN and 1e300.
  // Other values are drawn from [-4, 4). The shifted indices below pair specials with ordinary
  // values and with each other.
  auto real = [&](size_t i) {  // a sprinkling of specials among ordinary values
    switch (i % 17) {
      case 3: return 0.0;
      case 5: return -0.0;
      case 7: return double(INFINITY);
      case 11: return double(NAN);
      case 13: return 1e300;
      default: return dist(rng);
    }
  };
  // 1003 is odd, so any vector width above one leaves a tail of single elements.
  const size_t n = 1003;
  std::vector<double> da(n), db(n);
  std::vector<float> fa(n), fb(n);
  std::vector<Complex<double>> za(n), zb(n);
  std::vector<Complex<float>> ca(n), cb(n);
  for (size_t i = 0; i < n; ++i) {
    da[i] = real(i), db[i] = real(i + 2);
    fa[i] = float(da[i]), fb[i] = float(db[i]);
    za[i] = {real(i + 1), real(i + 4)}, zb[i] = {real(i + 6), real(i + 9)};
    ca[i] = {float(za[i].re), float(za[i].im)}, cb[i] = {float(zb[i].re), float(zb[i].im)};
  }
  expect_run_matches_single<MulKernel>(za, zb);
  expect_run_matches_single<DivKernel>(za, zb);
  expect_run_matches_single<MulKernel>(ca, cb);
  expect_run_matches_single<DivKernel>(ca, cb);
  expect_run_matches_single<DivKernel>(da, db);
  expect_run_matches_single<AddKernel>(fa, fb);
  std::vector<int32_t> ib(n);
  // Exponents run from -4 to 4, negative ones and zero included.
  for (size_t i = 0; i < n; ++i) ib[i] = static_cast<int32_t>(rng() % 9) - 4;
  expect_run_matches_single<PowKernel>(da, ib);
  expect_run_matches_single<PowKernel>(fa, ib);
}

// ---- Float powers ------------------------------------------------------------

template <typename T>
struct FloatPow : testing::Test {};
TYPED_TEST_SUITE(FloatPow, RealTypes);

TYPED_TEST(FloatPow, IntegerExponentBySquaring) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // x to the power 0 gives 1 even for zeros, infinities and NaN.
  for (T x : {T(0), T(-0.0), T(1.5), inf, -inf, nan}) EXPECT_EQ(run<PowKernel>(x, int32_t{0}), T(1)) << x;
  EXPECT_EQ(run<PowKernel>(T(2), int32_t{-1}), T(0.5));
  EXPECT_EQ(run<PowKernel>(T(3), int32_t{-1}), T(1) / T(3));  // the rounded reciprocal
  EXPECT_TRUE(same_value(run<PowKernel>(T(0), int32_t{-1}), inf));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-0.0), int32_t{-1}), -inf));
  // (-0)^-2 is 1 / (+0), which is +inf.
  EXPECT_TRUE(same_value(run<PowKernel>(T(-0.0), int32_t{-2}), inf));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-0.0), int32_t{3}), -0.0));
  // Exponent 1 hands back the base's bits, a NaN payload included.
  const T payload_nan = std::bit_cast<T>(std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(nan) | 5u);
  const T same = run<PowKernel>(payload_nan, int32_t{1});
  EXPECT_EQ(std::memcmp(&payload_nan, &same, sizeof(T)), 0);

  // The most negative exponent: its magnitude 2^31 is even and needs 31
  // squarings.
  EXPECT_TRUE(same_value(run<PowKernel>(T(2), INT32_MIN), 0.0));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-1), INT32_MIN), 1.0));
  EXPECT_TRUE(same_value(run<PowKernel>(T(1), INT32_MIN), 1.0));
  EXPECT_TRUE(same_value(run<PowKernel>(T(0.5), INT32_MIN), inf));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-0.5), INT32_MAX), -0.0));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-2), INT32_MAX), -inf));

  // Powers that stay exact in the format.
  const int top = std::is_same_v<T, float> ? 15 : 33;  // 3^15 < 2^24, 3^33 < 2^53
  double exact = 1;
  for (int k = 0; k <= top; ++k, exact *= 3) {
    EXPECT_EQ(run<PowKernel>(T(3), int32_t{k}), T(exact)) << k;
    EXPECT_EQ(run<PowKernel>(T(-3), int32_t{k}), T(k % 2 ? -exact : exact)) << k;
    // 0.5^-k is 2^k, exact for every k in range.
    EXPECT_EQ(run<PowKernel>(T(0.5), int32_t{-k}), T(std::ldexp(1.0, k))) << k;
  }
}

TEST(FloatPow, RoundsEveryProduct) {
  // 1.2 * (1.2 * 1.2), rounded twice: one unit above the rounded cube.
  EXPECT_EQ(run<PowKernel>(1.2, int32_t{3}), 1.728);
  EXPECT_NE(run<PowKernel>(1.2, int32_t{3}), 1.7279999999999998);
  // 10^39 overflows binary32 before the reciprocal is taken.
  EXPECT_TRUE(std::isfinite(run<PowKernel>(10.0f, int32_t{38})));
  EXPECT_TRUE(same_value(run<PowKernel>(10.0f, int32_t{-39}), 0.0));
  EXPECT_EQ(run<PowKernel>(2.0f, int32_t{-2}), 0.25f);
}

// With a floating exponent, the results are those of C's pow: a zero exponent gives 1 even for
// NaN, base 1 gives 1 even for a NaN exponent, a negative base with a non-integer exponent gives
// NaN, and zero to -1 keeps the zero's sign on the infinity.
TYPED_TEST(FloatPow, FloatExponentTakesTheLibrarysSpecialValues) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  EXPECT_EQ(run<PowKernel>(nan, T(0)), T(1));
  EXPECT_EQ(run<PowKernel>(nan, T(-0.0)), T(1));
  EXPECT_EQ(run<PowKernel>(T(1), nan), T(1));
  EXPECT_TRUE(std::isnan(run<PowKernel>(T(-8), T(1) / T(3))));
  EXPECT_TRUE(same_value(run<PowKernel>(T(0), T(-1)), INFINITY));
  EXPECT_TRUE(same_value(run<PowKernel>(T(-0.0), T(-1)), -INFINITY));
  EXPECT_EQ(run<PowKernel>(T(2), T(10)), T(1024));
  EXPECT_EQ(run<PowKernel>(T(4), T(0.5)), T(2));
}

// ---- Members ---------------------------------------------------------------

template <typename K, typename... X>
constexpr bool accepts = requires(X... x) { K::call(x...); };

// The list macros below apply VEK_X to their entries, so each static assert runs once per listed
// type. The power members are checked to return the base type.
#define VEK_X(T)                                                                      \
  static_assert(accepts<AddKernel, T, T> && accepts<SubKernel, T, T> &&               \
                accepts<MulKernel, T, T> && accepts<DivKernel, T, T> && accepts<SquareKernel, T>);
VEK_ARITH_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(A, B) static_assert(std::is_same_v<decltype(PowKernel::call(A{}, B{})), A>);
VEK_POW_MEMBERS(VEK_X)
#undef VEK_X
#define VEK_X(T) static_assert(accepts<SqrtKernel, T>);
VEK_SQRT_ELEMENT_TYPES(VEK_X)
#undef VEK_X

static_assert(!accepts<AddKernel, bool, bool> && !accepts<DivKernel, bool, bool> && !accepts<SquareKernel, bool>);
// PowKernel refuses binary16 and complex bases, exponents of the wrong width or signedness for the
// base, a double exponent for a float base, and bool, so a mismatched type fails to compile
// instead of converting.
static_assert(!accepts<PowKernel, f16, int32_t> && !accepts<PowKernel, Complex<double>, Complex<double>> &&
              !accepts<PowKernel, uint8_t, uint16_t> && !accepts<PowKernel, int64_t, uint64_t> &&
              !accepts<PowKernel, int8_t, int8_t> && !accepts<PowKernel, float, double> &&
              !accepts<PowKernel, bool, uint8_t>);
// Square root is not offered for integer or complex element types.
static_assert(!accepts<SqrtKernel, int32_t> && !accepts<SqrtKernel, Complex<float>>);

}  // namespace test_arith_kernels
