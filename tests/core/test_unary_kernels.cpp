// Element kernels of the unary math functions, against expectations
// computed another way: every binary16 pattern against the binary32 rule
// on the widened value (through the portable reference conversions, not
// the F16C path the kernels use), round against the C library's
// round/roundf, integers against exact 128-bit arithmetic, and literal
// values for the IEEE, complex and NaN cases.
#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "vek/ops/unary_kernels.hpp"
#include "test_support.hpp"

namespace test_unary_kernels {

using namespace vek;
using vek::test::opaque;

// Passing x through opaque keeps the compiler from folding the kernel call on a literal, so each
// test measures the compiled kernel.
template <typename K, typename X>
auto run(X x) {
  return K::call(opaque(x));
}

// These bit views let tests compare results exactly, so -0.0 differs from 0.0 and NaN payloads
// count.
uint16_t h_bits(f16 h) { return h.bits; }
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
float f32_of(uint32_t b) { return std::bit_cast<float>(b); }
double f64_of(uint64_t b) { return std::bit_cast<double>(b); }

// The portable conversions, independent of the fast path under test.
float widen(uint16_t h) { return std::bit_cast<float>(f16_detail::widen_ref(h)); }
// Expected values use the reference conversions both ways, so a fault in the fast conversions
// cannot appear on both sides and cancel out.
uint16_t narrow(float x) { return f16_detail::narrow_ref(std::bit_cast<uint32_t>(x)); }

// ---- Every binary16 pattern ----------------------------------------------------

TEST(UnaryKernelsF16, EveryPatternFollowsTheBinary32Rule) {
  // kernel returns the result bits of the kernel under test; want computes the expected bits from
  // the input pattern alone.
  struct Check {
    const char* name;
    uint16_t (*kernel)(f16);
    uint16_t (*want)(uint16_t);  // from the pattern
  };
  // neg is expected as a flip of bit 15 alone, so NaNs keep their payload; sign expects one fixed
  // NaN for every NaN input, whatever its sign or payload.
  const Check checks[] = {
      {"neg", [](f16 x) { return h_bits(run<NegKernel>(x)); },
       [](uint16_t h) { return static_cast<uint16_t>(h ^ 0x8000); }},
      {"abs", [](f16 x) { return h_bits(run<AbsKernel>(x)); }, [](uint16_t h) { return narrow(std::fabs(widen(h))); }},
      {"sign", [](f16 x) { return h_bits(run<SignKernel>(x)); },
       [](uint16_t h) { return std::isnan(widen(h)) ? uint16_t{0x7e00} : narrow(std::copysign(1.0f, widen(h))); }},
      {"floor", [](f16 x) { return h_bits(run<FloorKernel>(x)); }, [](uint16_t h) { return narrow(::floorf(widen(h))); }},
      {"ceil", [](f16 x) { return h_bits(run<CeilKernel>(x)); }, [](uint16_t h) { return narrow(::ceilf(widen(h))); }},
      {"round", [](f16 x) { return h_bits(run<RoundKernel>(x)); }, [](uint16_t h) { return narrow(::roundf(widen(h))); }},
      {"sqrt", [](f16 x) { return h_bits(run<SqrtKernel>(x)); }, [](uint16_t h) { return narrow(::sqrtf(widen(h))); }},
      // The square of a binary16 value is exact in binary32.
      {"square", [](f16 x) { return h_bits(run<SquareKernel>(x)); },
       [](uint16_t h) { return narrow(widen(h) * widen(h)); }},
      {"exp", [](f16 x) { return h_bits(run<ExpKernel>(x)); }, [](uint16_t h) { return narrow(::expf(widen(h))); }},
      {"ln", [](f16 x) { return h_bits(run<LnKernel>(x)); }, [](uint16_t h) { return narrow(::logf(widen(h))); }},
      {"sin", [](f16 x) { return h_bits(run<SinKernel>(x)); }, [](uint16_t h) { return narrow(::sinf(widen(h))); }},
      {"cos", [](f16 x) { return h_bits(run<CosKernel>(x)); }, [](uint16_t h) { return narrow(::cosf(widen(h))); }},
      {"tan", [](f16 x) { return h_bits(run<TanKernel>(x)); }, [](uint16_t h) { return narrow(::tanf(widen(h))); }},
      {"asin", [](f16 x) { return h_bits(run<AsinKernel>(x)); }, [](uint16_t h) { return narrow(::asinf(widen(h))); }},
      {"acos", [](f16 x) { return h_bits(run<AcosKernel>(x)); }, [](uint16_t h) { return narrow(::acosf(widen(h))); }},
      {"atan", [](f16 x) { return h_bits(run<AtanKernel>(x)); }, [](uint16_t h) { return narrow(::atanf(widen(h))); }},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    // The counter is 32 bits so that h <= 0xffff can become false; a 16-bit counter would wrap to
    // 0 and loop forever. ASSERT_EQ ends the whole test at the first mismatch, and SCOPED_TRACE
    // names the kernel.
    for (uint32_t h = 0; h <= 0xffff; ++h) {
      const auto p = static_cast<uint16_t>(h);
      ASSERT_EQ(c.kernel(f16::from_bits(p)), c.want(p)) << std::hex << "pattern 0x" << h;
    }
  }
}

// ---- Float edge tables ---------------------------------------------------------

// One row: a kernel applied to an input given as bits of f16, f32 or f64,
// with the expected bits.
struct BitsCase {
  const char* what;
  // in and want are bit patterns wide enough for f64; the f16 and f32 helpers cast them down.
  uint64_t in;
  uint64_t want;
};

template <typename K>
void expect_f16(std::initializer_list<BitsCase> cases) {
  for (const BitsCase& c : cases)
    EXPECT_EQ(h_bits(run<K>(f16::from_bits(static_cast<uint16_t>(c.in)))), c.want) << c.what;
}
template <typename K>
void expect_f32(std::initializer_list<BitsCase> cases) {
  for (const BitsCase& c : cases)
    EXPECT_EQ(bits(run<K>(f32_of(static_cast<uint32_t>(c.in)))), c.want) << std::hex << c.what;
}
template <typename K>
void expect_f64(std::initializer_list<BitsCase> cases) {
  for (const BitsCase& c : cases) EXPECT_EQ(bits(run<K>(f64_of(c.in))), c.want) << std::hex << c.what;
}

// The same values in both binary widths: (kernel input, wanted output).
template <typename K>
void expect_both(std::initializer_list<std::pair<double, double>> cases) {
  for (const auto& [in, want] : cases) {
    // Inputs and wants are both cast to float for the f32 check and compared as bits, so a case
    // such as {-0.4, -0.0} checks the sign of a zero result.
    EXPECT_EQ(bits(run<K>(static_cast<float>(in))), bits(static_cast<float>(want))) << "f32 " << in;
    EXPECT_EQ(bits(run<K>(in)), bits(want)) << "f64 " << in;
  }
}

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(UnaryKernelsFloat, SignIsOneWithTheSignOfXAndCanonicalNan) {
  // Zeros follow their sign bit, so -0.0 gives -1. The NaN rows in all three widths expect one
  // canonical quiet NaN whatever the input's sign, payload or signalling bit.
  expect_both<SignKernel>({{0.0, 1.0}, {-0.0, -1.0}, {INF, 1.0}, {-INF, -1.0}, {-3.5, -1.0}, {1e-300, 1.0}});
  expect_f32<SignKernel>({{"min subnormal", 0x00000001, 0x3f800000},
                          {"negative NaN with payload", 0xffc00001, 0x7fc00000},
                          {"signalling NaN", 0x7f800001, 0x7fc00000}});
  expect_f64<SignKernel>({{"min subnormal", 0x1, 0x3ff0000000000000},
                          {"negative NaN", 0xfff8000000000123, 0x7ff8000000000000},
                          {"signalling NaN", 0x7ff0000000000001, 0x7ff8000000000000}});
  expect_f16<SignKernel>({{"+0", 0x0000, 0x3c00}, {"-0", 0x8000, 0xbc00}, {"min subnormal", 0x0001, 0x3c00},
                          {"-inf", 0xfc00, 0xbc00}, {"negative NaN", 0xfe01, 0x7e00}});
}

TEST(UnaryKernelsFloat, RoundingToIntegralValues) {
  // Ties go away from zero: 0.5 gives 1, 2.5 gives 3 and -2.5 gives -3, and -0.4 keeps its sign as
  // -0.0.
  expect_both<RoundKernel>({{0.5, 1.0}, {-0.5, -1.0}, {1.5, 2.0}, {2.5, 3.0}, {-2.5, -3.0}, {-0.4, -0.0},
                            {0.0, 0.0}, {-0.0, -0.0}, {INF, INF}, {-INF, -INF}, {8388609.0, 8388609.0}});
  // Just below one half plus 0.5 rounds to 1.0 in binary32, so adding 0.5 and taking the floor
  // would give 1 here instead of 0. Likewise 2^23 + 1 plus 0.5 is a tie that rounds to the even
  // 2^23 + 2.
  expect_f32<RoundKernel>({{"just below one half", 0x3effffff, 0x00000000},
                           {"-(just below one half)", 0xbeffffff, 0x80000000},
                           {"2^23 + 1", 0x4b000001, 0x4b000001}});
  expect_f64<RoundKernel>({{"just below one half", 0x3fdfffffffffffff, 0},
                           {"2^52 + 1", 0x4330000000000001, 0x4330000000000001}});
  // 1023.5 is a tie in binary16 and rounds away from zero to 1024.
  expect_f16<RoundKernel>({{"1023.5", 0x63ff, 0x6400}, {"-0.4", 0xb666, 0x8000}});
  expect_both<FloorKernel>({{-0.5, -1.0}, {-0.0, -0.0}, {2.9, 2.0}, {0.2, 0.0}, {-INF, -INF}});
  expect_both<CeilKernel>({{-0.5, -0.0}, {0.2, 1.0}, {-0.0, -0.0}, {2.0, 2.0}, {INF, INF}});
  // Only isnan is checked here, not the bits of the NaN result.
  for (const double nan : {std::nan(""), -std::nan("")}) {
    EXPECT_TRUE(std::isnan(run<RoundKernel>(nan)));
    EXPECT_TRUE(std::isnan(run<RoundKernel>(static_cast<float>(nan))));
    EXPECT_TRUE(std::isnan(run<FloorKernel>(nan)));
    EXPECT_TRUE(std::isnan(run<CeilKernel>(static_cast<float>(nan))));
  }
}

// round is the C library's round: ties away from zero, exactly.
TEST(UnaryKernelsFloat, RoundEqualsTheLibraryRoundEverywhere) {
  // With a fixed seed, raw 32- and 64-bit patterns cover NaNs, infinities and subnormals as well
  // as ordinary values.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 2000000; ++i) {
    const uint64_t r = rng();
    const float f = f32_of(static_cast<uint32_t>(r));
    ASSERT_EQ(bits(run<RoundKernel>(f)), bits(::roundf(f))) << std::hex << bits(f);
    const double d = f64_of(r);
    ASSERT_EQ(bits(run<RoundKernel>(d)), bits(::round(d))) << std::hex << bits(d);
    // Near a half: small integers plus or minus a few units in the last place.
    const float k = static_cast<float>(static_cast<int32_t>(r >> 40) % 4096) + 0.5f;
    // k runs from 0.5 to 4095.5; adding r % 5 and then subtracting 2 moves it by -2 to +2 units in
    // the last place around the half.
    const float near = f32_of(bits(k) + static_cast<uint32_t>(r % 5) - 2u);
    ASSERT_EQ(bits(run<RoundKernel>(near)), bits(::roundf(near))) << near;
    ASSERT_EQ(bits(run<RoundKernel>(-near)), bits(::roundf(-near))) << -near;
    // The same next to halves k + 0.5 of every magnitude up to 2^52.
    const int e = static_cast<int>((r >> 58) % 53);
    const double kd = std::floor(std::ldexp(static_cast<double>(r >> 11), e - 53)) + 0.5;
    const double near_d = f64_of(bits(kd) + (r % 5) - 2u);
    ASSERT_EQ(bits(run<RoundKernel>(near_d)), bits(::round(near_d))) << near_d;
    ASSERT_EQ(bits(run<RoundKernel>(-near_d)), bits(::round(-near_d))) << -near_d;
  }
}

TEST(UnaryKernelsFloat, NegAndAbsAreSignBitOperations) {
  // Neg flips only the sign bit in every width, so signalling NaNs stay signalling and keep their
  // payload.
  expect_f32<NegKernel>({{"+0", 0x00000000, 0x80000000}, {"NaN", 0x7fc00000, 0xffc00000},
                         {"signalling NaN", 0x7f800001, 0xff800001}});
  expect_f64<NegKernel>({{"+0", 0, 0x8000000000000000}, {"NaN payload", 0x7ff0000000000001, 0xfff0000000000001}});
  expect_f16<NegKernel>({{"NaN", 0x7e00, 0xfe00}, {"signalling NaN", 0x7c01, 0xfc01}, {"-1", 0xbc00, 0x3c00}});
  // In f32 and f64, Abs clears the sign bit alone and keeps any NaN payload.
  expect_f32<AbsKernel>({{"-0", 0x80000000, 0x00000000}, {"-inf", 0xff800000, 0x7f800000},
                         {"negative NaN keeps its payload", 0xff800001, 0x7f800001}});
  expect_f64<AbsKernel>({{"-0", 0x8000000000000000, 0}, {"negative NaN", 0xfff0000000000001, 0x7ff0000000000001}});
  // f16 goes through binary32 and back: a NaN comes back quiet.
  expect_f16<AbsKernel>({{"-0", 0x8000, 0x0000}, {"signalling NaN", 0xfc01, 0x7e01}, {"-65504", 0xfbff, 0x7bff}});
}

TEST(UnaryKernelsFloat, SquareSqrtAndTheLibraryFunctions) {
  // 255 squared is 65024, within binary16, while 256 squared is 65536 and overflows to infinity.
  // Squaring the value nearest 0.0001 underflows to +0.
  expect_f16<SquareKernel>({{"255", 0x5bf8, 0x7bf0},   // 65024
                            {"256", 0x5c00, 0x7c00},   // 65536 overflows
                            {"-0", 0x8000, 0x0000},
                            {"nearest 0.0001", 0x068e, 0x0000}});
  // The square root of -0.0 keeps its sign.
  expect_both<SqrtKernel>({{-0.0, -0.0}, {INF, INF}, {4.0, 2.0}});
  EXPECT_TRUE(std::isnan(run<SqrtKernel>(-1.0)));
  EXPECT_TRUE(std::isnan(run<SqrtKernel>(-1.0f)));
  expect_f16<SqrtKernel>({{"2", 0x4000, 0x3da8}});
  // e^11 fits binary16, while e^12 lies past its largest finite value and gives infinity.
  expect_f16<ExpKernel>({{"11", 0x4980, 0x7b4f},  // 59872
                         {"12", 0x4a00, 0x7c00}});
  // Both zeros give -infinity.
  expect_both<LnKernel>({{0.0, -INF}, {-0.0, -INF}, {1.0, 0.0}, {INF, INF}});
  EXPECT_TRUE(std::isnan(run<LnKernel>(-1.0)));
  EXPECT_TRUE(std::isnan(run<LnKernel>(-1.0f)));
  EXPECT_TRUE(std::isnan(run<AsinKernel>(1.5)));
  EXPECT_TRUE(std::isnan(run<AcosKernel>(1.5f)));
  // Exactly the library call on x itself, in the element's width.
  std::mt19937_64 rng(5);
  // d spans -1000 to 1000. exp gets d / 100 and f / 10, while asin and acos get values divided by
  // 1000 so they stay within [-1, 1]. opaque on the library argument makes that side a runtime
  // call too, so both sides must match bit for bit.
  std::uniform_real_distribution<double> wide(-1e3, 1e3);
  for (int i = 0; i < 20000; ++i) {
    const double d = wide(rng);
    const float f = static_cast<float>(d);
    ASSERT_EQ(bits(run<ExpKernel>(d / 100)), bits(::exp(opaque(d / 100))));
    ASSERT_EQ(bits(run<ExpKernel>(f / 10)), bits(::expf(opaque(f / 10))));
    ASSERT_EQ(bits(run<LnKernel>(d)), bits(::log(opaque(d))));
    ASSERT_EQ(bits(run<LnKernel>(f)), bits(::logf(opaque(f))));
    ASSERT_EQ(bits(run<SinKernel>(d)), bits(::sin(opaque(d))));
    ASSERT_EQ(bits(run<SinKernel>(f)), bits(::sinf(opaque(f))));
    ASSERT_EQ(bits(run<CosKernel>(d)), bits(::cos(opaque(d))));
    ASSERT_EQ(bits(run<CosKernel>(f)), bits(::cosf(opaque(f))));
    ASSERT_EQ(bits(run<TanKernel>(d)), bits(::tan(opaque(d))));
    ASSERT_EQ(bits(run<TanKernel>(f)), bits(::tanf(opaque(f))));
    ASSERT_EQ(bits(run<AsinKernel>(d / 1e3)), bits(::asin(opaque(d / 1e3))));
    ASSERT_EQ(bits(run<AsinKernel>(f / 1e3f)), bits(::asinf(opaque(f / 1e3f))));
    ASSERT_EQ(bits(run<AcosKernel>(d / 1e3)), bits(::acos(opaque(d / 1e3))));
    ASSERT_EQ(bits(run<AcosKernel>(f / 1e3f)), bits(::acosf(opaque(f / 1e3f))));
    ASSERT_EQ(bits(run<AtanKernel>(d)), bits(::atan(opaque(d))));
    ASSERT_EQ(bits(run<AtanKernel>(f)), bits(::atanf(opaque(f))));
  }
}

TEST(UnaryKernelsFloat, LogScaleMultipliesInTheElementType) {
  // f16: two f16 values multiplied and rounded once to f16.
  const LogScaleKernel<f16> h{f16::from_bits(0x3dc5)};  // 1.4423828125
  // 2.884765625 is the factor doubled, which is exact.
  EXPECT_EQ(h.call(f16::from_bits(0x4000)).to_f32(), 2.884765625f);
  EXPECT_EQ(h.call(f16::from_bits(0x3c00)).to_f32(), 1.4423828125f);
  EXPECT_EQ((LogScaleKernel<float>{0.5f}.call(3.0f)), 1.5f);
  // No special case: the factor of base 1 times ln(1) is inf * 0.
  EXPECT_TRUE(std::isnan(LogScaleKernel<double>{INF}.call(opaque(0.0))));
}

// ---- Integers ----------------------------------------------------------------

using i128 = __int128;

// The exact value v reduced modulo 2^width and read as T.
template <typename T>
T reduce(i128 v) {
  // m is 2^(bits of T). C++ % truncates toward zero, so a negative v leaves a negative remainder
  // that gets m added. For int8_t, v = 144 gives r = 144, which is at least 128, so the result is
  // -112.
  const i128 m = i128{1} << (8 * sizeof(T));
  i128 r = v % m;
  if (r < 0) r += m;
  if constexpr (std::is_signed_v<T>) {
    if (r >= m / 2) r -= m;
  }
  return static_cast<T>(r);
}

// 8-bit types take all 256 values. Wider types take boundary values reduced to T, their limits and
// the neighbours of those limits, and 64 random values seeded by sizeof(T).
template <typename T>
std::vector<T> sample_values() {
  std::vector<T> v;
  if constexpr (sizeof(T) == 1) {
    for (int x = 0; x < 256; ++x) v.push_back(static_cast<T>(x));
    return v;
  }
  using L = std::numeric_limits<T>;
  // reduce wraps values past T's range, so 65536 becomes 0 for 16-bit types and 1 << 63 becomes 0
  // for every type of 32 bits or fewer.
  for (i128 x : {i128{0}, i128{1}, i128{-1}, i128{2}, i128{-2}, i128{255}, i128{256}, i128{65535}, i128{65536},
                 i128{1} << 31, i128{1} << 32, i128{1} << 63})
    v.push_back(reduce<T>(x));
  v.insert(v.end(), {L::min(), L::max(), static_cast<T>(L::min() + 1), static_cast<T>(L::max() - 1)});
  std::mt19937_64 rng(sizeof(T));
  for (int i = 0; i < 64; ++i) v.push_back(static_cast<T>(rng()));
  return v;
}

template <typename T>
struct UnaryKernelsInt : testing::Test {};
using IntTypes = testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>;
// The same test body runs for each of the eight integer types.
TYPED_TEST_SUITE(UnaryKernelsInt, IntTypes);

TYPED_TEST(UnaryKernelsInt, WrapLikeTheExactResult) {
  using T = TypeParam;
  for (T x : sample_values<T>()) {
    const i128 e = x;
    // e is the value widened without wrapping, so an unsigned value with its top bit set counts as
    // positive and has sign 1.
    ASSERT_EQ(run<SignKernel>(x), static_cast<T>(e > 0 ? 1 : e < 0 ? -1 : 0)) << +x;
    // The exact square of a u64 needs the unsigned 128-bit range; its low
    // 64 bits are all reduce needs.
    const auto ue = static_cast<unsigned __int128>(e);
    ASSERT_EQ(run<SquareKernel>(x), reduce<T>(static_cast<i128>((ue * ue) & ~uint64_t{0}))) << +x;
    if constexpr (std::is_signed_v<T>) {
      // Neg and Abs must wrap like the exact result, so the abs of the minimum is the minimum
      // itself.
      ASSERT_EQ(run<NegKernel>(x), reduce<T>(-e)) << +x;
      ASSERT_EQ(run<AbsKernel>(x), reduce<T>(e < 0 ? -e : e)) << +x;
      // Abs returns T itself, not a promoted int.
      static_assert(std::is_same_v<decltype(AbsKernel::call(x)), T>);
    }
  }
}

TEST(UnaryKernelsInt, ListedCases) {
  // int8 -128 has no positive counterpart, so abs and neg both wrap back to -128.
  EXPECT_EQ(run<AbsKernel>(int8_t{-128}), -128);
  EXPECT_EQ(run<NegKernel>(int8_t{-128}), -128);
  EXPECT_EQ(run<SquareKernel>(int8_t{-128}), 0);
  // 144 wraps to 144 - 256 = -112, and 256 wraps to 0.
  EXPECT_EQ(run<SquareKernel>(int8_t{12}), -112);
  EXPECT_EQ(run<SquareKernel>(int8_t{16}), 0);
  EXPECT_EQ(run<SignKernel>(int8_t{-128}), -1);
  // 65025 - 65536 = -511. In int32, 65535 squared is 4294836225, and 4294836225 - 2^32 = -131071.
  EXPECT_EQ(run<SquareKernel>(int16_t{255}), -511);
  EXPECT_EQ(run<SquareKernel>(int16_t{256}), 0);
  EXPECT_EQ(run<SquareKernel>(int32_t{65536}), 0);
  EXPECT_EQ(run<SquareKernel>(int32_t{65535}), -131071);
  EXPECT_EQ(run<SquareKernel>(int64_t{1} << 32), 0);
  constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(run<AbsKernel>(MIN64), MIN64);
  EXPECT_EQ(run<NegKernel>(MIN64), MIN64);
  // 65025 mod 256 = 1.
  EXPECT_EQ(run<SquareKernel>(uint8_t{255}), 1);
  EXPECT_EQ(run<SquareKernel>(uint8_t{16}), 0);
  EXPECT_EQ(run<SquareKernel>(uint16_t{65535}), 1);
  // Unsigned values are never negative, so any nonzero one has sign 1.
  EXPECT_EQ(run<SignKernel>(uint8_t{200}), 1);
  EXPECT_EQ(run<SignKernel>(uint64_t{1} << 63), 1u);
  EXPECT_EQ(run<SignKernel>(uint32_t{0}), 0u);
}

// ---- Complex -------------------------------------------------------------------

template <typename R>
void expect_complex(Complex<R> got, R re, R im, const char* what) {
  // Each part is compared by bits, so signed zeros and NaN payloads must match.
  EXPECT_EQ(bits(got.re), bits(re)) << what << " (real part " << got.re << ")";
  EXPECT_EQ(bits(got.im), bits(im)) << what << " (imaginary part " << got.im << ")";
}

template <typename R>
struct UnaryKernelsComplex : testing::Test {};
using ComponentTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(UnaryKernelsComplex, ComponentTypes);

TYPED_TEST(UnaryKernelsComplex, SquareNegAbsAndParts) {
  using R = TypeParam;
  using C = Complex<R>;
  const R inf = std::numeric_limits<R>::infinity();
  const R nan = std::numeric_limits<R>::quiet_NaN();
  // (3 + 4i)^2 = 9 - 16 + 24i. For (inf + inf i)^2 the real part is inf*inf - inf*inf, which is
  // NaN, and the imaginary part is infinite.
  expect_complex(run<SquareKernel>(C{3, 4}), R(-7), R(24), "(3, 4)^2");
  expect_complex(run<SquareKernel>(C{0, 1}), R(-1), R(0), "(0, 1)^2");
  expect_complex(run<SquareKernel>(C{1, 1}), R(0), R(2), "(1, 1)^2");
  const C sq_inf = run<SquareKernel>(C{inf, inf});
  EXPECT_TRUE(std::isnan(sq_inf.re));
  EXPECT_EQ(sq_inf.im, inf);

  // Neg flips the sign of both parts: (0, -0) becomes (-0, 0).
  expect_complex(run<NegKernel>(C{R(0), R(-0.0)}), R(-0.0), R(0), "-(0, -0)");
  using B = std::conditional_t<sizeof(R) == 4, uint32_t, uint64_t>;
  // sign is the top bit of R's width. OR-ing 5 into the quiet NaN's bits gives a NaN with a
  // payload that neg must keep.
  const B sign = B{1} << (8 * sizeof(R) - 1);
  const R payload_nan = std::bit_cast<R>(std::bit_cast<B>(nan) | 5);
  const C neg_nan = run<NegKernel>(C{payload_nan, 1});
  EXPECT_EQ(std::bit_cast<B>(neg_nan.re), std::bit_cast<B>(payload_nan) ^ sign);
  EXPECT_EQ(neg_nan.im, R(-1));

  // The abs of a complex value has its real component type.
  static_assert(std::is_same_v<decltype(AbsKernel::call(C{})), R>);
  EXPECT_EQ(run<AbsKernel>(C{3, 4}), R(5));
  // An infinite part makes the magnitude infinite even when the other part is NaN, while a NaN
  // next to a zero gives NaN. The abs of (-0, -0) is +0.
  EXPECT_EQ(run<AbsKernel>(C{inf, nan}), inf);
  EXPECT_EQ(run<AbsKernel>(C{nan, -inf}), inf);
  EXPECT_TRUE(std::isnan(run<AbsKernel>(C{nan, 0})));
  EXPECT_EQ(bits(run<AbsKernel>(C{R(-0.0), R(-0.0)})), bits(R(0)));

  // The parts are copied bit for bit.
  const C parts{payload_nan, R(-0.0)};
  // opaque on the argument keeps these calls from being folded as well.
  EXPECT_EQ(bits(RealKernel<R>::call(opaque(parts))), bits(payload_nan));
  EXPECT_EQ(bits(ImaginaryKernel<R>::call(opaque(parts))), bits(R(-0.0)));
}

TEST(UnaryKernelsComplex, WideParts) {
  // Both products overflow and inf - inf is NaN; hypot scales.
  const Complex<double> sq = run<SquareKernel>(Complex<double>{1e200, 1e200});
  EXPECT_TRUE(std::isnan(sq.re));
  EXPECT_EQ(sq.im, INF);
  // With a zero imaginary part, the real part is only the overflowing square, inf, and the
  // imaginary part is 0.
  expect_complex(run<SquareKernel>(Complex<double>{1e200, 0}), INF, 0.0, "(1e200, 0)^2");
  // The 3-4-5 triangle gives exactly 5e300 although both squares exceed the double range.
  EXPECT_EQ(run<AbsKernel>(Complex<double>{3e300, 4e300}), 5e300);
}

}  // namespace test_unary_kernels
