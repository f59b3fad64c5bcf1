/*
 * Tests two iterators over n-dimensional index boxes. NdIter, built directly or through
 * NdIterBuilder, yields each index of a half-open box in row-major order, carrying an extension
 * value: a running strided offset, the part of a region that falls in each block, or a pair of
 * both. The tests check it against the boxed_indices odometer. NdIterUnordered reorders and merges
 * the dims of up to N strided operands and passes runs of (offsets, length, strides) to walk or
 * walk_inline. The tests check the reduced shape, strides and flags, that the runs cover every
 * element once, and that neither iterator allocates while stepping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "alloc_counter.hpp"
#include "vek/util/iter/nd_iter.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace test_nd_iter {

using namespace vek;

using Idx = std::vector<uint64_t>;

template <typename D>
D make_dim(const Idx& v) {
  // Goes through a span, so one helper builds both DimDyn and the fixed-rank Dim<N> types from a
  // vector.
  return D::from(std::span<const uint64_t>(v));
}
template <typename D>
Idx to_vec(const D& d) {
  return Idx(d.span().begin(), d.span().end());
}

// Every index of the box [begin, end) in row-major order.
std::vector<Idx> boxed_indices(const Idx& begin, const Idx& end) {
  std::vector<Idx> out;
  // Any dim with begin == end makes the box empty, so no index is returned.
  for (size_t d = 0; d < begin.size(); ++d)
    if (begin[d] == end[d]) return out;
  // The last dim is bumped first. When it reaches its end it resets to begin and the carry moves
  // one dim left, and a carry out of dim 0 ends the walk. For begin {1, 5} and end {3, 7} this
  // gives {1, 5}, {1, 6}, then dim 1 wraps and dim 0 steps: {2, 5}, {2, 6}, and dim 0 reaching 3
  // stops it.
  Idx i = begin;
  for (;;) {
    out.push_back(i);
    size_t d = i.size();
    while (d > 0) {
      --d;
      if (++i[d] < end[d]) break;
      i[d] = begin[d];
      if (d == 0) return out;
    }
    // A rank-zero box has no dim to bump, so it yields exactly one empty index.
    if (i.empty()) return out;
  }
}

template <typename D, typename E>
std::vector<NdIterItem<D, typename E::Value>> collect(NdIter<D, E> it) {
  std::vector<NdIterItem<D, typename E::Value>> out;
  while (auto item = it.next()) out.push_back(*item);
  // After the iterator has been drained, one more next() must still report the end.
  EXPECT_FALSE(it.next().has_value());
  return out;
}

// ---- NdIter ------------------------------------------------------------------

TEST(NdIter, RankZeroBoxYieldsOneEmptyItem) {
  // The product over no dims is one element, so rank zero gives a single item whose index is
  // empty.
  auto items = collect(NdIterBuilder<DimDyn>(DimDyn{}, DimDyn{}).build());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].index.size(), 0u);
}

TEST(NdIter, ZeroExtentYieldsNothing) {
  // One dim with begin == end empties the box whatever the other extents are. The second call
  // checks the same for a fixed rank.
  EXPECT_TRUE(collect(NdIterBuilder<DimDyn>(DimDyn{0, 0, 0}, DimDyn{2, 0, 3}).build()).empty());
  EXPECT_TRUE(collect(NdIterBuilder<Dim<2>>(Dim<2>{{4, 4}}, Dim<2>{{4, 9}}).build()).empty());
}

TEST(NdIter, VisitsBoxRowMajorFromBegin) {
  std::vector<Idx> got;
  for (const auto& item : collect(NdIterBuilder<DimDyn>(DimDyn{1, 5}, DimDyn{3, 8}).build()))
    got.push_back(to_vec(item.index));
  // The last dim runs fastest, and the indices start at begin, not at zero.
  EXPECT_EQ(got, (std::vector<Idx>{{1, 5}, {1, 6}, {1, 7}, {2, 5}, {2, 6}, {2, 7}}));
}

TEST(NdIter, StridesOffsetFollowsIndex) {
  const uint64_t s0 = 1000, s1 = 7;
  // The offset starts at the given 0 at begin, so each item's offset is i0 * s0 + i1 * s1.
  auto it = NdIter<DimDyn, NdIterExtStridesOffset<DimDyn>>::new_with_begin(DimDyn{0, 0}, DimDyn{2, 3},
                                                                              {DimDyn{s0, s1}, 0});
  std::vector<uint64_t> offsets;
  for (const auto& item : collect(it)) offsets.push_back(item.value);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, s1, 2 * s1, s0, s0 + s1, s0 + 2 * s1}));
}

TEST(NdIter, BrokenPreconditionsPanic) {
  // In order, these panic on: begin above end; begin and end of different rank; a stride list of a
  // rank other than the box; a block region whose begin exceeds its end; a block size of zero; and
  // block sizes of a rank other than the iterator's.
  EXPECT_THROW(NdIterBuilder<DimDyn>(DimDyn{3}, DimDyn{2}).build(), Panic);
  EXPECT_THROW(NdIterBuilder<DimDyn>(DimDyn{0}, DimDyn{2, 2}).build(), Panic);
  using Ext = NdIterExtStridesOffset<DimDyn>;
  EXPECT_THROW((NdIter<DimDyn, Ext>::new_with_begin(DimDyn{0, 0}, DimDyn{2, 2}, Ext{DimDyn{1}, 0})), Panic);
  EXPECT_THROW(NdIterBuilder<DimDyn>(DimDyn{0}, DimDyn{1}).with_block_offset_size_ext(DimDyn{3}, DimDyn{2},
                                                                                          DimDyn{4}),
               Panic);
  EXPECT_THROW(NdIterBuilder<DimDyn>(DimDyn{0}, DimDyn{1}).with_block_offset_size_ext(DimDyn{0}, DimDyn{2},
                                                                                          DimDyn{0}),
               Panic);
  EXPECT_THROW(NdIterBuilder<DimDyn>(DimDyn{0}, DimDyn{1}).with_block_offset_size_ext(DimDyn{0}, DimDyn{2},
                                                                                          DimDyn{4, 4}),
               Panic);
}

// Block extension, one dim: (block, offset, size) per item.
struct BlockCase {
  // b and e bound the region in elements and s is the block size. items lists (block index, offset
  // in block, part size) for each block the region touches.
  uint64_t b, e, s;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> items;
};

class NdIterBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(NdIterBlock, OneDimParts) {
  const BlockCase& c = GetParam();
  // The iterated box is the range of blocks the region touches, from b / s up to ceil(e / s), and
  // an empty box when the region is empty. For 5..17 with s = 4 this is blocks 1..5.
  const uint64_t g0 = c.b / c.s;
  const uint64_t g1 = c.b == c.e ? g0 : (c.e + c.s - 1) / c.s;
  auto it = NdIterBuilder<Dim<1>>(Dim<1>{{g0}}, Dim<1>{{g1}})
                .with_block_offset_size_ext(Dim<1>{{c.b}}, Dim<1>{{c.e}}, Dim<1>{{c.s}})
                .build();
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got;
  for (const auto& item : collect(it)) got.emplace_back(item.index[0], item.value.offset[0], item.value.size[0]);
  EXPECT_EQ(got, c.items);
}

// For 5..17 in blocks of 4, block 1 covers 4..8 and the region starts at 5, so its part is offset
// 1, size 3. Blocks 2 and 3 are whole. Block 4 covers 16..20 and the region ends at 17, so its
// size is 1. The region 6..6 touches no block.
INSTANTIATE_TEST_SUITE_P(Examples, NdIterBlock,
                         testing::Values(BlockCase{5, 17, 4, {{1, 1, 3}, {2, 0, 4}, {3, 0, 4}, {4, 0, 1}}},
                                         BlockCase{4, 12, 4, {{1, 0, 4}, {2, 0, 4}}},
                                         BlockCase{5, 7, 4, {{1, 1, 2}}}, BlockCase{6, 6, 4, {}},
                                         BlockCase{0, 3, 1, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}}));

TEST(NdIter, BlockPartsRestartOnEveryRow) {
  // Region [1, 7) x [3, 9) over blocks 4 x 4: rows of blocks 0..1, columns 0..2.
  auto it = NdIterBuilder<DimDyn>(DimDyn{0, 0}, DimDyn{2, 3})
                .with_block_offset_size_ext(DimDyn{1, 3}, DimDyn{7, 9}, DimDyn{4, 4})
                .build();
  std::vector<std::tuple<Idx, Idx, Idx>> got;
  for (const auto& item : collect(it))
    got.emplace_back(to_vec(item.index), to_vec(item.value.offset), to_vec(item.value.size));
  // In dim 0, block 0 holds rows 1..4 (offset 1, size 3) and block 1 holds rows 4..7 (offset 0,
  // size 3). In dim 1 the parts are offset 3 size 1, then a whole block, then size 1 for column 8,
  // and that column pattern repeats unchanged in the second row of blocks.
  const std::vector<std::tuple<Idx, Idx, Idx>> want = {
      {{0, 0}, {1, 3}, {3, 1}}, {{0, 1}, {1, 0}, {3, 4}}, {{0, 2}, {1, 0}, {3, 1}},
      {{1, 0}, {0, 3}, {3, 1}}, {{1, 1}, {0, 0}, {3, 4}}, {{1, 2}, {0, 0}, {3, 1}},
  };
  EXPECT_EQ(got, want);
}

// Random boxes against the odometer, with a running offset and block parts
// riding along as a pair.
template <typename D>
void check_random_boxes(std::mt19937_64& rng, size_t ndim_lo, size_t ndim_hi) {
  for (int round = 0; round < 150; ++round) {
    const size_t ndim = std::uniform_int_distribution<size_t>(ndim_lo, ndim_hi)(rng);
    Idx rb(ndim), re(ndim), bs(ndim), strides(ndim), gb(ndim), ge(ndim);
    uint64_t cells = 1;
    for (size_t d = 0; d < ndim; ++d) {
      bs[d] = std::uniform_int_distribution<uint64_t>(1, 5)(rng);
      rb[d] = std::uniform_int_distribution<uint64_t>(0, 12)(rng);
      // Once the block count passes 200, later dims get regions of length at most 1 so the box
      // stays small. About one draw in twelve allows length 0, and so an empty box.
      const uint64_t max_len = cells > 200 ? 1 : 9;
      re[d] = rb[d] + std::uniform_int_distribution<uint64_t>(rng() % 12 == 0 ? 0 : 1, max_len)(rng);
      gb[d] = rb[d] / bs[d];
      ge[d] = rb[d] == re[d] ? gb[d] : (re[d] + bs[d] - 1) / bs[d];
      cells *= ge[d] - gb[d];
      // Negative strides are stored as wrapped uint64 values, so the expected offsets below depend
      // on modulo 2^64 sums, as the iterator's do.
      strides[d] = static_cast<uint64_t>(std::uniform_int_distribution<int64_t>(-100, 100)(rng));
    }
    // The builder supplies only begin, end and the block extension. That extension is paired with
    // a strides-offset extension starting at a random value, so both must advance in step with the
    // index.
    const auto builder = NdIterBuilder<D>(make_dim<D>(gb), make_dim<D>(ge))
                             .with_block_offset_size_ext(make_dim<D>(rb), make_dim<D>(re), make_dim<D>(bs));
    using Ext = NdIterExtPair<NdIterExtStridesOffset<D>, NdIterExtBlockOffsetSize<D>>;
    const uint64_t start = rng();
    auto items = collect(NdIter<D, Ext>::new_with_begin(
        builder.begin, builder.end, Ext{{make_dim<D>(strides), start}, builder.extensions}));

    const std::vector<Idx> want = boxed_indices(gb, ge);
    ASSERT_EQ(items.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(to_vec(items[k].index), want[k]);
      uint64_t offset = start;
      for (size_t d = 0; d < ndim; ++d) {
        // The running offset is relative to begin: at block index gb it equals start.
        offset += (want[k][d] - gb[d]) * strides[d];
        // The part of block k in dim d is the region cut to the block.
        const uint64_t lo = std::max(rb[d], want[k][d] * bs[d]);
        const uint64_t hi = std::min(re[d], (want[k][d] + 1) * bs[d]);
        ASSERT_EQ(items[k].value.second.offset[d], lo - want[k][d] * bs[d]);
        ASSERT_EQ(items[k].value.second.size[d], hi - lo);
      }
      ASSERT_EQ(items[k].value.first, offset);
    }
  }
}

TEST(NdIter, RandomBoxesMatchOdometer) {
  std::mt19937_64 rng(1104);
  // DimDyn is tried at ranks 0 to NDIM_MAX and each fixed-rank type at its own rank. One seeded
  // generator runs through all calls, so a failure replays.
  check_random_boxes<DimDyn>(rng, 0, NDIM_MAX);
  check_random_boxes<Dim<1>>(rng, 1, 1);
  check_random_boxes<Dim<2>>(rng, 2, 2);
  check_random_boxes<Dim<3>>(rng, 3, 3);
  check_random_boxes<Dim<4>>(rng, 4, 4);
}

TEST(NdIter, StepsWithoutAllocating) {
  auto it = NdIterBuilder<DimDyn>(DimDyn{0, 0, 0, 0, 0}, DimDyn{2, 3, 1, 4, 5})
                .with_block_offset_size_ext(DimDyn{1, 1, 1, 1, 1}, DimDyn{7, 11, 2, 15, 19}, DimDyn{4, 4, 4, 4, 4});
  // Counting starts after the builder exists, so only build() and the calls to next() are
  // measured.
  test::CountAllocations count;
  auto iter = it.build();
  uint64_t n = 0;
  while (auto item = iter.next()) n += item->value.size[4];
  EXPECT_EQ(count.count(), 0u);
  // The sum of last-dim part sizes shows that the loop really stepped.
  EXPECT_GT(n, 0u);
}

// ---- NdIterUnordered -----------------------------------------------------------

template <size_t N>
struct Run {
  // One callback call: len elements, the k-th at offsets + k * strides for each operand.
  NdOffsets<N> offsets;
  uint64_t len;
  NdOffsets<N> strides;
  friend bool operator==(const Run&, const Run&) = default;
};

template <size_t N>
std::vector<Run<N>> runs_of(const NdIterUnordered<N>& it) {
  std::vector<Run<N>> out;
  it.walk([&](const NdOffsets<N>& o, uint64_t len, const NdOffsets<N>& s) { out.push_back({o, len, s}); });
  return out;
}

NdIterUnordered<1> reduce1(const Idx& shape, const std::vector<int64_t>& strides, ItemLayout layout, bool sort) {
  return NdIterUnordered<1>::new_with(shape, {std::span<const int64_t>(strides)}, {layout}, {sort});
}

struct ReduceCase {
  const char* name;
  Idx shape;
  std::vector<int64_t> strides;
  ItemLayout layout;
  bool sort;
  Idx want_shape;
  Idx want_strides;
  bool aligned, contiguous;
  std::vector<Run<1>> want_runs;
};

class UnorderedReduce : public testing::TestWithParam<ReduceCase> {};

TEST_P(UnorderedReduce, OneOperand) {
  const ReduceCase& c = GetParam();
  // aligned means every reduced stride is a multiple of the operand's alignment, and contiguous
  // means the innermost stride equals the item size. In unaligned_stride the merged stride 10
  // equals the size but is no multiple of 4.
  const auto it = reduce1(c.shape, c.strides, c.layout, c.sort);
  EXPECT_EQ(to_vec(DimDyn(it.shape)), c.want_shape);
  EXPECT_EQ(to_vec(DimDyn(it.strides[0])), c.want_strides);
  EXPECT_EQ(it.aligned[0], c.aligned);
  EXPECT_EQ(it.contiguous[0], c.contiguous);
  // Each run is the innermost reduced dim, and the outer dims are enumerated. In
  // zero_stride_passed_over, dims 2 and 0 move outward past the 0-stride dim and merge into 8
  // steps of 8, leaving eight runs of 3 with stride 0.
  EXPECT_EQ(runs_of(it), c.want_runs);
}

// Extents of 1 are dropped whatever their stride, and an empty result becomes shape {1} with the
// item size as stride. Two adjacent dims merge when the outer stride equals the inner extent times
// the inner stride: 48 = 6 * 8 in drop_and_merge, or 24 = 3 * 8 once {3, 4} with strides {8, 24}
// is sorted. Unsorted, 8 is not 4 * 24, so three runs remain. In negative_inner the -8 dim ends
// outermost, giving start offsets 0, -8 and -16 wrapped.
INSTANTIATE_TEST_SUITE_P(
    Examples, UnorderedReduce,
    testing::Values(
        ReduceCase{"rank0", {}, {}, {4, 4}, true, {1}, {4}, true, true, {{{0}, 1, {4}}}},
        ReduceCase{"ones", {1, 1, 1}, {5, 7, 9}, {4, 4}, true, {1}, {4}, true, true, {{{0}, 1, {4}}}},
        ReduceCase{"zero_extent", {3, 0, 5}, {40, 8, 8}, {8, 8}, true, {0}, {8}, true, true, {{{0}, 0, {8}}}},
        ReduceCase{"drop_and_merge", {4, 1, 6}, {48, 999, 8}, {8, 8}, true, {24}, {8}, true, true,
                   {{{0}, 24, {8}}}},
        ReduceCase{"transposed_sorted", {3, 4}, {8, 24}, {8, 8}, true, {12}, {8}, true, true, {{{0}, 12, {8}}}},
        ReduceCase{"transposed_unsorted",
                   {3, 4},
                   {8, 24},
                   {8, 8},
                   false,
                   {3, 4},
                   {8, 24},
                   true,
                   false,
                   {{{0}, 4, {24}}, {{8}, 4, {24}}, {{16}, 4, {24}}}},
        ReduceCase{"zero_stride_passed_over",
                   {2, 3, 4},
                   {8, 0, 16},
                   {8, 8},
                   true,
                   {8, 3},
                   {8, 0},
                   true,
                   false,
                   {{{0}, 3, {0}}, {{8}, 3, {0}}, {{16}, 3, {0}}, {{24}, 3, {0}}, {{32}, 3, {0}}, {{40}, 3, {0}},
                    {{48}, 3, {0}}, {{56}, 3, {0}}}},
        ReduceCase{"broadcast_outer_keeps_order", {2, 3}, {0, 8}, {8, 8}, true, {2, 3}, {0, 8}, true, true,
                   {{{0}, 3, {8}}, {{0}, 3, {8}}}},
        ReduceCase{"equal_strides_stable", {2, 3}, {8, 8}, {8, 8}, true, {2, 3}, {8, 8}, true, true,
                   {{{0}, 3, {8}}, {{8}, 3, {8}}}},
        ReduceCase{"unaligned_stride", {2, 3}, {30, 10}, {10, 4}, true, {6}, {10}, false, true, {{{0}, 6, {10}}}},
        ReduceCase{"negative_inner", {2, 3}, {24, -8}, {8, 8}, true, {3, 2}, {static_cast<uint64_t>(-8), 24},
                   true, false,
                   {{{0}, 2, {24}}, {{static_cast<uint64_t>(-8)}, 2, {24}}, {{static_cast<uint64_t>(-16)}, 2, {24}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both operands are flagged, but only operand 0's strides decide the order. The dims swap to put
// its 24 outside, and operand 1 follows, leaving its innermost stride at 32, so it is not
// contiguous.
TEST(NdIterUnordered, FirstFlaggedOperandDecidesOrder) {
  const Idx shape{3, 4};
  const std::vector<int64_t> a{8, 24}, b{32, 8};
  const auto it = NdIterUnordered<2>::new_with(shape, {std::span<const int64_t>(a), std::span<const int64_t>(b)},
                                               {ItemLayout{8, 8}, ItemLayout{8, 8}}, {true, true});
  EXPECT_EQ(to_vec(DimDyn(it.shape)), (Idx{4, 3}));
  EXPECT_EQ(to_vec(DimDyn(it.strides[0])), (Idx{24, 8}));
  EXPECT_EQ(to_vec(DimDyn(it.strides[1])), (Idx{8, 32}));
  EXPECT_TRUE(it.contiguous[0]);
  EXPECT_FALSE(it.contiguous[1]);
  // The second operand decides when the first may not.
  const auto it2 = NdIterUnordered<2>::new_with(shape, {std::span<const int64_t>(a), std::span<const int64_t>(b)},
                                                {ItemLayout{8, 8}, ItemLayout{8, 8}}, {false, true});
  // With operand 0 unflagged, operand 1's strides {32, 8} are already outer-first, so nothing
  // moves.
  EXPECT_EQ(to_vec(DimDyn(it2.strides[1])), (Idx{32, 8}));
}

TEST(NdIterUnordered, EqualStridesEndTheScan) {
  // Dim 2 ties with dim 1 in operand 0 (operand 1 is 0 there), so it stays
  // put, although operand 1 would put it before dim 0 further left.
  const Idx shape{2, 3, 4};
  const std::vector<int64_t> a{0, 8, 8}, b{100, 0, 200};
  const auto it = NdIterUnordered<2>::new_with(shape, {std::span<const int64_t>(a), std::span<const int64_t>(b)},
                                               {ItemLayout{8, 8}, ItemLayout{8, 8}}, {true, true});
  // Nothing merges either: in operand 0, dim 1's stride 8 is not 4 * 8.
  EXPECT_EQ(to_vec(DimDyn(it.shape)), (Idx{2, 3, 4}));
  EXPECT_EQ(to_vec(DimDyn(it.strides[1])), (Idx{100, 0, 200}));
}

TEST(NdIterUnordered, BroadcastOperandMergesOnlyWhenChained) {
  // Zero strides chain with zero strides but not with non-zero ones.
  const Idx shape{3, 5};
  const std::vector<int64_t> dst{20, 4}, zero{0, 0}, row{0, 4};
  auto reduce2 = [&](const std::vector<int64_t>& src) {
    return NdIterUnordered<2>::new_with(shape, {std::span<const int64_t>(dst), std::span<const int64_t>(src)},
                                        {ItemLayout{4, 4}, ItemLayout{4, 4}}, {true, true});
  };
  // dst chains (20 = 5 * 4) and the all-zero operand chains (0 = 5 * 0), so 3 x 5 merges into 15.
  // The row operand has 0 against 5 * 4 = 20, and a merge needs every operand to chain.
  EXPECT_EQ(to_vec(DimDyn(reduce2(zero).shape)), (Idx{15}));
  EXPECT_EQ(to_vec(DimDyn(reduce2(row).shape)), (Idx{3, 5}));
}

TEST(NdIterUnordered, StrideListLengthMismatchPanics) {
  // One stride is given for a rank-2 shape.
  EXPECT_THROW(reduce1({2, 3}, {8}, {8, 8}, true), Panic);
}

// Random layouts: every element is reached exactly once, at the offsets the
// index order gives, whatever order and merging the reduction picks.
template <size_t N>
void check_random_walks(std::mt19937_64& rng) {
  for (int round = 0; round < 200; ++round) {
    const size_t ndim = rng() % (NDIM_MAX + 1);
    Idx shape(ndim);
    uint64_t count = 1;
    for (size_t d = 0; d < ndim; ++d) {
      // Extents run up to 4 while the element count is at most 64, then are 1 or 2. A drawn zero
      // survives only one time in ten, so empty shapes are rare but do occur.
      shape[d] = count > 64 ? 1 + rng() % 2 : rng() % 5;
      if (rng() % 10 != 0 && shape[d] == 0) shape[d] = 1;
      count *= shape[d];
    }
    std::array<std::vector<int64_t>, N> strides;
    std::array<std::span<const int64_t>, N> spans;
    std::array<ItemLayout, N> layouts;
    std::array<bool, N> sort_by;
    for (size_t i = 0; i < N; ++i) {
      const uint16_t size = static_cast<uint16_t>(1 + rng() % 16);
      // Item sizes 1..16 with power-of-two alignments 1..8, which need not divide the size, so the
      // aligned flag is tested both ways.
      layouts[i] = {size, static_cast<uint16_t>(1u << (rng() % 4))};
      sort_by[i] = rng() % 4 != 0;
      // Mostly C-contiguous strides with some dims permuted, flipped or
      // broadcast, so that merging and ordering both happen.
      strides[i].resize(ndim);
      int64_t s = size;
      for (size_t d = ndim; d-- > 0;) {
        strides[i][d] = s;
        // Zero extents count as 1 here so the outer strides are not multiplied to zero.
        s *= static_cast<int64_t>(std::max<uint64_t>(shape[d], 1));
      }
      // The two picked dims may be the same one, in which case nothing changes.
      if (ndim > 1 && rng() % 2) std::swap(strides[i][rng() % ndim], strides[i][rng() % ndim]);
      for (auto& st : strides[i]) {
        const unsigned r = rng() % 12;
        if (r == 0) st = 0;
        if (r == 1) st = -st;
        // Besides zeroing and negating, a stride may become an arbitrary value in -25..24.
        if (r == 2) st = static_cast<int64_t>(rng() % 50) - 25;
      }
      spans[i] = strides[i];
    }
    const auto it = NdIterUnordered<N>::new_with(shape, spans, layouts, sort_by);

    std::vector<NdOffsets<N>> got, got_inline;
    // expand builds a callback that writes each element of every run, per operand, into the given
    // vector.
    auto expand = [](std::vector<NdOffsets<N>>& out) {
      return [&out](const NdOffsets<N>& o, uint64_t len, const NdOffsets<N>& s) {
        for (uint64_t k = 0; k < len; ++k) {
          NdOffsets<N> e;
          for (size_t i = 0; i < N; ++i) e[i] = o[i] + k * s[i];
          out.push_back(e);
        }
      };
    };
    it.walk(expand(got));
    it.walk_inline(expand(got_inline));
    // walk and walk_inline must report the same runs in the same order.
    ASSERT_EQ(got, got_inline);

    std::vector<NdOffsets<N>> want;
    for (const Idx& idx : boxed_indices(Idx(ndim, 0), shape)) {
      NdOffsets<N> e{};
      for (size_t i = 0; i < N; ++i)
        for (size_t d = 0; d < ndim; ++d) e[i] += idx[d] * static_cast<uint64_t>(strides[i][d]);
      want.push_back(e);
    }
    // Both sides are sorted because the reduction may reorder dims. Equal sorted lists mean each
    // index's offset tuple occurs exactly as often as in the plain order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "round " << round;

    // An empty or single-element walk reports every flag set.
    const bool degenerate = count <= 1;
    for (size_t i = 0; i < N; ++i) {
      ASSERT_EQ(it.strides[i].size(), it.shape.size());
      bool aligned = true;
      for (uint64_t st : it.strides[i]) aligned &= st % layouts[i].align == 0;
      // aligned holds when every reduced stride is a multiple of the alignment, and also for any
      // walk of at most one element.
      EXPECT_EQ(it.aligned[i], aligned || degenerate);
      // contiguous holds exactly when the innermost reduced stride equals the item size.
      EXPECT_EQ(it.contiguous[i], it.strides[i].back() == layouts[i].size);
    }
  }
}

TEST(NdIterUnordered, RandomLayoutsVisitEveryElementOnce) {
  std::mt19937_64 rng(1105);
  check_random_walks<1>(rng);
  check_random_walks<2>(rng);
  check_random_walks<3>(rng);
}

TEST(NdIterUnordered, WalksWithoutAllocating) {
  const Idx shape{2, 3, 2, 3, 2, 2};
  const std::vector<int64_t> a{1000, 300, 100, 30, 10, 1}, b{0, 8, 4, 0, 0, 2};
  // Counting starts before new_with, so construction and both walks must all stay off the heap.
  test::CountAllocations count;
  const auto it = NdIterUnordered<2>::new_with(shape, {std::span<const int64_t>(a), std::span<const int64_t>(b)},
                                               {ItemLayout{1, 1}, ItemLayout{2, 2}}, {true, true});
  uint64_t n = 0;
  it.walk([&](const NdOffsets<2>&, uint64_t len, const NdOffsets<2>&) { n += len; });
  it.walk_inline([&](const NdOffsets<2>&, uint64_t len, const NdOffsets<2>&) { n += len; });
  EXPECT_EQ(count.count(), 0u);
  // The shape has 2 * 3 * 2 * 3 * 2 * 2 = 144 elements, and each of the two walks counts them
  // once.
  EXPECT_EQ(n, 2u * 144);
}

}  // namespace test_nd_iter
