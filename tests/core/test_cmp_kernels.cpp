// Element kernels of the comparisons, maximum, minimum, isclose and clamp.
// The binary16 kernels never widen, so they are checked against the same
// operations on the values widened to f32 (which IEEE defines identically)
// for every pattern against a spread of others; the rest against literal
// tables of the IEEE special cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vek/ops/cmp_kernels.hpp"
#include "vek/storage/elementwise_pipeline/stage.hpp"
#include "test_support.hpp"

namespace test_cmp_kernels {

using namespace vek;
using vek::test::opaque;

float wide(uint16_t bits) { return std::bit_cast<float>(f16_detail::widen_ref(bits)); }
// A binary16 pattern is a NaN when, with the sign bit masked off, it is above 0x7C00. That means
// an all-ones exponent with a non-zero mantissa, while 0x7C00 and 0xFC00 themselves are the
// infinities.
bool nan16(uint16_t bits) { return (bits & 0x7FFF) > 0x7C00; }

// Results are compared as bit patterns so that zero signs and NaN payloads count, which == on the
// values would ignore.
uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

// Every pattern is tested against these: zeros, subnormals, normals around
// 1, the largest finite values, infinities and NaNs of both signs, and a
// stride through the whole range.
std::vector<uint16_t> f16_partners() {
  std::vector<uint16_t> v = {0x0000, 0x8000, 0x0001, 0x8001, 0x0002, 0x03FF, 0x0400, 0x3BFF, 0x3C00, 0x3C01,
                             0xBC00, 0xC000, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0x7FFF};
  // The stride 251 adds 262 patterns (0 up to 261 × 251 = 65511), giving 282 partners in all. Each
  // partner meets all 65536 patterns of x.
  for (uint32_t b = 0; b < 0x10000; b += 251) v.push_back(static_cast<uint16_t>(b));
  return v;
}

TEST(CmpKernels, F16OrderingsMatchTheValuesInF32) {
  for (uint16_t y : f16_partners()) {
    const f16 hy = f16::from_bits(y);
    const float fy = wide(y);
    // The counter is 32-bit because a 16-bit one would wrap at 0xFFFF and never reach 0x10000, so
    // the loop would not end. ASSERT stops at the first mismatch, so a broken kernel reports one
    // failing pair, not millions.
    for (uint32_t xb = 0; xb < 0x10000; ++xb) {
      const auto x = static_cast<uint16_t>(xb);
      const f16 hx = opaque(f16::from_bits(x));
      const float fx = wide(x);
      ASSERT_EQ(EqualKernel::call(hx, hy), fx == fy) << std::hex << x << " " << y;
      ASSERT_EQ(NotEqualKernel::call(hx, hy), fx != fy) << std::hex << x << " " << y;
      ASSERT_EQ(LessKernel::call(hx, hy), fx < fy) << std::hex << x << " " << y;
      ASSERT_EQ(LessEqualKernel::call(hx, hy), fx <= fy) << std::hex << x << " " << y;

      // maximum/minimum: the canonical NaN, else the other operand only
      // where it is strictly beyond the first.
      const bool any_nan = nan16(x) || nan16(y);
      // Example: x = 0x3C00 (1.0) and y = 0x4000 (2.0) give max y and min x. With x = +0 and y =
      // −0 neither is beyond the other, so both results keep x.
      const uint16_t max_want = any_nan ? 0x7E00 : (fx < fy ? y : x);
      const uint16_t min_want = any_nan ? 0x7E00 : (fy < fx ? y : x);
      ASSERT_EQ(MaximumKernel::call(hx, hy).bits, max_want) << std::hex << x << " " << y;
      ASSERT_EQ(MinimumKernel::call(hx, hy).bits, min_want) << std::hex << x << " " << y;

      // clamp with y as the one bound: a NaN on either side never compares.
      ASSERT_EQ(ClampMinKernel<f16>{hy}.call(hx).bits, fx < fy ? y : x) << std::hex << x << " " << y;
      ASSERT_EQ(ClampMaxKernel<f16>{hy}.call(hx).bits, fx > fy ? y : x) << std::hex << x << " " << y;
    }
  }
}

TEST(CmpKernels, F16EdgePatterns) {
  const auto h = [](uint16_t b) { return opaque(f16::from_bits(b)); };
  // A signalling NaN, the canonical quiet NaN and a negative quiet NaN are each unequal to
  // themselves and unordered.
  for (uint16_t nan : {0x7C01, 0x7E00, 0xFE00}) {
    EXPECT_FALSE(EqualKernel::call(h(nan), h(nan)));
    EXPECT_FALSE(LessEqualKernel::call(h(nan), h(nan)));
  }
  EXPECT_TRUE(EqualKernel::call(h(0x7C00), h(0x7C00)));
  EXPECT_TRUE(EqualKernel::call(h(0x0000), h(0x8000)));
  EXPECT_FALSE(EqualKernel::call(h(0x0001), h(0x0002)));
  // 0x7C01 is a NaN, so even +inf is not less than it.
  EXPECT_FALSE(LessKernel::call(h(0x7C00), h(0x7C01)));
  EXPECT_TRUE(LessKernel::call(h(0x8001), h(0x0000)));
  EXPECT_TRUE(LessKernel::call(h(0xFBFF), h(0x7BFF)));
  // Equal operands give the first: the sign of a zero result follows it.
  EXPECT_EQ(MaximumKernel::call(h(0x0000), h(0x8000)).bits, 0x0000);
  EXPECT_EQ(MaximumKernel::call(h(0x8000), h(0x0000)).bits, 0x8000);
  EXPECT_EQ(MinimumKernel::call(h(0x0000), h(0x8000)).bits, 0x0000);
  EXPECT_EQ(MinimumKernel::call(h(0x8000), h(0x0000)).bits, 0x8000);
  // A signalling NaN input still yields the canonical 0x7E00, not its own pattern. Below, −inf is
  // under the smallest positive subnormal, so minimum keeps 0xFC00.
  EXPECT_EQ(MaximumKernel::call(h(0x7C01), h(0x3C00)).bits, 0x7E00);
  EXPECT_EQ(MinimumKernel::call(h(0xFC00), h(0x0001)).bits, 0xFC00);
  // clamp, patterns in and out.
  const auto lo = [&](uint16_t bound, uint16_t x) { return ClampMinKernel<f16>{h(bound)}.call(h(x)).bits; };
  const auto hi = [&](uint16_t bound, uint16_t x) { return ClampMaxKernel<f16>{h(bound)}.call(h(x)).bits; };
  // A value below the bound, 0.5 or −inf, becomes the bound 1.0. +inf stays, and the NaN 0x7E01
  // stays with its payload because it never compares.
  EXPECT_EQ(lo(0x3C00, 0x3800), 0x3C00);
  EXPECT_EQ(lo(0x3C00, 0xFC00), 0x3C00);
  EXPECT_EQ(lo(0x3C00, 0x7C00), 0x7C00);
  EXPECT_EQ(lo(0x3C00, 0x7E01), 0x7E01);
  // With the bound −0, +0 compares equal, so it is kept rather than replaced by the bound's sign.
  EXPECT_EQ(hi(0x8000, 0x0000), 0x0000);
  EXPECT_EQ(hi(0x8000, 0x3C00), 0x8000);
  EXPECT_EQ(hi(0x8000, 0x8001), 0x8001);
  EXPECT_EQ(hi(0x7BFF, 0x7C00), 0x7BFF);
  // With both bounds, a NaN element passes through unchanged, negative sign included.
  EXPECT_EQ((ClampKernel<f16>{h(0x0000), h(0x3C00)}.call(h(0xFE00)).bits), 0xFE00);
}

template <typename F>
class CmpFloatKernels : public ::testing::Test {};
using Floats = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CmpFloatKernels, Floats);

TYPED_TEST(CmpFloatKernels, MaximumAndMinimumNaNAndZeros) {
  using F = TypeParam;
  using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  // pick chooses the 32-bit or the 64-bit pattern by the size of F and narrows it to Bits, so one
  // table serves both types.
  const auto pick = [](uint64_t b32, uint64_t b64) { return static_cast<Bits>(sizeof(F) == 4 ? b32 : b64); };
  const Bits canonical = pick(0x7FC00000u, 0x7FF8000000000000u);
  const F inf = std::numeric_limits<F>::infinity();
  // A negative NaN with a payload and a signalling one.
  const F neg_nan = std::bit_cast<F>(pick(0xFFC01234u, 0xFFF8000000001234u));
  const F snan = std::bit_cast<F>(pick(0x7F800001u, 0x7FF0000000000001u));
  // Every NaN input, whatever its sign or payload, in either position and even against itself,
  // must give the canonical quiet pattern.
  for (F nan : {neg_nan, snan, std::numeric_limits<F>::quiet_NaN()}) {
    for (F other : {F(1), -inf, inf, nan}) {
      EXPECT_EQ(bits_of(MaximumKernel::call(opaque(nan), opaque(other))), canonical);
      EXPECT_EQ(bits_of(MaximumKernel::call(opaque(other), opaque(nan))), canonical);
      EXPECT_EQ(bits_of(MinimumKernel::call(opaque(nan), opaque(other))), canonical);
      EXPECT_EQ(bits_of(MinimumKernel::call(opaque(other), opaque(nan))), canonical);
    }
  }
  EXPECT_EQ(MaximumKernel::call(opaque(inf), opaque(-inf)), inf);
  EXPECT_EQ(MinimumKernel::call(opaque(inf), opaque(F(5))), F(5));
  // The first operand wins a tie, as for f16.
  const F pz = F(0), nz = -F(0);
  EXPECT_EQ(bits_of(MaximumKernel::call(opaque(pz), opaque(nz))), bits_of(pz));
  EXPECT_EQ(bits_of(MaximumKernel::call(opaque(nz), opaque(pz))), bits_of(nz));
  EXPECT_EQ(bits_of(MinimumKernel::call(opaque(pz), opaque(nz))), bits_of(pz));
  EXPECT_EQ(bits_of(MinimumKernel::call(opaque(nz), opaque(pz))), bits_of(nz));
}

// The ±0 tie-break holds in all four loop variants at every position of a
// run, whatever part of it runs as vector code.
TYPED_TEST(CmpFloatKernels, ZeroTieBreakInEveryLoopVariant) {
  using F = TypeParam;
  // 131 is prime, so for any vector width above one a run ends in a partial tail as well as full
  // vectors.
  constexpr size_t N = 131;
  std::vector<F> a(N), b(N);
  for (size_t i = 0; i < N; ++i) {
    // Every third position puts −0 in a and +0 in b, and the others the reverse, so signs change
    // inside any vector. Since max and min keep the first operand on a tie, the expected output is
    // a, bit for bit.
    a[i] = (i % 3 == 0) ? -F(0) : F(0);
    b[i] = (i % 3 == 0) ? F(0) : -F(0);
  }
  // leaf wraps a vector as a read-only one-dimensional input operand whose stride is one element.
  const auto leaf = [](const std::vector<F>& v) {
    return OperandTyped<F>(Operand::new_input(
        StridedBuf::read_only({reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(F)},
                              std::vector<int64_t>{sizeof(F)}),
        Ty<F>::dtype()));
  };
  const auto check = [&](auto kernel) {
    Op2Pipeline<F, F, decltype(kernel)> p(leaf(a), leaf(b), kernel);
    // Each leaf is pointed at its data with a one-element stride before inner_loop reads from it.
    p.leaves()[0]->set_row(reinterpret_cast<const uint8_t*>(a.data()), sizeof(F));
    p.leaves()[1]->set_row(reinterpret_cast<const uint8_t*>(b.data()), sizeof(F));
    for (int variant = 0; variant < 4; ++variant) {
      // got holds 2N elements, so the odd variants, which step two elements per write, stay inside
      // it.
      std::vector<F> got(2 * N);
      uint8_t* dst = reinterpret_cast<uint8_t*>(got.data());
      const int64_t step = (variant & 1) ? 2 * sizeof(F) : sizeof(F);
      switch (variant) {
        // Each of the four combinations of inner_loop's two template flags runs over all N
        // elements.
        case 0: inner_loop<true, true>(p, dst, step, N); break;
        case 1: inner_loop<true, false>(p, dst, step, N); break;
        case 2: inner_loop<false, true>(p, dst, step, N); break;
        case 3: inner_loop<false, false>(p, dst, step, N); break;
      }
      // The odd variants wrote to indices 2i, so only those slots are checked.
      for (size_t i = 0; i < N; ++i)
        ASSERT_EQ(bits_of(got[(variant & 1) ? 2 * i : i]), bits_of(a[i])) << "variant " << variant << " i " << i;
    }
  };
  check(MaximumKernel{});
  check(MinimumKernel{});
}

TEST(CmpKernels, IntegerAndBoolOrders) {
  EXPECT_TRUE(LessKernel::call(opaque(int8_t{-128}), opaque(int8_t{127})));
  EXPECT_FALSE(LessKernel::call(opaque(uint8_t{255}), opaque(uint8_t{0})));
  // 0x7FFF… is below 0x8000… only as unsigned. The signed pair on the next line orders INT64_MAX
  // above INT64_MIN.
  EXPECT_TRUE(LessKernel::call(opaque(uint64_t{0x7FFFFFFFFFFFFFFF}), opaque(uint64_t{0x8000000000000000})));
  EXPECT_FALSE(LessKernel::call(opaque(int64_t{0x7FFFFFFFFFFFFFFF}), opaque(std::numeric_limits<int64_t>::min())));
  EXPECT_EQ(MaximumKernel::call(opaque(uint8_t{200}), opaque(uint8_t{100})), 200);
  EXPECT_EQ(MaximumKernel::call(opaque(uint64_t{1}), opaque(uint64_t{1} << 63)), uint64_t{1} << 63);
  EXPECT_EQ(MinimumKernel::call(opaque(~uint64_t{0}), opaque(uint64_t{0x7FFFFFFFFFFFFFFF})), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(MinimumKernel::call(opaque(std::numeric_limits<int64_t>::min()), opaque(int64_t{0})),
            std::numeric_limits<int64_t>::min());
  // bool orders false below true, so maximum acts as or, minimum as and, a lower clamp at y as x
  // || y and an upper clamp as x && y.
  for (bool x : {false, true})
    for (bool y : {false, true}) {
      EXPECT_EQ(LessKernel::call(opaque(x), opaque(y)), !x && y);
      EXPECT_EQ(LessEqualKernel::call(opaque(x), opaque(y)), !x || y);
      EXPECT_EQ(MaximumKernel::call(opaque(x), opaque(y)), x || y);
      EXPECT_EQ(MinimumKernel::call(opaque(x), opaque(y)), x && y);
      EXPECT_EQ(ClampMinKernel<bool>{y}.call(opaque(x)), x || y);
      EXPECT_EQ(ClampMaxKernel<bool>{y}.call(opaque(x)), x && y);
    }
  // bool with both bounds: (min, max) = (false, true) keeps, (true, true)
  // and (false, false) are constants.
  for (bool x : {false, true}) {
    EXPECT_EQ((ClampKernel<bool>{false, true}.call(opaque(x))), x);
    EXPECT_TRUE((ClampKernel<bool>{true, true}.call(opaque(x))));
    EXPECT_FALSE((ClampKernel<bool>{false, false}.call(opaque(x))));
  }
  EXPECT_EQ((ClampKernel<int8_t>{-5, 5}.call(opaque(int8_t{-128}))), -5);
  EXPECT_EQ((ClampKernel<int8_t>{-5, 5}.call(opaque(int8_t{127}))), 5);
  EXPECT_EQ(ClampMinKernel<uint64_t>{0x8000000000000000u}.call(opaque(uint64_t{1})), 0x8000000000000000u);
}

TEST(CmpKernels, ClampFloatsKeepBits) {
  // A negative NaN with a payload, which a clamp must return bit for bit.
  const double nan_payload = std::bit_cast<double>(uint64_t{0xFFF4000000000ABCu});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double x : {-1.0, 0.5, 2.0, nan_payload}) {
    // A NaN bound never compares, so every x, NaN included, is kept unchanged. Against [0, 1] the
    // NaN passes through and other values follow the reference expression.
    EXPECT_EQ(bits_of(ClampMinKernel<double>{nan}.call(opaque(x))), bits_of(x));
    EXPECT_EQ(bits_of(ClampMaxKernel<double>{nan}.call(opaque(x))), bits_of(x));
    EXPECT_EQ(bits_of((ClampKernel<double>{0.0, 1.0}.call(opaque(x)))),
              bits_of(x != x ? x : (x < 0 ? 0.0 : (x > 1 ? 1.0 : x))));
  }
  // A zero element is never replaced by the zero bound of the other sign.
  EXPECT_EQ(bits_of((ClampKernel<float>{0.0f, 0.0f}.call(opaque(-0.0f)))), bits_of(-0.0f));
  // 1.0 above the bound 0 becomes the bound's +0, while −0 above stays itself because it equals
  // the bound.
  EXPECT_EQ(bits_of((ClampKernel<float>{0.0f, 0.0f}.call(opaque(1.0f)))), bits_of(0.0f));
  EXPECT_EQ(bits_of(ClampMaxKernel<double>{-0.0}.call(opaque(0.0))), bits_of(0.0));
  // −inf is below the bound, so it becomes 0.
  EXPECT_EQ(ClampMinKernel<float>{0.0f}.call(opaque(-std::numeric_limits<float>::infinity())), 0.0f);
}

TEST(CmpKernels, IsCloseTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double max = std::numeric_limits<double>::max();
  struct Case {
    double x, y, rtol, atol;
    bool close;
  };
  // 100 and 91 are close at rtol 0.095 in both orders. 0.095 × 100 = 9.5 covers the difference 9,
  // but 0.095 × 91 = 8.645 would not, so the relative term uses the larger magnitude either way.
  for (const Case& c : std::vector<Case>{
           {nan, nan, 1, 1, false},          {1, nan, inf, inf, false},
           {inf, inf, 0, 0, true},           {-inf, -inf, 0, 0, true},
           {inf, -inf, inf, inf, false},     {inf, 1e308, 0, inf, false},
           {0.0, -0.0, 0, 0, true},          {1, 1 + 0x1p-52, 0, 0, false},
           {100, 91, 0.095, 0, true},        {91, 100, 0.095, 0, true},
           {1, 1.1, 0.2, nan, true},         {1, 1.4, nan, 0.5, true},
           {1, 1.4, nan, nan, false},        {2, 2, nan, nan, true},
           {1, 1.5, -1, -1, false},          {100, 95, 0.1, -5, true},
           {max, -max, 0, inf, true},
       }) {
    // Infinities are close only to the same infinity, even to 1e308 with an infinite atol. A NaN
    // operand is never close. A NaN tolerance does not spoil a case the other tolerance covers,
    // and equal values are close whatever the tolerances. max against −max overflows to an
    // infinite difference that atol inf still covers.
    EXPECT_EQ((ApproxEqKernel<double>{c.rtol, c.atol}.call(opaque(c.x), opaque(c.y))), c.close)
        << c.x << " " << c.y << " " << c.rtol << " " << c.atol;
  }
}

TEST(CmpKernels, IsCloseRoundsInF16AndPerComponent) {
  const auto h = [](float v) { return f16::from_f32(v); };
  // rtol × 5 = 3.9990234375 rounds to 4 in f16, which the difference equals.
  EXPECT_TRUE((ApproxEqKernel<f16>{h(0.7998046875f), h(0)}.call(h(1), h(5))));
  // 65504 - (-65504) overflows to +inf in f16, and so does 2 × 65504.
  EXPECT_FALSE((ApproxEqKernel<f16>{h(1), h(0)}.call(h(65504), h(-65504))));
  // At rtol 2 the tolerance overflows to +inf like the difference and covers it. At rtol 1 it
  // stays 65504, which the infinite difference exceeds.
  EXPECT_TRUE((ApproxEqKernel<f16>{h(2), h(0)}.call(h(65504), h(-65504))));

  using C = Complex<float>;
  // The test runs per component: the real difference 0.01 is within 0.02 and the imaginary 0.1
  // within 0.2. At 0.05 the imaginary part fails.
  EXPECT_TRUE((ApproxEqKernel<C>{0.0f, C{0.02f, 0.2f}}.call(C{1, 2}, C{1.01f, 2.1f})));
  EXPECT_FALSE((ApproxEqKernel<C>{0.0f, C{0.05f, 0.05f}}.call(C{1, 2}, C{1.01f, 2.1f})));
  using Z = Complex<double>;
  const double inf = std::numeric_limits<double>::infinity();
  // Real parts match, but the imaginary tolerance 0.01 × 0.002 = 0.00002 is below the difference
  // 0.001. The relative term scales each component, not the modulus.
  EXPECT_FALSE((ApproxEqKernel<Z>{0.01, Z{0, 0}}.call(Z{100, 0.001}, Z{100, 0.002})));
  // Equal infinite real parts count as close, and the imaginary gap of 0.5 is within atol 1.
  EXPECT_TRUE((ApproxEqKernel<Z>{0, Z{1, 1}}.call(Z{inf, 1}, Z{inf, 1.5})));
  EXPECT_FALSE((ApproxEqKernel<Z>{0, Z{1, 1}}.call(Z{inf, 0}, Z{-inf, 0})));
  // A NaN in one component makes the whole pair not close.
  EXPECT_FALSE((ApproxEqKernel<Z>{1, Z{1, 1}}.call(Z{1, std::nan("")}, Z{1, 1})));
}

TEST(CmpKernels, ComplexEquality) {
  using Z = Complex<double>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN in either component makes equal false and not-equal true, while signed zeros compare
  // equal component by component.
  EXPECT_FALSE(EqualKernel::call(Z{nan, 0}, Z{nan, 0}));
  EXPECT_TRUE(NotEqualKernel::call(Z{1, nan}, Z{1, nan}));
  EXPECT_TRUE(EqualKernel::call(Z{0, -0.0}, Z{-0.0, 0}));
  EXPECT_FALSE(EqualKernel::call(Z{1, 2}, Z{1, 3}));
  EXPECT_TRUE(NotEqualKernel::call(Z{1, 2}, Z{5, 2}));
}

}  // namespace test_cmp_kernels
