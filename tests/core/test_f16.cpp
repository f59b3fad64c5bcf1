#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "vek/element_type.hpp"

namespace test_f16 {

using namespace vek;

uint32_t f32_bits(float x) { return std::bit_cast<uint32_t>(x); }
float f32_from(uint32_t b) { return std::bit_cast<float>(b); }
double f64_from(uint64_t b) { return std::bit_cast<double>(b); }
bool f16_is_nan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// The run-time path (the F16C one where the build has it), never folded.
uint16_t narrow(float x) {
  volatile float v = x;
  return f16::from_f32(v).bits;
}
uint16_t narrow64(double x) {
  volatile double v = x;
  return f16::from_f64(v).bits;
}
uint32_t widen(uint16_t h) {
  volatile uint16_t v = h;
  return f32_bits(f16{v}.to_f32());
}

// The reference path runs at compile time.
static_assert(f16::from_f32(1.0f).bits == 0x3c00);
static_assert(f16::from_f32(65504.0f).bits == 0x7bff);
static_assert(f16::from_f64(1.0 + 0x1p-11 + 0x1p-40).bits == 0x3c00);
static_assert(f16{0x0001}.to_f32() == 0x1p-24f);
static_assert(f16{0xfc00}.to_f64() == -INFINITY);

TEST(F16, NarrowKnownValues) {
  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},              // the tie above the largest finite goes to infinity
      {65520.0f - 0x1p-8f, 0x7bff},    // largest f32 below it stays finite
      {-65520.0f, 0xfc00},
      {1e10f, 0x7c00},
      {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {0x1p-14f, 0x0400},              // smallest normal
      {0x1p-24f, 0x0001},              // smallest subnormal
      {1023 * 0x1p-24f, 0x03ff},       // largest subnormal
      {0x1p-25f, 0x0000},              // tie with zero goes to zero
      {-0x1p-25f, 0x8000},
      {1.5f * 0x1p-25f, 0x0001},
      {0x1p-149f, 0x0000},
      {2.5f * 0x1p-24f, 0x0002},       // subnormal tie to even (down)
      {3.5f * 0x1p-24f, 0x0004},       // subnormal tie to even (up)
      {1023.5f * 0x1p-24f, 0x0400},    // rounds up out of the subnormals
      {1.0f + 0x1p-11f, 0x3c00},       // tie to even (down)
      {1.0f + 3 * 0x1p-11f, 0x3c02},   // tie to even (up)
      {1.0f + 0x1p-11f + 0x1p-23f, 0x3c01},
      {2049.0f, 0x6800},               // 2048
      {2051.0f, 0x6802},               // 2052
      {32767.0f, 0x7800},              // 32768
      {0.1f, 0x2e66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input " << c.in << " (0x" << std::hex << f32_bits(c.in) << ")");
    EXPECT_EQ(narrow(c.in), c.out);
    EXPECT_EQ(f16_detail::narrow_ref(f32_bits(c.in)), c.out);
  }
}

TEST(F16, WidenKnownValues) {
  EXPECT_EQ(f16{0x7bff}.to_f32(), 65504.0f);
  EXPECT_EQ(f16{0x0001}.to_f32(), 0x1p-24f);
  EXPECT_EQ(f16{0x03ff}.to_f32(), 1023 * 0x1p-24f);
  EXPECT_EQ(f16{0x0400}.to_f32(), 0x1p-14f);
  EXPECT_EQ(widen(0x8000), 0x80000000u);
  EXPECT_EQ(widen(0xfc00), f32_bits(-INFINITY));
  EXPECT_EQ(f16{0x7bff}.to_f64(), 65504.0);
  EXPECT_EQ(f16{0x0001}.to_f64(), 0x1p-24);
  EXPECT_EQ(f16{0xfc00}.to_f64(), -INFINITY);
}

// A width change keeps sign and leading payload bits and sets the quiet bit.
TEST(F16, NanRules) {
  EXPECT_EQ(widen(0x7c01), 0x7fc02000u);  // signalling, payload 1: quiet, payload at the top
  EXPECT_EQ(widen(0xfc01), 0xffc02000u);
  EXPECT_EQ(widen(0x7e00), 0x7fc00000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(f16{0x7c01}.to_f64()), 0x7ff8040000000000u);
  // f32 signalling NaN with the highest and lowest payload bits: low bits cut.
  EXPECT_EQ(narrow(f32_from(0x7fa00001)), 0x7f00);
  EXPECT_EQ(narrow(f32_from(0x7f800001)), 0x7e00);
  EXPECT_EQ(narrow(f32_from(0xffffffff)), 0xffff);
  EXPECT_EQ(narrow64(f64_from(0x7ff0000000000001)), 0x7e00);
  EXPECT_EQ(narrow64(f64_from(0xfff8000000000000)), 0xfe00);
  EXPECT_EQ(narrow64(f64_from(0x7ff4040000000000)), 0x7f01);
}

// The spelled-out NaN path of f64 -> f16 equals the hardware's two steps.
TEST(F16, F64NanMatchesTwoHardwareSteps) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    uint64_t payload = rng() & 0x000fffffffffffffu;
    if (payload == 0) payload = 1;
    const uint64_t bits = (rng() & 0x8000000000000000u) | 0x7ff0000000000000u | payload;
    volatile double d = f64_from(bits);
    volatile float f = static_cast<float>(d);
    ASSERT_EQ(narrow64(d), f16_detail::narrow_ref(f32_bits(f))) << std::hex << bits;
  }
}

TEST(F16, F64RoundsTwiceThroughF32) {
  struct Case {
    double in;
    uint16_t out;
  };
  const Case cases[] = {
      {1.0 + 0x1p-11 + 0x1p-40, 0x3c00},  // one rounding would give 0x3c01
      {65520.0 - 0x1p-9, 0x7c00},         // one rounding would give 65504
      {std::nextafter(65520.0 - 0x1p-9, 0.0), 0x7bff},
      {-(65520.0 - 0x1p-9), 0xfc00},
      {0x1p-25 * (1 + 0x1p-30), 0x0000},  // one rounding would give 2^-24
      {0x1p-25 * (1 + 0x1p-20), 0x0001},
      {-0.0, 0x8000},
      {65504.0, 0x7bff},
      {1e300, 0x7c00},
      {-INFINITY, 0xfc00},
      {0x1p-24, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input " << std::hexfloat << c.in);
    EXPECT_EQ(narrow64(c.in), c.out);
  }
}

uint16_t nearest64(double x) {
  volatile double v = x;
  return f16::nearest_from_f64(v).bits;
}

static_assert(f16::nearest_from_f64(1.0 + 0x1p-11 + 0x1p-40).bits == 0x3c01);

// One rounding from f64: the inputs where two roundings go astray, then
// every rounding boundary. Between adjacent finite values a < b of either
// sign, the midpoint goes to the even one, the double just inside it to the
// nearer one; every finite f16 value converts to itself.
TEST(F16, NearestFromF64RoundsOnce) {
  EXPECT_EQ(nearest64(1.0 + 0x1p-11 + 0x1p-40), 0x3c01);
  EXPECT_EQ(nearest64(65520.0 - 0x1p-9), 0x7bff);
  EXPECT_EQ(nearest64(65520.0), 0x7c00);
  EXPECT_EQ(nearest64(-65520.0), 0xfc00);
  EXPECT_EQ(nearest64(1e300), 0x7c00);
  EXPECT_EQ(nearest64(-INFINITY), 0xfc00);
  EXPECT_EQ(nearest64(0x1p-25 * (1 + 0x1p-30)), 0x0001);
  EXPECT_EQ(nearest64(0x1p-25), 0x0000);
  EXPECT_EQ(nearest64(-0x1p-25), 0x8000);
  EXPECT_EQ(nearest64(0x1p-1074), 0x0000);
  EXPECT_EQ(nearest64(-0.0), 0x8000);
  EXPECT_EQ(nearest64(f64_from(0x7ff0000000000001)), 0x7e00);
  EXPECT_EQ(nearest64(f64_from(0xfff8000000000000)), 0xfe00);
  EXPECT_EQ(nearest64(f64_from(0x7ff4040000000000)), 0x7f01);
  EXPECT_EQ(nearest64(65504.0), 0x7bff);
  EXPECT_EQ(nearest64(std::nextafter(65520.0, 0.0)), 0x7bff);
  for (uint16_t h = 0; h < 0x7bff; ++h) {  // each pair of finite neighbours
    for (const uint16_t sign : {uint16_t{0}, uint16_t{0x8000}}) {
      const uint16_t a = sign | h, b = sign | static_cast<uint16_t>(h + 1);
      const double va = f16{a}.to_f64(), vb = f16{b}.to_f64();
      const double mid = (va + vb) / 2;  // exact
      ASSERT_EQ(nearest64(va), a) << std::hex << a;
      ASSERT_EQ(nearest64(mid), (a & 1) ? b : a) << std::hex << a;
      ASSERT_EQ(nearest64(std::nextafter(mid, va)), a) << std::hex << a;
      ASSERT_EQ(nearest64(std::nextafter(mid, vb)), b) << std::hex << a;
    }
  }
}

TEST(F16, EveryPatternRoundTripsThroughF32) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const uint32_t w = widen(h);
    ASSERT_EQ(w, f16_detail::widen_ref(h)) << "fast widen differs for 0x" << std::hex << i;
    const uint16_t expected = f16_is_nan(h) ? static_cast<uint16_t>(h | 0x0200) : h;
    ASSERT_EQ(narrow(f32_from(w)), expected) << "round trip of 0x" << std::hex << i;
    ASSERT_EQ(f16_detail::narrow_ref(w), expected) << "reference round trip of 0x" << std::hex << i;
    if (!f16_is_nan(h)) {
      ASSERT_EQ(static_cast<double>(f32_from(w)), f16{h}.to_f64());
    }
  }
}

// All 2^32 f32 patterns through the run-time path against the reference, on
// one thread per core. Without F16C in the build both sides are the
// reference and this only checks it is deterministic.
TEST(F16, EveryF32PatternNarrowsLikeTheReference) {
  if (!f16_detail::HAS_FAST_PATH) GTEST_SKIP() << "built without F16C";
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t total = uint64_t{1} << 32;
  std::vector<uint64_t> first_bad(workers, total);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const uint64_t begin = total * w / workers, end = total * (w + 1) / workers;
      for (uint64_t i = begin; i < end; ++i) {
        const auto x = static_cast<uint32_t>(i);
        if (f16::from_f32(f32_from(x)).bits != f16_detail::narrow_ref(x)) {
          first_bad[w] = i;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (uint64_t bad : first_bad) {
    if (bad == total) continue;
    const auto x = static_cast<uint32_t>(bad);
    ADD_FAILURE() << "f32 0x" << std::hex << x << ": fast 0x" << f16::from_f32(f32_from(x)).bits << ", reference 0x"
                  << f16_detail::narrow_ref(x);
  }
}

}  // namespace test_f16
