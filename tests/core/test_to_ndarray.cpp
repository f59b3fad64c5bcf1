/*
 * Checks to_ndarray_impl, which fills a strided destination with a region of a storage node by
 * reading the region in tiles and copying each tile to its place. RecordingNode puts a spec chosen
 * by the test over a leaf whose element values equal their C-order flat index. It logs every
 * region read through it and can fail one chosen read, so a test compares the log with the
 * expected tiles and the destination with the index values. Dest buffers start at -1, which marks
 * elements no tile wrote. The file also checks region validation, IntoDim's rank check and
 * tree_views_memory_in over a deep tree that shares one buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vek/storage/elementwise_pipeline/into_dim.hpp"
#include "vek/storage/memory_span.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/to_ndarray.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_to_ndarray {

using namespace vek;
using vek::test::iota;
using vek::test::iota_leaf;
using vek::test::PassNode;
using vek::test::VecLeaf;

// An operation node over a leaf, with a spec of its own (block shape and
// read size chosen by the test), that records every region it is asked for
// and can fail a chosen read.
class RecordingNode final : public ArrayStorage {
 public:
  // The log is only borrowed, so the vector must outlive the node and every handle made from it. A
  // fail_at of -1 never equals a log size, so no read fails.
  RecordingNode(ArrayStorageAny input, ArraySpecOwned spec, std::vector<Region>* log, int fail_at = -1)
      : input_(std::move(input)), spec_(std::move(spec)), log_(log), fail_at_(fail_at) {}

  // The check comes before the log entry, so the read numbered fail_at, counted from zero, fails
  // and is not logged, while every earlier read is logged and served by the input. With fail_at 2
  // the third read returns "tile 2 failed".
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    if (static_cast<int>(log_->size()) == fail_at_) return fail(ErrorKind::CodecError, "tile {} failed", fail_at_);
    log_->push_back(Region::from(region));
    return input_.read_data(region, ctx, out);
  }
  // Shape and dtype pass through from the input; only the spec is the node's own, so the tiling
  // under test follows spec_.
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Recording", input_); }

 private:
  ArrayStorageAny input_;
  ArraySpecOwned spec_;
  std::vector<Region>* log_;
  int fail_at_;
};

// A node of shape `shape` holding 0, 1, 2, ... in C order, read in tiles
// that start from `block` with a read-size range of exactly `budget`
// elements.
ArrayStorageAny recorded(std::vector<uint64_t> shape, std::vector<uint32_t> block, uint64_t budget,
                         std::vector<Region>* log, int fail_at = -1) {
  ArrayStorageAny leaf = iota_leaf(shape);
  ArrayParams params;
  expect_ok(params.block_shape(block), "block shape");
  // read_size takes bytes: budget int32 elements times 4, with equal minimum and maximum, so a
  // budget of 1000 allows exactly 4000 bytes.
  params.read_size(budget * 4, budget * 4);
  ArraySpecOwned spec = expect_ok(params.into_spec(shape, Ty<int32_t>::dtype(), SPEC_KIND_OP), "spec");
  return ArrayStorageAny::make(RecordingNode(std::move(leaf), std::move(spec), log, fail_at));
}

Region region(std::initializer_list<Range> r) { return Region::from(std::span<const Range>(r.begin(), r.size())); }

// A C-ordered destination for a region; unset elements hold -1.
struct Dest {
  std::vector<int32_t> data;
  std::vector<int64_t> strides;
  // The view covers all of data as writable bytes, data.size() * 4 long, with the byte strides
  // held in strides.
  StridedBuf view() {
    return StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size() * 4), strides);
  }
};

// Extents are the range lengths and strides are C-ordered for 4-byte items. For example {{1, 4},
// {0, 5}} gives extents (3, 5), 15 elements and strides (20, 4).
Dest c_dest(std::span<const Range> r) {
  std::vector<uint64_t> ext;
  size_t n = 1;
  for (const Range& x : r) {
    ext.push_back(x.len());
    n *= x.len();
  }
  return {std::vector<int32_t>(n, -1), test::c_strides(ext, 4)};
}

// Tiles sit on a grid of 1000 counted from 0, not from the region start 1500, so 1500..3700 splits
// into tiles of 500, 1000 and 700 elements.
TEST(ToNdarray, OneDimTilesOnGridAnchoredAtZero) {
  std::vector<Region> log;
  ArrayStorageAny a = recorded({4000}, {1000}, 1000, &log);
  const Region r = region({{1500, 3700}});
  EXPECT_EQ(to_ndarray_tile_shape(a, r), DimDyn({1000}));
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], region({{1500, 2000}}));
  EXPECT_EQ(log[1], region({{2000, 3000}}));
  EXPECT_EQ(log[2], region({{3000, 3700}}));
  // Destination index i holds source element 1500 + i, whose value is its own index.
  for (size_t i = 0; i < d.data.size(); ++i) ASSERT_EQ(d.data[i], static_cast<int32_t>(1500 + i));
}

TEST(ToNdarray, TwoDimTilesInRowMajorCellOrder) {
  std::vector<Region> log;
  // A budget of 6 elements is exactly one 2 x 3 block, so each tile is one grid cell. Rows 1..4
  // cross the row boundary at 2 and columns 0..5 cross the column boundary at 3, giving four cells
  // logged row by row.
  ArrayStorageAny a = recorded({6, 9}, {2, 3}, 6, &log);
  const Region r = region({{1, 4}, {0, 5}});
  EXPECT_EQ(to_ndarray_tile_shape(a, r), DimDyn({2, 3}));
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
  const std::vector<Region> want = {region({{1, 2}, {0, 3}}), region({{1, 2}, {3, 5}}), region({{2, 4}, {0, 3}}),
                                    region({{2, 4}, {3, 5}})};
  EXPECT_EQ(log, want);
  // Destination (i, j) comes from source row i + 1, column j, in a source with 9 columns.
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 5; ++j) ASSERT_EQ(d.data[i * 5 + j], static_cast<int32_t>((i + 1) * 9 + j));
}

TEST(ToNdarray, DirectReadUpToThreshold) {
  // 0..1000 is one grid cell within one budget and is read in a single call; 0..1001 adds one
  // element from the next cell and takes two reads.
  for (const auto& [end, reads] : std::vector<std::pair<uint64_t, size_t>>{{1000, 1}, {1001, 2}}) {
    std::vector<Region> log;
    ArrayStorageAny a = recorded({4000}, {1000}, 1000, &log);
    const Region r = region({{0, end}});
    Dest d = c_dest(r);
    StridedBuf v = d.view();
    ReadContext ctx;
    ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
    EXPECT_EQ(log.size(), reads) << end;
    EXPECT_EQ(d.data.back(), static_cast<int32_t>(end - 1));
  }
}

TEST(ToNdarray, InMemoryLeafIsReadInOneCallWhateverTheSize) {
  VecLeaf leaf = VecLeaf::of<int32_t>({300, 300}, iota<int32_t>(90000));
  int reads = 0;
  // on_read counts the calls reaching the leaf; the test expects the whole 300 x 300 region to
  // take one.
  leaf.on_read = [&] { ++reads; };
  ArrayStorageAny a = ArrayStorageAny::make(std::move(leaf));
  const Region r = region({{0, 300}, {0, 300}});
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(d.data, iota<int32_t>(90000));
}

TEST(ToNdarray, TilesLandAtTheirPlaceInAStridedDestination) {
  std::vector<Region> log;
  ArrayStorageAny a = recorded({6, 9}, {2, 3}, 6, &log);
  const Region r = region({{0, 6}, {2, 9}});
  // Every second column of a (6, 14) buffer.
  std::vector<int32_t> big(6 * 14, -1);
  // 56 bytes per row is 14 int32 values, and 8 bytes per column skips every second one, so the 7
  // region columns 2..9 land at even j from 0 to 12 and odd j stay -1.
  const std::vector<int64_t> strides = {14 * 4, 8};
  StridedBuf v = StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(big.data()), big.size() * 4), strides);
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
  // More than one read shows the copy really was split into tiles before reaching the strided
  // view.
  EXPECT_GT(log.size(), 1u);
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 14; ++j)
      ASSERT_EQ(big[i * 14 + j], j % 2 ? -1 : static_cast<int32_t>(i * 9 + 2 + j / 2)) << i << "," << j;
}

TEST(ToNdarray, ErrorInThirdTileKeepsTheFirstTwo) {
  std::vector<Region> log;
  // The third read fails; the first two tiles, 1500..2000 and 2000..3000, cover the first 1500
  // destination elements.
  ArrayStorageAny a = recorded({4000}, {1000}, 1000, &log, /*fail_at=*/2);
  const Region r = region({{1500, 3700}});
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  const Status s = to_ndarray_impl(a, r, v, ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tile 2 failed");
  // Tiles are written to the destination as they arrive, so those before the failure remain and
  // everything from the failed tile on stays -1.
  for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(d.data[i], static_cast<int32_t>(1500 + i));
  for (size_t i = 1500; i < d.data.size(); ++i) ASSERT_EQ(d.data[i], -1);
}

// A (64, 100) node laid out with dim 0 innermost (blocks of 64 x 1), with
// a read-size range of 256 to 4096 elements: its own tiles are 64 x 4.
ArrayStorageAny column_major(std::vector<Region>* log, int fail_at = -1) {
  // Values are i * 100 + j, so every element shows its source position.
  ArrayStorageAny leaf = ArrayStorageAny::make(VecLeaf::of<int32_t>({64, 100}, iota<int32_t>(6400)));
  ArrayParams params;
  expect_ok(params.block_shape(std::vector<uint32_t>{64, 1}), "block shape");
  // 256 to 4096 int32 elements, given in bytes.
  params.read_size(256 * 4, 4096 * 4);
  ArraySpecOwned spec = expect_ok(params.into_spec(std::vector<uint64_t>{64, 100}, Ty<int32_t>::dtype(), SPEC_KIND_OP),
                                  "spec");
  // Both orders list dim 1 before dim 0.
  spec.dynamic.read_layout_order = DimOrder{1, 0};
  spec.dynamic.scale_order = DimOrder{1, 0};
  return ArrayStorageAny::make(RecordingNode(std::move(leaf), std::move(spec), log, fail_at));
}

TEST(ToNdarray, TransposingDestinationGetsTilesWideAlongItsLines) {
  const Region r = region({{0, 64}, {0, 100}});
  // Into C order the tiles grow along dim 1 to 256 bytes (64 elements), the
  // read-size maximum allowing; into the node's own order they stay 64 x 4.
  for (const bool c_order : {true, false}) {
    std::vector<Region> log;
    ArrayStorageAny a = column_major(&log);
    Dest d = c_dest(r);
    // Strides (4, 256) put element (i, j) at j * 64 + i, making dim 0 contiguous as in the node's
    // own order.
    if (!c_order) d.strides = {4, 64 * 4};
    EXPECT_EQ(to_ndarray_tile_shape(a, r, d.strides), c_order ? DimDyn({64, 64}) : DimDyn({64, 4}));
    StridedBuf v = d.view();
    ReadContext ctx;
    ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
    // 64 x 64 is 4096 elements, the read-size maximum, so 100 columns need a 64-column tile and a
    // 36-column tile. In node order the 64 x 4 tiles make 100 / 4 = 25 reads.
    if (c_order) EXPECT_EQ(log, (std::vector<Region>{region({{0, 64}, {0, 64}}), region({{0, 64}, {64, 100}})}));
    else EXPECT_EQ(log.size(), 25u);
    for (size_t i = 0; i < 64; ++i)
      for (size_t j = 0; j < 100; ++j)
        ASSERT_EQ(d.data[c_order ? i * 100 + j : j * 64 + i], static_cast<int32_t>(i * 100 + j)) << i << "," << j;
  }
}

TEST(ToNdarray, TransposingReadKeepsTilesBeforeAnError) {
  std::vector<Region> log;
  ArrayStorageAny a = column_major(&log, /*fail_at=*/1);
  // Region columns 10..100 give a destination 90 wide, and the second read fails.
  const Region r = region({{0, 64}, {10, 100}});
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  const Status s = to_ndarray_impl(a, r, v, ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tile 1 failed");
  // The first tile holds columns 10..64 of the grid cell 0..64.
  for (size_t i = 0; i < 64; ++i)
    for (size_t j = 0; j < 90; ++j)
      ASSERT_EQ(d.data[i * 90 + j], j < 54 ? static_cast<int32_t>(i * 100 + 10 + j) : -1) << i << "," << j;
}

// Rows 2..2 hold nothing, so the region is empty. The destination is an empty byte span, and the
// log shows no read reached the node.
TEST(ToNdarray, EmptyRegionReadsNothing) {
  std::vector<Region> log;
  ArrayStorageAny a = recorded({6, 9}, {2, 3}, 6, &log);
  const Region r = region({{2, 2}, {0, 9}});
  StridedBuf v = StridedBuf::writable({}, std::vector<int64_t>{36, 4});
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_buf_slow_dyn(a, r, ctx, &v));
  EXPECT_TRUE(log.empty());
}

TEST(ToNdarray, HigherRanksGoThroughTheDynamicReader) {
  std::vector<Region> log;
  // Five dimensions with blocks of 1 x 1 x 2 x 2 x 5 = 20 elements and a budget of 40, so the
  // region needs several tiles.
  ArrayStorageAny a = recorded({3, 2, 4, 2, 5}, {1, 1, 2, 2, 5}, 40, &log);
  const Region r = region({{0, 3}, {1, 2}, {1, 4}, {0, 2}, {0, 5}});
  Dest d = c_dest(r);
  StridedBuf v = d.view();
  ReadContext ctx;
  ASSERT_TRUE(to_ndarray_impl(a, r, v, ctx));
  EXPECT_GT(log.size(), 1u);
  // The region fixes dim 1 at 1, so the destination holds extents (3, 1, 3, 2, 5) in C order, and
  // each value is the source's flat index with i1 = 1.
  size_t k = 0;
  for (uint64_t i0 = 0; i0 < 3; ++i0)
    for (uint64_t i2 = 1; i2 < 4; ++i2)
      for (uint64_t i3 = 0; i3 < 2; ++i3)
        for (uint64_t i4 = 0; i4 < 5; ++i4)
          ASSERT_EQ(d.data[k++], static_cast<int32_t>((((i0 * 2 + 1) * 4 + i2) * 2 + i3) * 5 + i4));
}

TEST(ToNdarray, ChecksRegionAndDestination) {
  std::vector<Region> log;
  ArrayStorageAny a = recorded({6, 9}, {2, 3}, 6, &log);
  ReadContext ctx;
  std::vector<int32_t> buf(54);
  // 54 int32 values are 216 bytes, the full (6, 9) array with C strides (36, 4), so in each call
  // only the region is wrong.
  StridedBuf v =
      StridedBuf::writable(std::span(reinterpret_cast<uint8_t*>(buf.data()), 216), std::vector<int64_t>{36, 4});
  const Region wrong_rank = region({{0, 6}});
  EXPECT_EQ(to_ndarray_impl(a, wrong_rank, v, ctx).error().message(),
            "Index has different number of dimensions 1 than shape 2");
  const Region too_far = region({{0, 6}, {0, 10}});
  EXPECT_EQ(to_ndarray_impl(a, too_far, v, ctx).error().message(),
            "Index range 0..10 out of bounds for shape dimension 1 with size 9");
}

TEST(IntoDim, ChecksTheCachedRank) {
  ArrayStorageAny a = iota_leaf({5});
  View<ArrayStorageAny> view(a);
  auto ok = IntoDim<View<ArrayStorageAny>, Dim<1>>::make(view);
  ASSERT_TRUE(ok);
  // The wrapper refers to the very handle it was made from, not to a copy.
  EXPECT_EQ(&ok->handle(), &a);
  EXPECT_EQ(ok->shape()[0], 5u);
  auto bad = IntoDim<View<ArrayStorageAny>, Dim<2>>::make(view);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidShapeOperation);
  EXPECT_EQ(bad.error().message(), "Cannot convert array with shape [5] to dimension with ndim=2");

  // Shape [] has rank 0: a fixed rank of 1 is rejected, while DimDyn accepts it.
  ArrayStorageAny s = iota_leaf({});
  using Rank1 = IntoDim<View<ArrayStorageAny>, Dim<1>>;
  EXPECT_EQ(Rank1::make(View<ArrayStorageAny>(s)).error().message(),
            "Cannot convert array with shape [] to dimension with ndim=1");
  EXPECT_TRUE((IntoDim<View<ArrayStorageAny>, DimDyn>::make(View<ArrayStorageAny>(s))));
}

// A node with the same input twice, as `a + a` has.
class TwiceNode final : public ArrayStorage {
 public:
  // info lists the input twice, so 64 nested TwiceNodes make 2^64 root-to-leaf paths over one
  // shared leaf.
  explicit TwiceNode(ArrayStorageAny input) : input_(std::move(input)) {}
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return input_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override { return input_.spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Twice", input_, input_); }

 private:
  ArrayStorageAny input_;
};

TEST(MemorySpan, FindsPlainBuffersAnywhereInTheTree) {
  std::vector<float> buf(20);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
  // Every second element of the first 10: bytes 0 .. 9 * 8 + 4.
  ArrayStorageAny plain = ArrayStorageAny::make(expect_ok(
      Plain::make(OwnerRef(), bytes, std::vector<uint64_t>{10}, std::vector<uint64_t>{8}, TypeDyn(Ty<float>::dtype()),
                  {}),
      "plain"));
  ArrayStorageAny tree = plain;
  for (int i = 0; i < 64; ++i) tree = ArrayStorageAny::make(TwiceNode(tree));
  tree = ArrayStorageAny::make(PassNode(tree));

  // Maps byte offsets into buf to a ByteSpan of addresses.
  const auto at = [&](size_t from, size_t to) {
    return ByteSpan{reinterpret_cast<uintptr_t>(bytes + from), reinterpret_cast<uintptr_t>(bytes + to)};
  };
  // The plain leaf's last element starts at offset 72 and ends at 76, so a span from 75 overlaps
  // it and one from 76 does not. The empty span 40..40 overlaps nothing although it lies inside.
  EXPECT_TRUE(tree_views_memory_in(tree, at(0, 1)));
  EXPECT_TRUE(tree_views_memory_in(tree, at(75, 200)));
  EXPECT_FALSE(tree_views_memory_in(tree, at(76, 200)));
  EXPECT_FALSE(tree_views_memory_in(tree, at(40, 40)));
  ArrayStorageAny leaf = iota_leaf({5});
  // iota_leaf's data lives in memory of its own, outside buf.
  EXPECT_FALSE(tree_views_memory_in(leaf, at(0, 80)));
}

}  // namespace test_to_ndarray
