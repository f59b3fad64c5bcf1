// The InsertDim and Broadcast views: constructor checks in their order, the
// derived specs, and reads with and without a destination.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vek/ops/shape_ops/broadcast.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vek/storage/layout_hints.hpp"
#include "vek/storage/read_context.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_insert_dim_broadcast {

using namespace vek;
using vek::test::iota;
using vek::test::iota_leaf;
using vek::test::Probe;
using vek::test::strides_of;
using vek::test::VecLeaf;

// A node over a handle that reports a chosen dynamic spec and kind.
class SpecNode final : public ArrayStorage {
 public:
  // Passes reads, shape and dtype through to the input and reports only a spec built from the
  // fixed dynamic part and kind given here.
  SpecNode(ArrayStorageAny input, ArraySpecDynamic dynamic, uint8_t kind)
      : input_(std::move(input)), dynamic_(std::move(dynamic)), kind_(kind) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return input_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  // The shared part is the input's own, so tests can check that derived nodes hand back that same
  // object.
  ArraySpec spec() const override { return ArraySpec(input_.meta().spec.shared, dynamic_, kind_); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Spec", input_); }

 private:
  ArrayStorageAny input_;
  ArraySpecDynamic dynamic_;
  uint8_t kind_;
};

// Leaves hold 1, 2, 3, ...: a zero in a result is never a value read.
ArrayStorageAny leaf(std::vector<uint64_t> shape, bool pooled = false, std::shared_ptr<Probe> probe = nullptr) {
  // Values start at 1, so a zero in a result can only come from an unwritten slot.
  return iota_leaf(std::move(shape), 1, pooled, std::move(probe));
}

// A leaf of shape (5, 6) whose spec is the worked example's: block (2, 6),
// dim 1 pinned, weights (w0, w1), layout (0, 1), cost 2.5.
ArrayStorageAny example_source(uint8_t kind = SPEC_KIND_IN_MEMORY, DimOrder layout = {0, 1}) {
  // The two dims differ in weight and pin, so a test can see where each source dim's entries land
  // after a dim is inserted or stretched.
  const ScaleWeights weights = {ScaleWeight{100}, ScaleWeight{200}};
  const bool pinned[] = {false, true};
  ArraySpecDynamic d =
      ArraySpecDynamic::make(BlockShape{2, 6}, DimBitmap::from_bools(pinned), weights, layout, 2.5f);
  return ArrayStorageAny::make(SpecNode(leaf({5, 6}), std::move(d), kind));
}

// The elements of a buffer over a region of `extents`, in C order.
std::vector<int32_t> gather(const StridedBuf& buf, std::vector<uint64_t> extents) {
  // Works only for 4-byte int32 elements.
  std::vector<int32_t> out;
  uint64_t total = 1;
  for (uint64_t e : extents) total *= e;
  const uint8_t* base = buf.data().bytes.data();
  // For each C-order flat index, coordinates are peeled off from the last dim (rest % extent, then
  // divide) and multiplied by that dim's byte stride; extents {2,2}, flat 3 gives coordinates
  // (1,1), offset stride0 + stride1. Zero strides repeat elements.
  for (uint64_t flat = 0; flat < total; ++flat) {
    uint64_t rest = flat;
    int64_t offset = 0;
    for (size_t d = extents.size(); d-- > 0;) {
      offset += static_cast<int64_t>(rest % extents[d]) * buf.strides()[d];
      rest /= extents[d];
    }
    int32_t v;
    // memcpy reads the int32 without relying on the offset's alignment.
    std::memcpy(&v, base + offset, 4);
    out.push_back(v);
  }
  return out;
}

// Gives "<ok>" on success, so one EXPECT_EQ covers both outcomes.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// ---- InsertDim ---------------------------------------------------------------

TEST(InsertDim, ChecksRankFirstThenGapsInTheOrderGiven) {
  // Seven zero gaps are valid values, but rank 2 + 7 = 9 exceeds the limit of 8, and rank is
  // checked first.
  const std::vector<size_t> too_many(7, 0);
  auto r = InsertDim::make(leaf({2, 3}), too_many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooManyDimensions);
  EXPECT_EQ(r.error().message(), "Too many dimensions: 9 (max=8)");

  // Gaps are checked in the order given: 4 is reported and 3, also out of 0..=2, is never reached.
  const std::vector<size_t> bad = {1, 4, 3};
  r = InsertDim::make(leaf({2, 3}), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
  EXPECT_EQ(r.error().message(), "dim 4 out of bounds for array of ndim 2 (gap indices must be in 0..=2)");

  // The source is released on failure.
  auto probe = std::make_shared<Probe>();
  // Gap 2 is out of range for rank 1. The probe counts destructions, showing the leaf moved into
  // the failed make is destroyed exactly once.
  EXPECT_FALSE(InsertDim::make(leaf({2}, false, probe), size_t{2}));
  EXPECT_EQ(probe->destroyed.load(), 1);
}

TEST(InsertDim, DerivesShapeAndSpecFromTheGaps) {
  // Gap indices are positions between source dims. On (5, 6), gap 2 adds a unit dim after dim 1
  // and gap 0 adds one before dim 0, giving (1, 5, 6, 1), with the source dims at positions 1 and
  // 2.
  const std::vector<size_t> gaps = {2, 0};
  const ArrayStorageAny src = example_source();
  const InsertDim node = expect_ok(InsertDim::make(src, gaps), "make");
  EXPECT_EQ(DimDyn::from(node.shape()), (DimDyn{1, 5, 6, 1}));
  EXPECT_TRUE(std::ranges::equal(node.source_positions(), std::vector<uint8_t>{1, 2}));

  const ArraySpec spec = node.spec();
  // New dims get block extent 1, no pin and weight 0; the source's entries move to their new
  // positions.
  EXPECT_EQ(spec.block_shape(), (BlockShape{1, 2, 6, 1}));
  const bool pinned[] = {false, false, true, false};
  EXPECT_EQ(spec.block_shape_fixed_dims(), DimBitmap::from_bools(pinned));
  EXPECT_EQ(spec.scale_weights(), (ScaleWeights{ScaleWeight{0}, ScaleWeight{100}, ScaleWeight{200}, ScaleWeight{0}}));
  EXPECT_EQ(spec.read_layout_order(), (DimOrder{0, 1, 2, 3}));
  EXPECT_EQ(spec.scale_order(), scale_order_from_weights(spec.scale_weights(), spec.read_layout_order()));
  EXPECT_EQ(spec.elementwise_cost(), 2.5f);
  // Pointer equality: the spec shares the source's shared object rather than a copy.
  EXPECT_EQ(spec.shared().get(), src.meta().spec.shared.get());  // the source's shared part itself
  EXPECT_EQ(node.dtype(), src.dtype());
  EXPECT_EQ(node.info().name(), "InsertDim");
  EXPECT_EQ(&node.info().child(0), &node.source());

  // Several new dims in one gap follow one another.
  const std::vector<size_t> same = {1, 1};
  // A repeated gap places both new dims side by side at that gap.
  EXPECT_EQ(DimDyn::from(expect_ok(InsertDim::make(leaf({2, 3}), same), "make").shape()), (DimDyn{2, 1, 1, 3}));
}

TEST(InsertDim, RenumbersTheLayoutOrderAndKeepsTheInMemoryKind) {
  // Source layout (1, 0) with a unit dim at 1 gives (1, 2, 0). An in-memory kind is kept, while
  // block-compressed and op sources both yield the op kind.
  const InsertDim node = expect_ok(InsertDim::make(example_source(SPEC_KIND_IN_MEMORY, {1, 0}), size_t{1}), "make");
  EXPECT_EQ(node.spec().read_layout_order(), (DimOrder{1, 2, 0}));
  EXPECT_EQ(node.spec().kind(), SPEC_KIND_IN_MEMORY);
  EXPECT_EQ(expect_ok(InsertDim::make(example_source(SPEC_KIND_BLOCK_COMPRESSED), size_t{0}), "m").spec().kind(),
            SPEC_KIND_OP);
  EXPECT_EQ(expect_ok(InsertDim::make(example_source(SPEC_KIND_OP), size_t{0}), "m").spec().kind(), SPEC_KIND_OP);
}

// The region also has the wrong rank here, yet the out buffer's stride count is what gets
// reported; without an out buffer the region's rank is reported. In too_far, dim 1 is the inserted
// unit dim, so 0..2 exceeds its size 1.
TEST(InsertDim, ReadChecksOutBufferBeforeTheRegion) {
  const InsertDim node = expect_ok(InsertDim::make(leaf({2, 3}), size_t{1}), "make");
  ReadContext ctx;
  std::vector<uint8_t> mem(64);
  const int64_t s2[] = {12, 4};
  StridedBuf wrong_rank = StridedBuf::writable(mem, s2);
  const Region bad_rank = {{0, 2}, {0, 1}};
  EXPECT_EQ(error_of(node.read_data(bad_rank, ctx, &wrong_rank)), "out buffer has 2 strides but array has 3 dimensions");
  EXPECT_EQ(error_of(node.read_data(bad_rank, ctx, nullptr)),
            "Index has different number of dimensions 2 than shape 3");
  const Region too_far = {{0, 2}, {0, 2}, {0, 3}};
  EXPECT_EQ(error_of(node.read_data(too_far, ctx, nullptr)),
            "Index range 0..2 out of bounds for shape dimension 1 with size 1");
}

TEST(InsertDim, ReadsWithoutCopying) {
  ReadContext ctx;
  // For both leaf kinds, the result keeps the source buffer's kind and has stride 0 on the
  // inserted dim. Columns 1..3 of the 2x3 leaf holding 1..6 give 2, 3, 5, 6.
  for (bool pooled : {false, true}) {
    const InsertDim node = expect_ok(InsertDim::make(leaf({2, 3}, pooled), size_t{1}), "make");
    const Region region = {{0, 2}, {0, 1}, {1, 3}};
    const StridedBuf buf = expect_ok(node.read_data(region, ctx, nullptr), "read");
    EXPECT_EQ(buf.kind(), pooled ? StridedBuf::Kind::Pooled : StridedBuf::Kind::ReadOnlyView);
    ASSERT_EQ(buf.ndim(), 3u);
    EXPECT_EQ(buf.strides()[1], 0);
    EXPECT_EQ(gather(buf, {2, 1, 2}), (std::vector<int32_t>{2, 3, 5, 6}));
  }

  // Into a destination: the source writes straight into it.
  const InsertDim node = expect_ok(InsertDim::make(leaf({2, 3}), std::vector<size_t>{0, 2}), "make");
  std::vector<int32_t> dst(6, -1);
  // Strides 12 and 4 are the C-order int32 layout of 2x3.
  const int64_t strides[] = {0, 12, 4, 0};  // stride 0 on the unit dims
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(dst.data()), 24}, strides);
  const Region all = {{0, 1}, {0, 2}, {0, 3}, {0, 1}};
  // The result is a writable view over dst itself, at the same address with the caller's strides.
  const StridedBuf r = expect_ok(node.read_data(all, ctx, &out), "read");
  EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
  EXPECT_EQ(r.data().bytes.data(), reinterpret_cast<uint8_t*>(dst.data()));
  EXPECT_EQ(strides_of(r), (std::vector<int64_t>{0, 12, 4, 0}));
  EXPECT_EQ(dst, iota<int32_t>(6, 1));
}

// Dim 1's range 1..1 is empty, so the result has rank 3 but the leaf's read hook never runs; a
// non-empty range then reads it once.
TEST(InsertDim, EmptyRegionDoesNotReadTheSource) {
  VecLeaf l = VecLeaf::of<int32_t>({2, 3}, iota<int32_t>(6, 1));
  int reads = 0;
  l.on_read = [&] { ++reads; };
  const InsertDim node = expect_ok(InsertDim::make(ArrayStorageAny::make(std::move(l)), size_t{0}), "make");
  ReadContext ctx;
  const Region empty = {{0, 1}, {1, 1}, {0, 3}};
  const StridedBuf buf = expect_ok(node.read_data(empty, ctx, nullptr), "read");
  EXPECT_EQ(buf.ndim(), 3u);
  EXPECT_EQ(reads, 0);
  const Region some = {{0, 1}, {1, 2}, {0, 3}};
  (void)expect_ok(node.read_data(some, ctx, nullptr), "read");
  EXPECT_EQ(reads, 1);
}

// ---- Broadcast ---------------------------------------------------------------

TEST(Broadcast, ChecksRankThenOverflowThenEachDim) {
  // Rank is checked first, then the byte-size overflow, then each dim; only a length that matches,
  // or a length of 1, may change.
  const uint64_t rank[] = {2, 3, 4};
  const uint64_t overflow_and_bad[] = {uint64_t{1} << 62, 5};  // dim 1 is bad too, but overflow is checked first
  const uint64_t bad_dims[] = {2, 4};

  auto r = Broadcast<ArrayStorageAny>::make(leaf({2, 3}), rank);
  EXPECT_EQ(error_of(r), "broadcast new_shape has 3 dims but array has 2 dims");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
  r = Broadcast<ArrayStorageAny>::make(leaf({1, 3}), overflow_and_bad);
  EXPECT_EQ(error_of(r), "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 5]");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidShapeOperation);
  r = Broadcast<ArrayStorageAny>::make(leaf({2, 3}), bad_dims);
  EXPECT_EQ(error_of(r), "cannot broadcast dim 1 from length 3 to length 4");

  auto probe = std::make_shared<Probe>();
  // The leaf moved into the failed make is destroyed exactly once.
  EXPECT_FALSE(Broadcast<ArrayStorageAny>::make(leaf({2, 3}, false, probe), bad_dims));
  EXPECT_EQ(probe->destroyed.load(), 1);
}

TEST(Broadcast, StretchedDimsGetFullWeightAndLoseTheirPin) {
  // (5, 6) cannot stretch; put a unit dim in front and stretch that and
  // nothing else, then check a full-rank source whose pinned dim stretches.
  const uint64_t target[] = {4, 5, 6};
  // inner has shape (1, 5, 6) from the worked example, and the target stretches only dim 0, from 1
  // to 4.
  const InsertDim inner = expect_ok(InsertDim::make(example_source(), size_t{0}), "insert");
  const ArraySpecDynamic inner_spec = inner.dynamic_spec();
  const Broadcast<InsertDim> node = expect_ok(Broadcast<InsertDim>::make(inner, target), "broadcast");
  const ArraySpec spec = node.spec();
  EXPECT_TRUE(std::ranges::equal(node.expanded(), std::vector<bool>{true, false, false}));
  // Broadcast reports the op kind even though the leaf below is in-memory and InsertDim kept that
  // kind.
  EXPECT_EQ(spec.kind(), SPEC_KIND_OP);
  EXPECT_EQ(spec.block_shape(), inner_spec.block_shape);
  EXPECT_EQ(spec.read_layout_order(), inner_spec.read_layout_order);
  EXPECT_EQ(spec.elementwise_cost(), 2.5f);
  // The stretched dim gets ScaleWeight::one() while the others keep their weights; the expected
  // scale order follows from these weights.
  EXPECT_EQ(spec.scale_weights(), (ScaleWeights{ScaleWeight::one(), ScaleWeight{100}, ScaleWeight{200}}));
  EXPECT_EQ(spec.scale_order(), (DimOrder{1, 2, 0}));
  // The shared part passes unchanged through both nodes to the SpecNode's leaf.
  EXPECT_EQ(spec.shared().get(), node.source().source().meta().spec.shared.get());
  EXPECT_EQ(node.info().name(), "Broadcast");
  EXPECT_EQ(node.info().child(0).info().name(), "InsertDim");

  const ScaleWeights w = {ScaleWeight{0}, ScaleWeight{0}};
  const bool pinned[] = {true, true};
  // Both dims are pinned with weight 0. Stretching (1, 3) to (7, 3) unpins dim 0 and gives it
  // weight one, while dim 1 keeps both its pin and its weight.
  ArraySpecDynamic d = ArraySpecDynamic::make(BlockShape{1, 3}, DimBitmap::from_bools(pinned), w, DimOrder{0, 1}, 1.0f);
  const ArrayStorageAny src = ArrayStorageAny::make(SpecNode(leaf({1, 3}), std::move(d), SPEC_KIND_IN_MEMORY));
  const uint64_t rows[] = {7, 3};
  const Broadcast<ArrayStorageAny> b = expect_ok(Broadcast<ArrayStorageAny>::make(src, rows), "broadcast");
  const bool only_dim1[] = {false, true};
  EXPECT_EQ(b.spec().block_shape_fixed_dims(), DimBitmap::from_bools(only_dim1));
  EXPECT_EQ(b.spec().scale_weights(), (ScaleWeights{ScaleWeight::one(), ScaleWeight{0}}));
  EXPECT_EQ(b.spec().shared().get(), src.meta().spec.shared.get());
  EXPECT_EQ(b.dtype(), src.dtype());
}

// The opposite order from InsertDim: the out-of-range region is reported even though the out
// buffer's rank is wrong too.
TEST(Broadcast, ReadChecksTheRegionBeforeTheOutBuffer) {
  const uint64_t target[] = {4, 3};
  const Broadcast<ArrayStorageAny> node = expect_ok(Broadcast<ArrayStorageAny>::make(leaf({1, 3}), target), "make");
  ReadContext ctx;
  std::vector<uint8_t> mem(64);
  const int64_t s1[] = {4};
  StridedBuf wrong_rank = StridedBuf::writable(mem, s1);
  const Region bad_range = {{0, 5}, {0, 3}};
  EXPECT_EQ(error_of(node.read_data(bad_range, ctx, &wrong_rank)),
            "Index range 0..5 out of bounds for shape dimension 0 with size 4");
  const Region ok = {{0, 4}, {0, 3}};
  EXPECT_EQ(error_of(node.read_data(ok, ctx, &wrong_rank)), "out buffer has 1 strides but array has 2 dimensions");
}

TEST(Broadcast, ReadsTheSourceOnceAndStretchesWithZeroStrides) {
  ReadContext ctx;
  for (bool pooled : {false, true}) {
    VecLeaf l = VecLeaf::of<int32_t>({1, 3}, iota<int32_t>(3, 1), pooled);
    int reads = 0;
    l.on_read = [&] { ++reads; };
    const uint64_t target[] = {4, 3};
    const Broadcast<ArrayStorageAny> node =
        expect_ok(Broadcast<ArrayStorageAny>::make(ArrayStorageAny::make(std::move(l)), target), "make");

    // Each read_data reads the source exactly once. Rows 1..3 all alias the single source row
    // through stride 0, so columns 0..2 give 1, 2, 1, 2.
    const Region region = {{1, 3}, {0, 2}};
    const StridedBuf view = expect_ok(node.read_data(region, ctx, nullptr), "read");
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(view.kind(), pooled ? StridedBuf::Kind::Pooled : StridedBuf::Kind::ReadOnlyView);
    EXPECT_EQ(view.strides()[0], 0);
    EXPECT_EQ(gather(view, {2, 2}), (std::vector<int32_t>{1, 2, 1, 2}));

    std::vector<int32_t> dst(4, -1);
    // Element (i, j) lands at byte 4i + 8j, which is dst index i + 2j, so the equal rows give 1,
    // 1, 2, 2.
    const int64_t strides[] = {4, 8};  // column-major destination
    StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(dst.data()), 16}, strides);
    const StridedBuf r = expect_ok(node.read_data(region, ctx, &out), "read");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
    EXPECT_EQ(dst, (std::vector<int32_t>{1, 1, 2, 2}));

    // An empty region still reads the source once, and writes nothing.
    const Region empty = {{2, 2}, {0, 3}};
    std::fill(dst.begin(), dst.end(), -1);
    (void)expect_ok(node.read_data(empty, ctx, &out), "read");
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(dst, std::vector<int32_t>(4, -1));
  }
}

// Over a length-3 leaf with a unit dim in front, the stretched dim 0 gets stride 0 and dim 1 keeps
// the int32 stride 4.
TEST(Broadcast, OverAnInsertDimReadsTheLowerRankSource) {
  const uint64_t target[] = {2, 3};
  const Broadcast<InsertDim> node =
      expect_ok(Broadcast<InsertDim>::make(expect_ok(InsertDim::make(leaf({3}), size_t{0}), "insert"), target), "b");
  ReadContext ctx;
  const Region all = {{0, 2}, {0, 3}};
  const StridedBuf buf = expect_ok(node.read_data(all, ctx, nullptr), "read");
  EXPECT_EQ(strides_of(buf), (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(gather(buf, {2, 3}), (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));

  // A unit dim may become 0 long; the source is still read over its element.
  const uint64_t none[] = {0, 3};
  const Broadcast<InsertDim> zero =
      expect_ok(Broadcast<InsertDim>::make(expect_ok(InsertDim::make(leaf({3}), size_t{0}), "insert"), none), "b");
  const Region empty = {{0, 0}, {0, 3}};
  EXPECT_TRUE(zero.read_data(empty, ctx, nullptr));
}

}  // namespace test_insert_dim_broadcast
