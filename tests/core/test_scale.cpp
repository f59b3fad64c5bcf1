/*
 * Checks scale_read_shape, widen_read_shape and ScaleWeight against tables of inputs and expected
 * results. A Call bundles a start shape with per-dim limits, full extents, weights, the dims the
 * call may change and an element budget. scaled copies the start, scales it in place and returns
 * it for comparison. Calls whose lists do not match must throw Panic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vek/error.hpp"
#include "vek/util/scale.hpp"

namespace test_scale {

using namespace vek;

using Shape = std::vector<uint64_t>;

struct Call {
  Shape start, limit, full;
  std::vector<uint16_t> weights;
  std::vector<uint8_t> order;
  // The min and max element budget, unless a row passes its own two values.
  uint64_t min_elements = 4096, max_elements = 16384;
};

// Copies start so the Call stays intact, since scale_read_shape writes the shape in place.
Shape scaled(const Call& c) {
  Shape r = c.start;
  std::vector<ScaleWeight> w;
  for (uint16_t v : c.weights) w.push_back(ScaleWeight{v});
  scale_read_shape(r, c.limit, c.full, c.min_elements, c.max_elements, w, c.order);
  return r;
}

TEST(ScaleReadShape, WorkedExamples) {
  struct Case {
    Call call;
    Shape expected;
  };
  // 64 x 512 = 32768 exceeds max 16384, and the first row ends at 32 x 512 = 16384. With weight
  // 65535 on dim 1, 32 x 1000 = 32000 passes max but stays under twice max, and dim 1 goes past
  // its limit 600 to its full 1000. In the fourth row 8 x 8 x 8 = 512 is under min 4096, so dim 2
  // grows to 64, giving 4096.
  const Case cases[] = {
      {{{64, 512}, {1000, 1000}, {1000, 1000}, {0, 0}, {0, 1}}, {32, 512}},
      {{{64, 512}, {1000, 600}, {1000, 1000}, {0, 0}, {0, 1}}, {32, 512}},
      {{{64, 512}, {1000, 600}, {1000, 1000}, {0, 65535}, {0, 1}}, {32, 1000}},
      {{{8, 8, 8}, {100, 100, 100}, {100, 100, 100}, {0, 0, 0}, {0, 1, 2}}, {8, 8, 64}},
      {{{8, 8, 8}, {3, 100, 100}, {5, 100, 100}, {0, 0, 0}, {0, 1, 2}}, {5, 8, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled(c.call), c.expected);
}

TEST(ScaleReadShape, EdgeCases) {
  struct Case {
    const char* what;
    Call call;
    Shape expected;
  };
  // 2^40: two such extents multiply to 2^80, which does not fit in 64 bits.
  constexpr uint64_t BIG = uint64_t{1} << 40;
  const Case cases[] = {
      {"empty order leaves the shape alone", {{0, 7, 99999}, {1, 1, 1}, {5, 5, 5}, {0, 0, 0}, {}}, {0, 7, 99999}},
      {"zero start becomes 1, then grows to its limit and widens",
       {{0, 4}, {10, 4}, {12, 4}, {0, 0}, {0, 1}}, {12, 4}},
      {"limit 0 caps at 1 and is never widened", {{9}, {0}, {50}, {0}, {0}}, {1}},
      {"other dims alone too big: dim drops to 1",
       {{100, 20000}, {100, 20000}, {100, 20000}, {0, 0}, {0, 1}}, {1, 16384}},
      {"non-zero weight grows up to twice max", {{1, 1}, {1, 100000}, {1, 100000}, {0, 1}, {0, 1}}, {1, 32768}},
      {"weight 0 stops growing at min", {{1, 1}, {1, 100000}, {1, 100000}, {0, 0}, {0, 1}}, {1, 4096}},
      {"a tile above min after shrinking grows no further along weight-0 dims",
       {{64, 512}, {5000, 5000}, {5000, 5000}, {0, 0}, {1, 0}}, {64, 256}},
      {"dims outside order are untouched but counted",
       {{3, 9, 9}, {100, 100, 100}, {100, 100, 100}, {0, 0, 0}, {1}, 10, 100}, {3, 3, 9}},
      {"growth is by a whole factor within the budget",
       {{3}, {10}, {11}, {0}, {0}, 9, 100}, {9}},
      {"huge extents outside order saturate instead of wrapping",
       {{1, BIG, BIG, 4}, {1, BIG, BIG, 100}, {1, BIG, BIG, 100}, {0, 0, 0, 0}, {3}}, {1, BIG, BIG, 1}},
      {"huge extents inside order shrink correctly",
       {{BIG, BIG, BIG}, {BIG, BIG, BIG}, {BIG, BIG, BIG}, {0, 0, 0}, {0, 1, 2}}, {1, 1, 16384}},
      {"doubling a huge max saturates",
       {{1, 1}, {1, 1000}, {1, 1000}, {0, 1}, {0, 1}, 1, uint64_t{1} << 63}, {1, 1000}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled(c.call), c.expected) << c.what;
}

// Each call breaks one rule: full one dim short, start one dim short, a weight missing, order
// naming dim 2 of a two-dim shape, or nine order entries.
TEST(ScaleReadShape, MismatchedListsPanic) {
  auto bad = [](Call c) {
    // Only the throw matters, so the returned shape is discarded.
    EXPECT_THROW((void)scaled(c), Panic);
  };
  bad({{1, 1}, {1, 1}, {1}, {0, 0}, {0, 1}});
  bad({{1}, {1, 1}, {1, 1}, {0, 0}, {0, 1}});
  bad({{1, 1}, {1, 1}, {1, 1}, {0}, {0, 1}});
  bad({{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 2}});
  bad({{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 1, 0, 1, 0, 1, 0, 1, 0}});
}

TEST(WidenReadShape, Cases) {
  struct Case {
    const char* what;
    Shape start;
    size_t dim;
    uint64_t target, step;
    Shape limit, full;
    uint64_t max_elements;
    std::vector<uint8_t> shrink;
    Shape expected;
  };
  // First row: 8 x 4096 x 64 = 2097152 exceeds 262144, so dim 0 from shrink is cut to 1 and 4096 x
  // 64 = 262144 fits. Second: 262144 / 4096 = 64, rounded down to step 3 is 63. Third: target 64
  // rounded up to step 3 is 66. Last: 4 x 4 x 100 x 10 = 16000, and cutting dim 0 alone gives
  // 4000, so dim 1 keeps 4.
  const Case cases[] = {
      {"the outer dim gives way, dim reaches its limit and widens",
       {8, 4096, 1}, 2, 64, 1, {64, 4096, 50}, {64, 4096, 64}, 262144, {0}, {1, 4096, 64}},
      {"without room to cut, the budget caps dim, rounded down to its step",
       {4096, 3}, 1, 64, 3, {4096, 4096}, {4096, 4096}, 262144, {}, {4096, 63}},
      {"the target is rounded up to the step", {16, 3}, 1, 64, 3, {16, 4096}, {16, 4096}, 262144, {}, {16, 66}},
      {"a dim as wide as the target stays", {4096, 100}, 1, 64, 1, {4096, 4096}, {4096, 4096}, 262144, {}, {4096, 100}},
      {"a dim already at its full extent stays", {10, 100}, 1, 64, 1, {10, 20}, {10, 100}, 262144, {}, {10, 100}},
      {"dim never shrinks below its start", {1000, 8}, 1, 64, 1, {1000, 1000}, {1000, 1000}, 4000, {}, {1000, 8}},
      {"cut dims stop once the tile fits", {4, 4, 100, 1}, 3, 10, 1, {4, 4, 100, 10}, {4, 4, 100, 10}, 4000, {0, 1},
       {1, 4, 100, 10}},
  };
  for (const Case& c : cases) {
    Shape r = c.start;
    widen_read_shape(r, c.dim, c.target, c.step, c.limit, c.full, c.max_elements, c.shrink);
    EXPECT_EQ(r, c.expected) << c.what;
  }
}

TEST(ScaleWeight, FromFraction) {
  struct Case {
    double f;
    uint16_t value;
  };
  // Fractions clamp to 0..1 and NaN gives 0. The rest scale by 65535 and round to nearest: 0.5
  // gives 32767.5, so 32768, and 0.75 gives 49151.25, so 49151. 1e-9 still yields 1, not 0.
  const Case cases[] = {
      {0.0, 0},       {-0.5, 0},       {-0.0, 0},      {1.0, 65535},   {7.0, 65535},
      {0.5, 32768},   {0.25, 16384},   {0.75, 49151},  {1e-9, 1},      {1.0 / 65535, 1},
      {std::nan(""), 0}, {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(ScaleWeight::from_fraction(c.f).value, c.value) << c.f;
  EXPECT_EQ(ScaleWeight{65535}.fraction(), 1.0);
  EXPECT_EQ(ScaleWeight{0}.fraction(), 0.0);
  EXPECT_LT(ScaleWeight{1}, ScaleWeight{65535});
}

}  // namespace test_scale
