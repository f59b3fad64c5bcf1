/*
 * Tests the layout hints a spec carries and how they are combined and used. A node's hints are an
 * elementwise cost, one 16-bit scale weight per dim and a read layout order, from which a scale
 * order is derived. Several inputs' hints are merged for elementwise and select-like nodes, and
 * block shapes and pins are merged across inputs. Read shapes are sized from the spec's read size,
 * and params inherit only their unset fields from a source spec. Bad input is expected to throw
 * Panic. The fixtures live at namespace scope because hint inputs borrow their lists.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vek/dtype.hpp"
#include "vek/storage/layout_hints.hpp"
#include "vek/storage/params.hpp"
#include "test_support.hpp"

namespace test_layout_hints {

using namespace vek;
using vek::test::panic_message;

using Shape = std::vector<uint64_t>;
using Weights = std::vector<ScaleWeight>;
using Order = std::vector<uint8_t>;

const CacheSizes CACHES{};
// Weight 0 is the unweighted end; the tests below treat 65535 as the full weight, so weights act
// as fractions of 65535.
constexpr ScaleWeight W0{0};
constexpr ScaleWeight W1{65535};
// Hint inputs borrow their lists: these outlive every test.
const Order AB{0, 1};
const Order BA{1, 0};
const Order A{0};

// Builds a DimBitmap with one flag per dim, in the order given.
DimBitmap bits(std::initializer_list<bool> flags) {
  return DimBitmap::from_bools(std::span<const bool>(flags.begin(), flags.size()));
}

// Wraps each raw value as a ScaleWeight, keeping the order, so tables can spell weights as plain
// numbers.
ScaleWeights weights(std::initializer_list<uint16_t> values) {
  ScaleWeights w;
  for (uint16_t v : values) w.push_back(ScaleWeight{v});
  return w;
}

// Builds an owned spec of op kind from a read size and a dynamic part. Only these two vary between
// tests; the rest of the shared part is fixed.
ArraySpecOwned make_spec(ReadSize read_size, ArraySpecDynamic dynamic) {
  return ArraySpecOwned(std::make_shared<const ArraySpecShared>(ArraySpecShared{read_size, 4096, EncoderParams{}}),
                        std::move(dynamic), SPEC_KIND_OP);
}

// ---- Costs and weights of one node -----------------------------------------

TEST(ArraySpecDynamic, MakeDerivesScaleOrder) {
  const std::array<uint32_t, 3> block{4, 5, 6};
  const ArraySpecDynamic d =
      ArraySpecDynamic::make(block, bits({true, false, false}), weights({0, 65535, 0}), Order{1, 0, 2}, 2.5f);
  EXPECT_EQ(d.block_shape, (BlockShape{4, 5, 6}));
  EXPECT_EQ(d.block_shape_fixed_dims, bits({true, false, false}));
  EXPECT_EQ(d.scale_weights, weights({0, 65535, 0}));
  EXPECT_EQ(d.read_layout_order, (DimOrder{1, 0, 2}));
  // The scale order is a stable ascending sort by weight over the read layout order. The layout
  // {1,0,2} has weights 65535, 0 and 0, so the unweighted dims 0 and 2 come first, in layout
  // order, then dim 1.
  EXPECT_EQ(d.scale_order, (DimOrder{0, 2, 1}));
  EXPECT_EQ(d.elementwise_cost, 2.5f);
}

TEST(ArraySpecDynamic, AddElementwiseCostDilutesWeights) {
  struct Case {
    const char* what;
    float cost;
    ScaleWeights before;
    float added;
    float new_cost;
    ScaleWeights after;
  };
  // Weights are scaled by old cost / new cost and rounded. 21845·3/4 = 16383.75 gives 16384, and
  // 65535·1/2 = 32767.5 gives 32768. 1/1001 and 3/1001 would round to 0, but a nonzero weight is
  // kept at 1. A new cost of 0 or less zeroes every weight.
  const Case cases[] = {
      {"ratio 0.75", 3.0f, weights({21845, 0}), 1.0f, 4.0f, weights({16384, 0})},
      {"one unary stage over a broadcast leaf", 1.0f, weights({65535, 0}), 1.0f, 2.0f, weights({32768, 0})},
      {"diluted below 1/65535 stays 1", 1.0f, weights({1, 3}), 1000.0f, 1001.0f, weights({1, 1})},
      {"non-positive new cost clears weights", 1.0f, weights({65535, 100}), -1.0f, 0.0f, weights({0, 0})},
  };
  for (const Case& c : cases) {
    ArraySpecDynamic d = ArraySpecDynamic::make(std::array<uint32_t, 2>{1, 1}, DimBitmap::all_clear(2), c.before,
                                                Order{0, 1}, c.cost);
    d.add_elementwise_cost(c.added);
    EXPECT_EQ(d.elementwise_cost, c.new_cost) << c.what;
    EXPECT_EQ(d.scale_weights, c.after) << c.what;
  }

  // The scale order follows the new weights.
  ArraySpecDynamic d = ArraySpecDynamic::make(std::array<uint32_t, 2>{1, 1}, DimBitmap::all_clear(2),
                                              weights({100, 0}), Order{0, 1}, 1.0f);
  // Dim 1 has the smaller weight (0 against 100), so it leads. After the cost drops to 0 both
  // weights are 0, and the tie falls back to the layout order {0,1}.
  EXPECT_EQ(d.scale_order, (DimOrder{1, 0}));
  d.add_elementwise_cost(-1.0f);
  EXPECT_EQ(d.scale_order, (DimOrder{0, 1}));
}

// ---- Combining inputs ------------------------------------------------------

TEST(CombineElementwiseHints, CostsAddAndWeightsAreCostWeighted) {
  const Weights zeros{W0, W0};
  const Weights bcast{W1, W0};

  // Two leaves, equal costs: the first input's layout.
  const std::array<HintInput, 2> leaves{HintInput{1.0f, zeros, BA}, HintInput{1.0f, zeros, AB}};
  CombinedHints h = combine_elementwise_hints(leaves);
  // The combined cost is the sum of the input costs plus 1 for the node itself: 1 + 1 + 1 = 3.
  EXPECT_EQ(h.cost, 3.0f);
  EXPECT_EQ(h.weights, weights({0, 0}));
  EXPECT_EQ(h.layout, (DimOrder{1, 0}));

  // The second broadcast along dim 0.
  const std::array<HintInput, 2> broadcast{HintInput{1.0f, zeros, AB}, HintInput{1.0f, bcast, BA}};
  h = combine_elementwise_hints(broadcast);
  EXPECT_EQ(h.cost, 3.0f);
  // Weights are cost-weighted over the combined cost: (1·0 + 1·65535) / 3 = 21845.
  EXPECT_EQ(h.weights, weights({21845, 0}));
  // With equal costs the first input, AB, still supplies the layout, even though the second is the
  // weighted one.
  EXPECT_EQ(h.layout, (DimOrder{0, 1}));

  // A strictly costlier input supplies the layout even when it comes last.
  const std::array<HintInput, 3> where{HintInput{1.0f, zeros, AB}, HintInput{1.0f, zeros, AB},
                                       HintInput{1.5f, zeros, BA}};
  h = combine_elementwise_hints(where);
  // 1 + 1 + 1.5 + 1 = 4.5; the 1.5 input is the only one costlier than the rest.
  EXPECT_EQ(h.cost, 4.5f);
  EXPECT_EQ(h.layout, (DimOrder{1, 0}));
}

// Each input's cost is scaled by its share of the share total before summing and adding 1. For
// shares 10 and 30 that gives 0.25·1 + 0.75·3 + 1 = 3.5, and weight 0.75·3·65535/3.5 ≈ 42129.6,
// which rounds to 42130. Stack: 0.5 + 1.5 + 1 = 3, and the weight 1.5·65535/3 rounds to 32768.
// All-zero shares leave only the node's own cost of 1.
TEST(CombineSelectHints, CostsScaledByShare) {
  const Weights zeros{W0, W0};
  const Weights bcast{W1, W0};
  const std::array<HintInput, 2> inputs{HintInput{1.0f, zeros, AB}, HintInput{3.0f, bcast, BA}};

  struct Case {
    const char* what;
    std::array<double, 2> shares;
    float cost;
    ScaleWeights weights;
  };
  const Case cases[] = {
      {"concatenate, extents 10 and 30", {10.0, 30.0}, 3.5f, weights({42130, 0})},
      {"stack", {1.0, 1.0}, 3.0f, weights({32768, 0})},
      {"all shares 0", {0.0, 0.0}, 1.0f, weights({0, 0})},
  };
  for (const Case& c : cases) {
    const CombinedHints h = combine_select_hints(inputs, c.shares);
    EXPECT_EQ(h.cost, c.cost) << c.what;
    EXPECT_EQ(h.weights, c.weights) << c.what;
    // The layout goes by the unscaled costs.
    EXPECT_EQ(h.layout, (DimOrder{1, 0})) << c.what;
  }
}

TEST(MaxCostLayoutOrder, FirstOfEqualCostsWinsAndNaNPanics) {
  const Weights w{W0, W0};
  const std::array<HintInput, 3> inputs{HintInput{2.0f, w, AB}, HintInput{1.0f, w, BA},
                                        HintInput{2.0f, w, BA}};
  // Costs 2, 1, 2: the first of the two highest wins, so the first input's AB layout is returned.
  EXPECT_EQ(max_cost_layout_order(inputs), (DimOrder{0, 1}));

  const std::array<HintInput, 2> nan{HintInput{1.0f, w, AB},
                                     HintInput{std::numeric_limits<float>::quiet_NaN(), w, BA}};
  // A NaN cost cannot be ordered and panics. So does an empty input list, and an input whose
  // weight list is shorter than the first input's.
  EXPECT_THROW(max_cost_layout_order(nan), Panic);
  EXPECT_THROW(combine_elementwise_hints(std::span<const HintInput>()), Panic);
  // An input with fewer dims than the first.
  const Weights one{W0};
  const std::array<HintInput, 2> short_input{HintInput{1.0f, w, AB}, HintInput{1.0f, one, A}};
  EXPECT_THROW(combine_elementwise_hints(short_input), Panic);
}

// Per dim the result takes the largest extent. In these cases a pin survives when an input with
// that largest extent pins the dim, and is dropped when the pinning input had a smaller extent (4
// against 8).
TEST(CombineBlockLayout, LargestExtentPinnedOnlyWhereAllAgree) {
  struct Case {
    const char* what;
    std::array<uint32_t, 2> a;
    DimBitmap a_pinned;
    std::array<uint32_t, 2> b;
    DimBitmap b_pinned;
    BlockShape block;
    DimBitmap pinned;
  };
  const Case cases[] = {
      {"same extent, one pins", {8, 100}, bits({true, false}), {8, 50}, bits({false, false}), {8, 100},
       bits({true, false})},
      {"pinned smaller extent loses the pin", {4, 100}, bits({true, true}), {8, 100}, bits({false, false}), {8, 100},
       bits({false, true})},
      {"nobody pins", {3, 3}, bits({false, false}), {3, 3}, bits({false, false}), {3, 3}, bits({false, false})},
  };
  for (const Case& c : cases) {
    const std::array<BlockLayoutInput, 2> inputs{BlockLayoutInput{c.a, c.a_pinned}, BlockLayoutInput{c.b, c.b_pinned}};
    const BlockLayout out = combine_block_layout(inputs);
    EXPECT_EQ(out.block_shape, c.block) << c.what;
    EXPECT_EQ(out.pinned, c.pinned) << c.what;
  }
}

// ---- Dim orders ------------------------------------------------------------

TEST(ScaleOrderFromWeights, StableSortByWeight) {
  // Dims of equal weight keep their layout order. For weights {3,1,2,1} that gives 1 then 3 (both
  // weight 1), then 2, then 0. A layout naming dim 2 with only two weights panics.
  EXPECT_EQ(scale_order_from_weights(weights({0, 65535, 0}), Order{1, 0, 2}), (DimOrder{0, 2, 1}));
  EXPECT_EQ(scale_order_from_weights(weights({5, 5, 5}), Order{2, 0, 1}), (DimOrder{2, 0, 1}));
  EXPECT_EQ(scale_order_from_weights(weights({3, 1, 2, 1}), Order{0, 1, 2, 3}), (DimOrder{1, 3, 2, 0}));
  EXPECT_EQ(scale_order_from_weights(weights({}), Order{}), DimOrder{});
  EXPECT_THROW(scale_order_from_weights(weights({0, 0}), Order{0, 2}), Panic);
}

// The order has already been renumbered around the new dim, which is inserted before the first
// entry greater than it, or appended if there is none. For {3,0,2} and dim 1 the first greater
// entry is 3, so 1 goes first.
TEST(ReadLayoutOrderInsertDontCareDim, InsertsBeforeFirstGreater) {
  struct Case {
    DimOrder renumbered;
    uint8_t dim;
    DimOrder expected;
  };
  const Case cases[] = {
      {{0, 2, 3}, 1, {0, 1, 2, 3}},
      {{3, 0, 2}, 1, {1, 3, 0, 2}},
      {{0, 1}, 2, {0, 1, 2}},
      {{}, 0, {0}},
  };
  for (const Case& c : cases) {
    DimOrder order = c.renumbered;
    read_layout_order_insert_dont_care_dim(order, c.dim);
    EXPECT_EQ(order, c.expected);
  }
  // A DimOrder holds at most eight dims, so inserting into a full one trips its capacity
  // assertion.
  DimOrder full{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(panic_message([&] { read_layout_order_insert_dont_care_dim(full, 8); }),
            "assertion failed: len < self.capacity()");
}

// ---- Read shapes -----------------------------------------------------------

TEST(ReadShapeHeuristic, ScalesTheBlockShapeWithinTheReadSize) {
  // Budgets of 4096 and 16384 elements of 4 bytes; dim 1 weighted.
  const ArraySpecOwned spec = make_spec(
      {16384, 65536},
      ArraySpecDynamic::make(std::array<uint32_t, 2>{64, 512}, DimBitmap::all_clear(2), weights({0, 65535}),
                             Order{0, 1}, 2.0f));
  // Weighted dim 1 grows past the region's 600 and is reported at the node's 1000. Dim 0 is cut
  // from 64 to 32.
  EXPECT_EQ(spec.as_spec().read_shape_heuristic(Shape{1000, 600}, Shape{1000, 1000}, 4), (DimDyn{32, 1000}));
  // Without the weight dim 1 cannot grow.
  const ArraySpecOwned flat = make_spec(
      {16384, 65536},
      ArraySpecDynamic::make(std::array<uint32_t, 2>{64, 512}, DimBitmap::all_clear(2), weights({0, 0}), Order{0, 1},
                             1.0f));
  // Dim 1 stays at the block's 512, and 32 × 512 = 16384 elements, the larger budget.
  EXPECT_EQ(flat.as_spec().read_shape_heuristic(Shape{1000, 600}, Shape{1000, 1000}, 4), (DimDyn{32, 512}));
}

TEST(ReadShapeHeuristic, ReadSizeBelowOneElementMeansOneElement) {
  const ArraySpecOwned spec = make_spec(
      {1, 2}, ArraySpecDynamic::make(std::array<uint32_t, 2>{4, 4}, DimBitmap::all_clear(2), weights({0, 0}),
                                     Order{0, 1}, 1.0f));
  // Read sizes of 1 and 2 bytes are smaller than one 8-byte element, so the shape is clamped to
  // one element per dim rather than zero.
  EXPECT_EQ(spec.as_spec().read_shape_heuristic(Shape{10, 10}, Shape{10, 10}, 8), (DimDyn{1, 1}));
}

TEST(ReadShapeHeuristic, LeafSpecCoversWholeRows) {
  auto spec = ArrayParams().into_spec(Shape{1000, 1000}, Dtype::plain(ScalarKind::F32), SPEC_KIND_IN_MEMORY, CACHES);
  ASSERT_TRUE(spec);
  // A default leaf spec of 1000×1000 f32 reads whole rows, 8 at a time.
  EXPECT_EQ(spec->as_spec().read_shape_heuristic(Shape{1000, 1000}, Shape{1000, 1000}, 4), (DimDyn{8, 1000}));
  // A dim that reaches the region's extent is reported at the node's full
  // extent; dim 0 grows by a whole factor within 8192 elements.
  EXPECT_EQ(spec->as_spec().read_shape_heuristic(Shape{1000, 20}, Shape{1000, 1000}, 4), (DimDyn{408, 1000}));
}

// ---- Params from a source node ---------------------------------------------

TEST(OverrideFromStorage, FillsOnlyUnsetFields) {
  ArrayParams source_params;
  const std::array<uint32_t, 2> source_block{4, 10};
  ASSERT_TRUE(source_params.block_shape(source_block));
  ASSERT_TRUE(source_params.block_shape_fixed_dims(std::array<bool, 2>{true, false}));
  ASSERT_TRUE(source_params.level(7));
  auto source = source_params.into_spec(Shape{100, 100}, Dtype::plain(ScalarKind::F32), SPEC_KIND_OP, CACHES);
  ASSERT_TRUE(source);
  const ArraySpec spec = source->as_spec();
  // The free dim 1 is widened from 10 to the full 100; the pinned dim 0 keeps its 4.
  ASSERT_EQ(spec.block_shape(), (BlockShape{4, 100}));

  ArrayParams empty;
  empty.override_from_storage(spec);
  EXPECT_EQ(empty.block_shape(), (BlockShape{4, 100}));
  EXPECT_EQ(empty.block_shape_fixed_dims(), bits({true, false}));
  // Block size and read size are filled from what into_spec derived for the source spec.
  EXPECT_EQ(empty.block_size(), 32768u);
  EXPECT_EQ(empty.read_size(), (ReadSize{32768, 131072}));
  EXPECT_EQ(empty.encoder()->level(), 7);
  // tune keeps the pinned extent and derives the free one for the new shape.
  ASSERT_TRUE(empty.tune(Shape{100, 3000}, Dtype::plain(ScalarKind::F32), CACHES));
  // Dim 0 keeps the inherited pin at 4, and only dim 1 is derived again for the 3000-wide shape.
  EXPECT_EQ(empty.block_shape(), (BlockShape{4, 1536}));

  ArrayParams set;
  const std::array<uint32_t, 2> own_block{2, 2};
  ASSERT_TRUE(set.block_shape(own_block));
  set.block_size(100);
  set.read_size(5, 6);
  set.codec();
  const ArrayParams before = set;
  set.override_from_storage(spec);
  // Every field set here wins over the source, so override_from_storage leaves the params
  // unchanged.
  EXPECT_EQ(set, before);

  // Pinned dims alone are replaced together with the inherited block shape.
  ArrayParams pinned_only;
  ASSERT_TRUE(pinned_only.block_shape_fixed_dims(std::array<bool, 2>{false, true}));
  pinned_only.override_from_storage(spec);
  // The user's pin mask {false,true} is dropped along with it, so mask and block shape both come
  // from the source.
  EXPECT_EQ(pinned_only.block_shape(), (BlockShape{4, 100}));
  EXPECT_EQ(pinned_only.block_shape_fixed_dims(), bits({true, false}));
}

}  // namespace test_layout_hints
