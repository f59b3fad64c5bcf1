// The shape nodes where Python cannot reach them: stepped slices, the
// constructor checks that the Python functions pre-empt, derived specs,
// which source reads a read makes (and with which destinations), and
// reads that hand back the source's own memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "storage_test_nodes.hpp"
#include "vek/ops/shape_ops/broadcast.hpp"
#include "vek/ops/shape_ops/concatenate.hpp"
#include "vek/ops/shape_ops/flip.hpp"
#include "vek/ops/shape_ops/permute_dims.hpp"
#include "vek/ops/shape_ops/remove_dim.hpp"
#include "vek/ops/shape_ops/repeat.hpp"
#include "vek/ops/shape_ops/reshape.hpp"
#include "vek/ops/shape_ops/roll.hpp"
#include "vek/ops/shape_ops/slice.hpp"
#include "vek/ops/shape_ops/stack.hpp"
#include "vek/ops/shape_ops/tile.hpp"
#include "vek/storage/layout_hints.hpp"
#include "vek/storage/read_context.hpp"

namespace test_shape_nodes {

using namespace vek;
using vek::test::element_count;
using vek::test::iota;
using vek::test::VecLeaf;

// One read a Recorder saw: its region and the destination it was given.
struct ReadRecord {
  // The region the read asked for, logged as given and before any failure.
  Region region;
  // True when the caller passed a destination. out_strides and out_len then hold its byte strides
  // and byte length; otherwise they stay empty and 0.
  bool with_out = false;
  std::vector<int64_t> out_strides;
  size_t out_len = 0;
};
using ReadLog = std::shared_ptr<std::vector<ReadRecord>>;

// Forwards every read to its input and logs it; reports a chosen kind and,
// optionally, a chosen dynamic spec. A read of a region listed in
// `fail_on` fails.
class Recorder final : public ArrayStorage {
 public:
  // Keeps the input's own dynamic spec, so spec() differs from the input's only in kind. The
  // second constructor substitutes a chosen dynamic spec, as with_spec does.
  Recorder(ArrayStorageAny input, ReadLog log, uint8_t kind = SPEC_KIND_OP)
      : input_(std::move(input)), log_(std::move(log)), dynamic_(input_.meta().spec.dynamic), kind_(kind) {}
  Recorder(ArrayStorageAny input, ReadLog log, ArraySpecDynamic dynamic, uint8_t kind)
      : input_(std::move(input)), log_(std::move(log)), dynamic_(std::move(dynamic)), kind_(kind) {}

  // While empty, no read fails. It must be set before the Recorder is moved into an
  // ArrayStorageAny.
  std::function<bool(std::span<const Range>)> fail_on;

  // Logs before forwarding, so a failed read is still logged and the log keeps the order of calls.
  // The destination pointer is passed on as is, so the input writes into the caller's buffer.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    ReadRecord r{Region::from(region), out != nullptr, {}, 0};
    if (out) {
      r.out_strides.assign(out->strides().begin(), out->strides().end());
      r.out_len = out->data().bytes.size();
    }
    log_->push_back(r);
    if (fail_on && fail_on(region)) return fail(ErrorKind::Io, "read failed");
    return input_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  // Reuses the input's shared spec part; only the dynamic part and the kind are this Recorder's.
  ArraySpec spec() const override { return ArraySpec(input_.meta().spec.shared, dynamic_, kind_); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Recorder", input_); }

 private:
  ArrayStorageAny input_;
  ReadLog log_;
  ArraySpecDynamic dynamic_;
  uint8_t kind_;
};

// A C-ordered int32 leaf holding from, from + 1, ...
ArrayStorageAny leaf(std::vector<uint64_t> shape, int32_t from = 0, bool pooled = false) {
  // Values run from `from` to from + n - 1 in C order. With from 0, each element holds its own
  // flat index, which expected() relies on.
  const uint64_t n = element_count(shape);
  return ArrayStorageAny::make(VecLeaf::of<int32_t>(std::move(shape), iota<int32_t>(n, from), pooled));
}

// That leaf behind a Recorder writing into `log`.
ArrayStorageAny logged(std::vector<uint64_t> shape, ReadLog log, uint8_t kind = SPEC_KIND_OP, int32_t from = 0) {
  // The Recorder sits between the node under test and the leaf, so the log shows exactly which
  // regions the node asked of its source.
  return ArrayStorageAny::make(Recorder(leaf(std::move(shape), from), std::move(log), kind));
}

ReadLog new_log() { return std::make_shared<std::vector<ReadRecord>>(); }

// The elements of a buffer over a region of `extents`, in C order.
std::vector<int32_t> gather(const StridedBuf& buf, const std::vector<uint64_t>& extents) {
  // For each flat C-order index, peels coordinates off from the last dim and adds coordinate times
  // the buffer's byte stride. With extents {2, 3}, flat 4 gives coordinate 1 in dim 1 and 1 in dim
  // 0, so offset = strides[0] + strides[1]. Each element is copied as 4 bytes, so only int32
  // buffers fit.
  std::vector<int32_t> out;
  const uint8_t* base = buf.data().bytes.data();
  for (uint64_t flat = 0; flat < element_count(extents); ++flat) {
    uint64_t rest = flat;
    int64_t offset = 0;
    for (size_t d = extents.size(); d-- > 0;) {
      offset += static_cast<int64_t>(rest % extents[d]) * buf.strides()[d];
      rest /= extents[d];
    }
    int32_t v;
    std::memcpy(&v, base + offset, 4);
    out.push_back(v);
  }
  return out;
}

// The values of a C-ordered source of `shape` (0, 1, ...) at `region`.
std::vector<int32_t> expected(const std::vector<uint64_t>& shape, const Region& region) {
  // Shifts each region coordinate by its range's start and folds it into a C-order index of
  // `shape`, which is the value a from-0 leaf holds there. For shape {4, 6} and region {{1, 3},
  // {2, 4}}, flat 0 is (1, 2), giving 1 x 6 + 2 = 8.
  std::vector<int32_t> out;
  std::vector<uint64_t> extents;
  for (const Range& r : region) extents.push_back(r.len());
  for (uint64_t flat = 0; flat < element_count(extents); ++flat) {
    uint64_t rest = flat, index = 0, stride = 1;
    for (size_t d = extents.size(); d-- > 0;) {
      index += (region[d].start + rest % extents[d]) * stride;
      rest /= extents[d];
      stride *= shape[d];
    }
    out.push_back(static_cast<int32_t>(index));
  }
  return out;
}

std::vector<uint64_t> extents_of(const Region& region) {
  std::vector<uint64_t> e;
  for (const Range& r : region) e.push_back(r.len());
  return e;
}

// A destination over `mem` with row-major (c_order) or column-major
// strides for `extents`.
StridedBuf destination(std::vector<int32_t>& mem, const std::vector<uint64_t>& extents, bool c_order = true) {
  // Byte strides grow from the innermost dim for C order, or from dim 0 otherwise, starting at 4.
  // Extents {2, 3} give {12, 4} in C order and {4, 8} column-major. mem is refilled with -1 so
  // elements no read wrote show up, and mem must outlive the returned buffer.
  std::vector<int64_t> strides(extents.size());
  int64_t step = 4;
  for (size_t k = 0; k < extents.size(); ++k) {
    const size_t d = c_order ? extents.size() - 1 - k : k;
    strides[d] = step;
    step *= static_cast<int64_t>(extents[d]);
  }
  mem.assign(element_count(extents), -1);
  return StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), mem.size() * 4}, strides);
}

// Reads the whole leaf without a destination and checks whether the buffer's first byte falls
// inside that read's byte range. A copy made elsewhere lands outside it.
bool points_into(const StridedBuf& buf, const ArrayStorageAny& leaf_node, ReadContext& ctx) {
  const StridedBuf whole = expect_ok(leaf_node.read_data(full_region(leaf_node.shape()), ctx, nullptr), "leaf");
  const uint8_t* p = buf.data().bytes.data();
  const std::span<const uint8_t> bytes = whole.data().bytes;
  return p >= bytes.data() && p < bytes.data() + bytes.size();
}

// A source of `shape` whose dynamic spec is given.
ArrayStorageAny with_spec(std::vector<uint64_t> shape, BlockShape block, std::vector<bool> fixed,
                          ScaleWeights weights, DimOrder layout) {
  // The 2.0f passed to make is the elementwise cost that the Reshape spec test expects to see
  // carried through.
  ArrayVec<bool, NDIM_MAX> f;
  for (bool b : fixed) f.push_back(b);
  ArraySpecDynamic d = ArraySpecDynamic::make(block, DimBitmap::from_bools(f), weights, layout, 2.0f);
  return ArrayStorageAny::make(Recorder(leaf(std::move(shape)), new_log(), std::move(d), SPEC_KIND_BLOCK_COMPRESSED));
}

// A call that unexpectedly succeeds yields "<ok>", so its table row still fails with a readable
// mismatch.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// ---- Constructor checks the Python functions pre-empt ---------------------------

TEST(ShapeNodes, ConstructorErrorsInTheirOrder) {
  // Dim 2 is one past the last dim of each two-dim leaf below.
  const std::vector<size_t> d2 = {2};
  const std::vector<uint64_t> nine(9, 1);
  // Eight dims of extent 1 reach the NDIM_MAX of 8 named in the messages. Tile rejects this for
  // its extra internal dim, and stacking two such arrays needs a ninth dim.
  const auto eight = [] { return leaf(std::vector<uint64_t>(8, 1)); };
  // Each row pairs the message a make call returned with the exact text it must equal.
  const std::pair<std::string, std::string> cases[] = {
      {error_of(RemoveDim::make(leaf({1, 3}), d2)),
       "dim 2 out of bounds for array of ndim 2 (dim indices must be in 0..2)"},
      {error_of(PermuteDims::make(leaf({1, 3}), std::vector<size_t>{2, 0})), "dim 2 out of bounds for array of ndim 2"},
      {error_of(PermuteDims::make(leaf({1, 3}), std::vector<size_t>{0, 0})), "duplicate dim 0 in dims [0, 0]"},
      {error_of(Flip::make(leaf({1, 3}), d2)), "flip dim 2 is out of bounds for array with ndim 2"},
      {error_of(Roll::make(leaf({1, 3}), 1, 2)), "roll dim 2 is out of bounds for array with ndim 2"},
      {error_of(Tile::make(eight(), 2, 9)),
       "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"},
      {error_of(Tile::make(leaf({3}), 2, 1)), "tile dim 1 is out of bounds for array with ndim 1"},
      {error_of(Repeat::make(leaf({3}), 2, 1)), "repeat dim 1 is out of bounds for array with ndim 1"},
      {error_of(Repeat::make(leaf({3}), uint64_t{1} << 63, 0)),
       "repeat overflow: shape[0] (3) * repeats (9223372036854775808) exceeds u64"},
      {error_of(Concatenate::make({}, 0)), "cannot concatenate zero arrays"},
      {error_of(Concatenate::make({leaf({3})}, 1)), "concat dim 1 out of bounds for arrays with ndim 1"},
      {error_of(Stack::make({}, 0)), "cannot stack zero arrays"},
      {error_of(Stack::make({leaf({3})}, 2)), "dim out of bounds: dim 2 >= array ndim 1"},
      {error_of(Stack::make({eight(), eight()}, 0)), "Too many dimensions: 9 (max=8)"},
      {error_of(Reshape::make(leaf({3}), nine)), "Too many dimensions: 9 (max=8)"},
      {error_of(Slice::make(leaf({3}), std::vector<SliceItem>(2))), "slice has 2 items but array has 1 dims"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// ---- Slice ------------------------------------------------------------------------

TEST(Slice, ResolvesEachDim) {
  // Formats a resolved slice as start..end, step and length, or as the error's message, so each
  // expectation is one string.
  const auto resolve = [](std::optional<int64_t> s, std::optional<int64_t> e, int64_t step, uint64_t size) {
    const Result<DimSlice> r = DimSlice::resolve(SliceItem{s, e, step}, size);
    return r ? fmt::format("{}..{} step {} len {}", r->start, r->end, r->step, r->len()) : r.error().message();
  };
  // -3 on size 10 resolves to start 7 and an open end to 10, and step 2 then picks 7 and 9, so len
  // is 2. Further down, 1..-1 step 3 becomes 1..9 holding 1, 4 and 7.
  EXPECT_EQ(resolve(-3, std::nullopt, 2, 10), "7..10 step 2 len 2");
  EXPECT_EQ(resolve(10, std::nullopt, 1, 10), "10..10 step 1 len 0");
  EXPECT_EQ(resolve(1, -1, 3, 10), "1..9 step 3 len 3");
  // A start of 10, equal to the size, is allowed and gives an empty slice; 11 is not. The rows
  // with step 0 show that start and ordering errors are reported before the step error.
  EXPECT_EQ(resolve(11, std::nullopt, 1, 10), "slice start 11 is out of bounds for dim with size 10");
  EXPECT_EQ(resolve(-11, std::nullopt, 0, 10), "slice start -11 is out of bounds for dim with size 10");
  EXPECT_EQ(resolve(0, 12, 1, 10), "slice end 12 is out of bounds for dim with size 10");
  EXPECT_EQ(resolve(5, 3, 0, 10), "slice start 5 must be <= end 3");
  EXPECT_EQ(resolve(0, 3, 0, 10), "slice step 0 is not supported (must be >= 1)");
  // The largest 64-bit size resolves without its length overflowing.
  EXPECT_EQ(resolve(0, std::nullopt, 1, ~uint64_t{0}), "0..18446744073709551615 step 1 len 18446744073709551615");
  // A negative step is rejected with InvalidIndex.
  EXPECT_EQ(DimSlice::resolve(SliceItem{0, 3, -1}, 10).error().kind(), ErrorKind::InvalidIndex);
}

// The source's block is 4 along dim 0. The rows below expect the sliced block to be the smaller of
// that block and the selection's length, or 1 for an empty selection. The fixed dims and layout
// order are kept, and the kind becomes an operation node.
TEST(Slice, BlockShapeShrinksWithTheSelection) {
  const auto block_after = [](std::optional<int64_t> start, std::optional<int64_t> end) {
    const ArrayStorageAny src = with_spec({10, 10}, BlockShape{4, 4}, {true, false},
                                          {ScaleWeight{7}, ScaleWeight{9}}, DimOrder{1, 0});
    const std::vector<SliceItem> items = {{start, end, 1}, {}};
    const Slice s = expect_ok(Slice::make(src, items), "slice");
    EXPECT_EQ(s.spec().block_shape_fixed_dims(), src.meta().spec.dynamic.block_shape_fixed_dims);
    EXPECT_EQ(s.spec().read_layout_order(), (DimOrder{1, 0}));
    EXPECT_EQ(s.spec().kind(), SPEC_KIND_OP);
    return s.spec().block_shape();
  };
  EXPECT_EQ(block_after(0, 2), (BlockShape{2, 4}));
  EXPECT_EQ(block_after(3, 3), (BlockShape{1, 4}));
  EXPECT_EQ(block_after(0, 6), (BlockShape{4, 4}));
  EXPECT_EQ(block_after(std::nullopt, std::nullopt), (BlockShape{4, 4}));
}

TEST(Slice, SteppedReadOfAnInMemoryLeafIsAStridedView) {
  ReadContext ctx;
  const ArrayStorageAny src = leaf({4, 10});
  const std::vector<SliceItem> items = {{1, std::nullopt, 2}, {-3, std::nullopt, 2}};  // rows 1, 3; cols 7, 9
  const Slice s = expect_ok(Slice::make(src, items), "slice");
  EXPECT_EQ(DimDyn::from(s.shape()), (DimDyn{2, 2}));
  const Region all = full_region(s.shape());
  const StridedBuf buf = expect_ok(s.read_data(all, ctx, nullptr), "read");
  EXPECT_EQ(buf.kind(), StridedBuf::Kind::ReadOnlyView);
  EXPECT_TRUE(points_into(buf, src, ctx));
  // In bytes, the row stride is 2 rows x 40 = 80 and the column stride 2 x 4 = 8. The first
  // element is row 1, column 7, value 17.
  EXPECT_EQ(std::vector<int64_t>(buf.strides().begin(), buf.strides().end()), (std::vector<int64_t>{80, 8}));
  EXPECT_EQ(gather(buf, {2, 2}), (std::vector<int32_t>{17, 19, 37, 39}));
}

TEST(Slice, OtherSteppedReadsMakeOneSourceReadPerSteppedPosition) {
  ReadContext ctx;
  const std::vector<SliceItem> items = {{1, std::nullopt, 2}, {2, 8, 1}};  // rows 1, 3, 5; cols 2..8
  const Region region = {{1, 3}, {1, 4}};                                 // rows 3, 5; cols 3..6
  // Slice rows 1 and 2 are source rows 1 + 2 x 1 = 3 and 5, and slice columns 1..4 are source
  // columns 3..6. Each stepped row costs one source read, giving values 3 x 10 + 3 onward.
  const std::vector<int32_t> want = {33, 34, 35, 53, 54, 55};
  // Tries an in-memory and an operation source, each with a column-major destination and without
  // one, except the in-memory source without one.
  for (const uint8_t kind : {SPEC_KIND_IN_MEMORY, SPEC_KIND_OP}) {
    for (const bool into_out : {true, false}) {
      if (kind == SPEC_KIND_IN_MEMORY && !into_out) continue;  // the strided view above
      const ReadLog log = new_log();
      const Slice s = expect_ok(Slice::make(logged({6, 10}, log, kind), items), "slice");
      std::vector<int32_t> mem;
      StridedBuf out = destination(mem, {2, 3}, false);
      const StridedBuf buf = expect_ok(s.read_data(region, ctx, into_out ? &out : nullptr), "read");
      EXPECT_EQ(gather(buf, {2, 3}), want);
      ASSERT_EQ(log->size(), 2u);
      EXPECT_EQ((*log)[0].region, (Region{{3, 4}, {3, 6}}));
      EXPECT_EQ((*log)[1].region, (Region{{5, 6}, {3, 6}}));
      // With a destination the result views it; without one it is a pooled buffer.
      EXPECT_EQ(buf.kind(), into_out ? StridedBuf::Kind::WritableView : StridedBuf::Kind::Pooled);
    }
  }
  // An empty region reads nothing.
  const ReadLog log = new_log();
  const Slice s = expect_ok(Slice::make(logged({6, 10}, log), items), "slice");
  const Region empty = {{1, 1}, {0, 6}};
  // An empty region must still succeed.
  EXPECT_TRUE(s.read_data(empty, ctx, nullptr));
  EXPECT_TRUE(log->empty());
}

// ---- Views that copy nothing ------------------------------------------------------

TEST(ShapeNodes, ViewsOfALeafHandBackItsMemory) {
  ReadContext ctx;
  const ArrayStorageAny src = leaf({2, 1, 3});
  // A chain: drop the unit dim, transpose, slice, roll inside one side of
  // the wrap point, tile inside one period.
  const ArrayStorageAny removed = ArrayStorageAny::make(expect_ok(RemoveDim::make(src, std::vector<size_t>{1}), "r"));
  const ArrayStorageAny permuted =
      ArrayStorageAny::make(expect_ok(PermuteDims::make(removed, std::vector<size_t>{1, 0}), "p"));
  const std::vector<SliceItem> items = {{1, std::nullopt, 1}, {}};
  const ArrayStorageAny sliced = ArrayStorageAny::make(expect_ok(Slice::make(permuted, items), "s"));
  const ArrayStorageAny rolled = ArrayStorageAny::make(expect_ok(Roll::make(sliced, 1, 0), "roll"));
  const ArrayStorageAny tiled = ArrayStorageAny::make(expect_ok(Tile::make(rolled, 3, 1), "tile"));
  // Two columns tiled 3 times along dim 1 give 6.
  EXPECT_EQ(DimDyn::from(tiled.shape()), (DimDyn{2, 6}));

  // (2, 1, 3) [[0 1 2]] [[3 4 5]] -> (2, 3) -> (3, 2) [[0 3] [1 4] [2 5]]
  // -> rows 1.. [[1 4] [2 5]] -> rolled [[2 5] [1 4]] -> tiled (2, 6). Row
  // 1 lies after the roll's wrap point, columns 2..4 inside one period.
  const Region region = {{1, 2}, {2, 4}};
  const StridedBuf buf = expect_ok(tiled.read_data(region, ctx, nullptr), "read");
  // The whole chain resolves to a read-only view, with nothing copied.
  EXPECT_EQ(buf.kind(), StridedBuf::Kind::ReadOnlyView);
  EXPECT_TRUE(points_into(buf, src, ctx));
  // rolled row 1 = sliced row 0 = permuted row 1 = source column 1: (1, 4)
  EXPECT_EQ(gather(buf, {1, 2}), (std::vector<int32_t>{1, 4}));
}

// ---- Reshape ----------------------------------------------------------------------

struct SpecCase {
  // The spec expected for a reshape of the {4, 6} source to `shape`: block, scale weight and fixed
  // flag per output dim.
  std::vector<uint64_t> shape;
  BlockShape block;
  ScaleWeights weights;
  std::vector<bool> fixed;
};

TEST(Reshape, DerivesItsSpecFromTheMatchedDims) {
  const ScaleWeight w0{100}, w1{200}, z{0};
  // The source is {4, 6} with block {2, 3}, both dims fixed, and weights w0 and w1. An output dim
  // equal to a source dim, as 4 in {4, 3, 2}, keeps its block, weight and flag, while the dims
  // that 6 splits into get block 1, weight 0 and no flag. {24} merges both dims into block 3 with
  // weight w1, unfixed, and the unit dim added in {4, 6, 1} gets block 1, weight w1, unfixed.
  const SpecCase cases[] = {
      {{24}, {3}, {w1}, {false}},
      {{4, 3, 2}, {2, 1, 1}, {w0, z, z}, {true, false, false}},
      {{2, 2, 6}, {1, 1, 1}, {z, z, z}, {false, false, false}},
      {{1, 4, 6}, {1, 1, 1}, {z, z, z}, {false, false, false}},
      {{4, 6, 1}, {2, 3, 1}, {w0, w1, w1}, {true, true, false}},
  };
  for (const SpecCase& c : cases) {
    const ArrayStorageAny src = with_spec({4, 6}, BlockShape{2, 3}, {true, true}, {w0, w1}, DimOrder{0, 1});
    const Reshape r = expect_ok(Reshape::make(src, c.shape), "reshape");
    const ArraySpec spec = r.spec();
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.shape, ", ")));
    EXPECT_EQ(spec.block_shape(), c.block);
    EXPECT_EQ(spec.scale_weights(), c.weights);
    ArrayVec<bool, NDIM_MAX> f;
    for (bool b : c.fixed) f.push_back(b);
    EXPECT_EQ(spec.block_shape_fixed_dims(), DimBitmap::from_bools(f));
    DimOrder identity;
    for (size_t i = 0; i < c.shape.size(); ++i) identity.push_back(static_cast<uint8_t>(i));
    // Whatever the source's layout order, these reshapes report the identity order.
    EXPECT_EQ(spec.read_layout_order(), identity);
    EXPECT_EQ(spec.kind(), SPEC_KIND_OP);
    EXPECT_EQ(spec.elementwise_cost(), 2.0f);
    // The shared part is the source's own object, compared by address.
    EXPECT_EQ(spec.shared().get(), src.meta().spec.shared.get());
  }

  // (2, 3, 4) to (6, 4) matches by stride although 6 != 3; the source's
  // order survives only a reshape that matches every dim one to one.
  const ScaleWeight w2{300};
  for (const bool fixed2 : {false, true}) {
    // 6 merges dims 0 and 1 with block 1 x 3 = 3 and dim 1's weight. 4 matches dim 2 and keeps its
    // block, weight w2 and fixed flag, whichever value that flag has.
    const ArrayStorageAny src =
        with_spec({2, 3, 4}, BlockShape{1, 3, 4}, {false, false, fixed2}, {w0, w1, w2}, DimOrder{2, 1, 0});
    const Reshape r = expect_ok(Reshape::make(src, std::vector<uint64_t>{6, 4}), "reshape");
    EXPECT_EQ(r.spec().block_shape(), (BlockShape{3, 4}));
    EXPECT_EQ(r.spec().scale_weights(), (ScaleWeights{w1, w2}));
    const bool f[] = {false, fixed2};
    EXPECT_EQ(r.spec().block_shape_fixed_dims(), DimBitmap::from_bools(f));
    EXPECT_EQ(r.spec().read_layout_order(), (DimOrder{0, 1}));
    const Reshape same = expect_ok(Reshape::make(src, std::vector<uint64_t>{2, 3, 4}), "reshape");
    EXPECT_EQ(same.spec().read_layout_order(), (DimOrder{2, 1, 0}));
  }

  const ArrayStorageAny src = leaf({2, 3});
  // A reshape must keep the element count, 6 here, so both shapes fail.
  EXPECT_EQ(error_of(Reshape::make(src, std::vector<uint64_t>{2, 5})), "cannot reshape array of shape [2, 3] into shape [2, 5]");
  EXPECT_EQ(error_of(Reshape::make(src, std::vector<uint64_t>{})), "cannot reshape array of shape [2, 3] into shape []");
  const std::vector<uint64_t> huge = {uint64_t{1} << 40, uint64_t{1} << 40, 0};
  // The extents' product would overflow 64 bits, yet the 0 makes the count 0, matching the leaf.
  EXPECT_TRUE(Reshape::make(leaf({0}), huge));  // no elements, however large the rest
}

struct ReadCase {
  std::vector<uint64_t> source;
  std::vector<uint64_t> shape;
  Region region;     // empty: the whole output
  char dest;         // 'C' or 'F': into such a destination; 'N': none
  // The number of source reads the Recorder must log.
  size_t reads;
  bool leaf_memory;  // the result views the leaf's memory
  uint8_t kind = SPEC_KIND_IN_MEMORY;  // the source's
};

TEST(Reshape, ReadsTheSourceInFewReads) {
  // {4, 6000} as 24000 with region 5..17995 spans source row 0 from column 5, row 1 whole and row
  // 2 up to column 5995, one read each, 3 in all. {3, 500, 7} with region 3..10101 needs 4 reads:
  // the partial first run of 7, the rest of dim-0 row 0, row 1, and rows 0..443 of row 2. For
  // {100, 6} with region 4..8, the covering box is rows 0..2, 12 elements, more than twice the 4
  // asked for, so a source that is not in memory is read as two runs.
  const ReadCase cases[] = {
      // Into a destination: a single run that is a single box, or long runs
      // filling it contiguously, are read straight into it.
      {{4, 6}, {24}, {}, 'C', 1, false},
      {{1000, 1000}, {1000000}, {}, 'C', 1, false},
      {{2, 3, 4}, {2, 3, 2, 2}, {}, 'C', 1, false},
      {{4, 6000}, {24000}, {{5, 17995}}, 'C', 3, false},
      {{3, 500, 7}, {10500}, {{3, 10101}}, 'C', 4, false},
      // Short or scattered runs: one read of the covering box, then copies.
      {{4, 6}, {24}, {{5, 17}}, 'C', 1, false},
      {{3, 5, 7}, {105}, {{3, 101}}, 'C', 1, false},
      {{2, 3, 4}, {6, 4}, {{0, 6}, {1, 3}}, 'C', 1, false},
      {{4, 6}, {2, 12}, {}, 'F', 1, false},
      {{4, 6}, {4, 3, 2}, {}, 'F', 1, false},
      {{2, 3, 4}, {6, 4}, {}, 'F', 1, false},
      // ... unless that box is more than twice the region of a source that
      // is not in memory: runs again.
      {{100, 6}, {600}, {{4, 8}}, 'C', 2, false, SPEC_KIND_BLOCK_COMPRESSED},
      {{100, 6}, {600}, {{4, 8}}, 'N', 2, false, SPEC_KIND_OP},
      {{2, 3, 4}, {6, 4}, {{1, 5}, {1, 3}}, 'C', 4, false, SPEC_KIND_OP},
      {{2, 3, 4}, {6, 4}, {{1, 5}, {1, 3}}, 'N', 4, false, SPEC_KIND_OP},
      // An in-memory source's box is a view, however large.
      {{100, 6}, {600}, {{4, 8}}, 'C', 1, false},
      {{100, 6}, {600}, {{4, 8}}, 'N', 1, true},
      {{2, 3, 4}, {6, 4}, {{1, 5}, {1, 3}}, 'C', 1, false},
      {{2, 3, 4}, {6, 4}, {{1, 5}, {1, 3}}, 'N', 1, true},
      // Without a destination the covering read is handed back as a view.
      {{4, 6}, {24}, {{5, 17}}, 'N', 1, true},
      {{3, 5, 7}, {105}, {{3, 101}}, 'N', 1, true},
      {{2, 3, 4}, {6, 4}, {{0, 6}, {1, 3}}, 'N', 1, true},
      {{4, 6}, {2, 2, 6}, {}, 'N', 1, true},
      // Every dim matched: a view that adds or drops unit dims.
      {{4, 6}, {4, 6, 1}, {}, 'N', 1, true},
      {{1, 4, 6}, {4, 6}, {}, 'N', 1, true},
      {{4, 1, 6}, {4, 6}, {{1, 3}, {2, 5}}, 'C', 1, false},
  };
  ReadContext ctx;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} region {} dest {} kind {}", fmt::join(c.source, ","),
                             fmt::join(c.shape, ","), c.region.size(), c.dest, c.kind));
    const ReadLog log = new_log();
    const ArrayStorageAny src = logged(c.source, log, c.kind);
    const Reshape r = expect_ok(Reshape::make(src, c.shape), "reshape");
    // An empty region in a case stands for the whole output.
    const Region region = c.region.empty() ? full_region(c.shape) : c.region;
    const std::vector<uint64_t> extents = extents_of(region);
    std::vector<int32_t> mem;
    // The destination is built for every case but passed only when dest is not 'N'.
    StridedBuf out = destination(mem, extents, c.dest == 'C');
    const StridedBuf buf = expect_ok(r.read_data(region, ctx, c.dest == 'N' ? nullptr : &out), "read");
    EXPECT_EQ(log->size(), c.reads);
    // A reshape keeps C order, so a from-0 source holds the flat index in the output shape, which
    // expected() computes.
    EXPECT_EQ(gather(buf, extents), expected(c.shape, region));
    EXPECT_EQ(points_into(buf, src, ctx), c.leaf_memory);
  }
}

TEST(Reshape, CopiesBoxesOutOfACoveringReadInAnyLayout) {
  // A transposed source hands back a buffer whose strides are no pattern
  // of row-major offsets: the boxes are copied out of it one by one.
  ReadContext ctx;
  const ReadLog log = new_log();
  const ArrayStorageAny t = ArrayStorageAny::make(
      expect_ok(PermuteDims::make(logged({6, 4}, log, SPEC_KIND_IN_MEMORY), std::vector<size_t>{1, 0}), "t"));
  const Reshape r = expect_ok(Reshape::make(t, std::vector<uint64_t>{24}), "reshape");
  const Region region = {{5, 17}};
  for (const bool into_out : {true, false}) {
    // The log is shared across both passes, so it is cleared each time. Either way the covering
    // read is made once.
    log->clear();
    std::vector<int32_t> mem;
    StridedBuf out = destination(mem, {12});
    const StridedBuf buf = expect_ok(r.read_data(region, ctx, into_out ? &out : nullptr), "read");
    // t = [[0 4 8 12 16 20] [1 5 ...] ...]: positions 5..17 of its rows.
    EXPECT_EQ(gather(buf, {12}), (std::vector<int32_t>{20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18}));
    EXPECT_EQ(log->size(), 1u);
  }
}

TEST(Reshape, ReadStopsAtTheFirstFailingSourceRead) {
  const ReadLog log = new_log();
  Recorder rec(leaf({4, 6000}), log);
  // Fails the source read that starts at row 2, the region's third run.
  rec.fail_on = [](std::span<const Range> r) { return r[0].start == 2; };
  const Reshape r =
      expect_ok(Reshape::make(ArrayStorageAny::make(std::move(rec)), std::vector<uint64_t>{24000}), "reshape");
  ReadContext ctx;
  std::vector<int32_t> mem;
  // 17995 - 5 = 17990 elements.
  StridedBuf out = destination(mem, {17990});
  const Region region = {{5, 17995}};
  EXPECT_EQ(error_of(r.read_data(region, ctx, &out)), "read failed");
  EXPECT_EQ(log->size(), 3u);  // row 0's end and row 1 were written before row 2 failed
  // Rows 0 and 1 supply 5995 + 6000 = 11995 elements. The last written position, 11994, holds flat
  // 5 + 11994 = 11999, and the next still holds the -1 fill.
  EXPECT_EQ(mem[11994], 11999);
  EXPECT_EQ(mem[11995], -1);
  // An empty region reads nothing.
  const Region empty = {{3, 3}};
  log->clear();
  EXPECT_TRUE(r.read_data(empty, ctx, nullptr));
  EXPECT_TRUE(log->empty());
}

// ---- Concatenate and Stack --------------------------------------------------------

TEST(Concatenate, ReadsOnlyTheOverlappedInputsIntoSlicesOfTheDestination) {
  ReadContext ctx;
  const ReadLog log = new_log();
  // Three inputs of 2, 0 and 3 rows, with values starting at 0, 100 and 10. All log into one log,
  // so the order of their reads shows.
  std::vector<ArrayStorageAny> inputs = {logged({2, 2}, log, SPEC_KIND_OP, 0), logged({0, 2}, log, SPEC_KIND_OP, 100),
                                         logged({3, 2}, log, SPEC_KIND_OP, 10)};
  const Concatenate c = expect_ok(Concatenate::make(inputs, 0), "concat");
  // ends holds each input's cumulative end along dim 0; the empty input repeats 2.
  EXPECT_TRUE(std::ranges::equal(c.ends(), std::vector<uint64_t>{2, 2, 5}));
  EXPECT_EQ(c.info().child_count(), 3u);

  // Rows 1..4 with a C-ordered destination: each input writes one run of
  // exactly its bytes; the empty input inside the range is asked for 0..0.
  std::vector<int32_t> mem;
  StridedBuf out = destination(mem, {3, 2});
  const Region rows = {{1, 4}, {0, 2}};
  (void)expect_ok(c.read_data(rows, ctx, &out), "read");
  // Output rows 1..4 are input 0's row 1 (2, 3) and input 2's rows 0..2 (10..13). out_len 8 is one
  // row of two int32 values; 16 is two rows.
  EXPECT_EQ(mem, (std::vector<int32_t>{2, 3, 10, 11, 12, 13}));
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].region, (Region{{1, 2}, {0, 2}}));
  EXPECT_EQ((*log)[0].out_len, 8u);
  EXPECT_EQ((*log)[1].region, (Region{{0, 0}, {0, 2}}));
  EXPECT_EQ((*log)[2].region, (Region{{0, 2}, {0, 2}}));
  EXPECT_EQ((*log)[2].out_strides, (std::vector<int64_t>{8, 4}));
  EXPECT_EQ((*log)[2].out_len, 16u);

  // A column-major destination is shared, with its own strides.
  log->clear();
  // For extents {3, 2}, column-major strides are {4, 12}, and input 2's part is handed those same
  // strides.
  StridedBuf fout = destination(mem, {3, 2}, false);
  const StridedBuf r = expect_ok(c.read_data(rows, ctx, &fout), "read");
  EXPECT_EQ(gather(r, {3, 2}), (std::vector<int32_t>{2, 3, 10, 11, 12, 13}));
  EXPECT_EQ((*log)[2].out_strides, (std::vector<int64_t>{4, 12}));

  // An empty region reads nothing.
  log->clear();
  const Region empty = {{2, 2}, {0, 2}};
  EXPECT_TRUE(c.read_data(empty, ctx, nullptr));
  EXPECT_TRUE(log->empty());
}

TEST(Concatenate, ManyInputsAreFoundBySearch) {
  ReadContext ctx;
  const ReadLog log = new_log();
  std::vector<ArrayStorageAny> inputs;
  // Input i holds i % 3 elements starting at 100 x i, so sizes cycle 0, 1, 2.
  for (int i = 0; i < 40; ++i) inputs.push_back(logged({static_cast<uint64_t>(i % 3)}, log, SPEC_KIND_OP, 100 * i));
  const Concatenate c = expect_ok(Concatenate::make(inputs, 0), "concat");
  const Region region = {{30, 33}};  // ends 0 1 3 3 4 6 ... 30 31 33: inputs 31 and 32
  const StridedBuf buf = expect_ok(c.read_data(region, ctx, nullptr), "read");
  // Input 31 holds 3100 and input 32 holds 3200 and 3201, and only these two are read.
  EXPECT_EQ(gather(buf, {3}), (std::vector<int32_t>{3100, 3200, 3201}));
  EXPECT_EQ(log->size(), 2u);
}

TEST(Stack, ReadsTheSelectedInputsIntoSlicesOfTheDestination) {
  ReadContext ctx;
  const ReadLog log = new_log();
  std::vector<ArrayStorageAny> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(logged({4}, log, SPEC_KIND_OP, 10 * i));
  // Stacking three {4} inputs at dim 1 gives {4, 3}, with input i as column i.
  const Stack s = expect_ok(Stack::make(inputs, 1), "stack");
  EXPECT_EQ(DimDyn::from(s.shape()), (DimDyn{4, 3}));
  const Region region = {{1, 3}, {0, 2}};
  const StridedBuf buf = expect_ok(s.read_data(region, ctx, nullptr), "read");
  // Rows 1..3 of columns 0 and 1 come from rows 1..3 of inputs 0 and 1, giving 1, 11, 2, 12 in C
  // order. Input 0 is read into a column whose byte stride, 8, is the {2, 2} buffer's row stride.
  EXPECT_EQ(gather(buf, {2, 2}), (std::vector<int32_t>{1, 11, 2, 12}));
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].region, (Region{{1, 3}}));
  EXPECT_EQ((*log)[0].out_strides, (std::vector<int64_t>{8}));

  // At dim 0 with a C-ordered destination, each input's part is one run.
  log->clear();
  const Stack s0 = expect_ok(Stack::make(inputs, 0), "stack");
  std::vector<int32_t> mem;
  StridedBuf out = destination(mem, {1, 4});
  // Row 2 of the dim-0 stack is input 2 alone, 20..23, read as one 16-byte run.
  const Region one = {{2, 3}, {0, 4}};
  (void)expect_ok(s0.read_data(one, ctx, &out), "read");
  EXPECT_EQ(mem, (std::vector<int32_t>{20, 21, 22, 23}));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].out_len, 16u);

  // Each input counts for 1 / count: a unit block dim at `dim`, weight 0.
  EXPECT_EQ(s.spec().block_shape()[1], 1u);
  EXPECT_EQ(s.spec().scale_weights()[1], ScaleWeight::zero());
  EXPECT_EQ(s.info().child_count(), 3u);
}

// ---- Tile, Repeat, Roll, Flip: their source reads ---------------------------------

TEST(ShapeNodes, TileRepeatAndRollReadWhatTheyNeed) {
  ReadContext ctx;
  struct Case {
    std::function<ArrayStorageAny(ArrayStorageAny)> make;
    uint64_t n;  // source [0, 1, ..., n - 1]
    Range region;
    std::vector<Range> reads;
    std::vector<int32_t> values;
    bool source_memory;  // the result is the source's own buffer
  };
  const auto tile3 = [](ArrayStorageAny s) { return ArrayStorageAny::make(expect_ok(Tile::make(s, 3, 0), "t")); };
  const auto repeat3 = [](ArrayStorageAny s) { return ArrayStorageAny::make(expect_ok(Repeat::make(s, 3, 0), "r")); };
  const auto roll2 = [](ArrayStorageAny s) { return ArrayStorageAny::make(expect_ok(Roll::make(s, 2, 0), "r")); };
  // tile3 of [0, 1, 2] has length 9 and maps position p to p % 3. 4..6 is 1..2 inside one period,
  // while 2..5 crosses a period end and needs 2..3 and 0..2; a region of a full period or more
  // reads the whole source once. repeat3 of [0..3] maps p to p / 3, so 1..11 needs 0..4. roll2 of
  // length 5 maps p to (p - 2) mod 5, so 0..3 splits at the wrap into 3..5 and 0..1.
  const Case cases[] = {
      {tile3, 3, {4, 6}, {{1, 3}}, {1, 2}, true},
      {tile3, 3, {2, 5}, {{2, 3}, {0, 2}}, {2, 0, 1}, false},
      {tile3, 3, {0, 9}, {{0, 3}}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, false},
      {tile3, 3, {2, 8}, {{0, 3}}, {2, 0, 1, 2, 0, 1}, false},
      {repeat3, 4, {4, 5}, {{1, 2}}, {1}, false},
      {repeat3, 4, {3, 8}, {{1, 3}}, {1, 1, 1, 2, 2}, false},
      {repeat3, 4, {1, 11}, {{0, 4}}, {0, 0, 1, 1, 1, 2, 2, 2, 3, 3}, false},
      {repeat3, 4, {3, 9}, {{1, 3}}, {1, 1, 1, 2, 2, 2}, false},
      {roll2, 5, {2, 4}, {{0, 2}}, {0, 1}, true},
      {roll2, 5, {0, 2}, {{3, 5}}, {3, 4}, true},
      {roll2, 5, {0, 3}, {{3, 5}, {0, 1}}, {3, 4, 0}, false},
  };
  for (const Case& c : cases) {
    const ReadLog log = new_log();
    const ArrayStorageAny src = logged({c.n}, log, SPEC_KIND_OP);
    const ArrayStorageAny node = c.make(src);
    const Region region = {c.region};
    const StridedBuf buf = expect_ok(node.read_data(region, ctx, nullptr), "read");
    EXPECT_EQ(gather(buf, {c.region.len()}), c.values);
    std::vector<Range> seen;
    for (const ReadRecord& r : *log) seen.push_back(r.region[0]);
    EXPECT_EQ(seen, c.reads);
    // Only reads inside one period or on one side of the wrap hand back the source's own buffer;
    // the rest are copied.
    EXPECT_EQ(points_into(buf, src, ctx), c.source_memory);
  }
}

TEST(ShapeNodes, RollKeepsEveryShiftInRangeForHugeExtents) {
  const uint64_t n = ~uint64_t{0};  // above every signed 64-bit value
  const uint64_t huge[] = {n};
  const ArrayStorageAny one = ArrayStorageAny::make(VecLeaf::of<uint8_t>({1}, {7}));
  // Broadcasting a one-element leaf gives a source of that extent from a single stored element.
  const ArrayStorageAny src = ArrayStorageAny::make(expect_ok(Broadcast<ArrayStorageAny>::make(one, huge), "b"));
  const std::pair<int64_t, uint64_t> cases[] = {
      {-1, n - 1}, {1, 1}, {INT64_MIN, n - (uint64_t{1} << 63)}, {INT64_MAX, uint64_t{INT64_MAX}}};
  for (const auto& [shift, stored] : cases) EXPECT_EQ(expect_ok(Roll::make(src, shift, 0), "roll").shift(), stored);
  // On {5}, -1 becomes 4 and -10, a multiple of 5, becomes 0. A zero-length dim stores 0.
  EXPECT_EQ(expect_ok(Roll::make(leaf({5}), -1, 0), "roll").shift(), 4u);
  EXPECT_EQ(expect_ok(Roll::make(leaf({5}), -10, 0), "roll").shift(), 0u);
  EXPECT_EQ(expect_ok(Roll::make(leaf({0}), 3, 0), "roll").shift(), 0u);
}

TEST(Flip, ReadsTheMirroredRegionOnceAndCopiesIntoItsDestination) {
  ReadContext ctx;
  const ReadLog log = new_log();
  const Flip f = expect_ok(Flip::make(logged({2, 5}, log, SPEC_KIND_IN_MEMORY), std::vector<size_t>{1}), "flip");
  // Flipping 5 columns maps flipped column c to source column 4 - c, so columns 1..4 mirror onto
  // source columns 1..4.
  const Region region = {{0, 2}, {1, 4}};
  const StridedBuf buf = expect_ok(f.read_data(region, ctx, nullptr), "read");
  // Although the source is in memory, the mirrored data comes back copied into a pooled buffer.
  EXPECT_EQ(buf.kind(), StridedBuf::Kind::Pooled);
  EXPECT_EQ(gather(buf, {2, 3}), (std::vector<int32_t>{3, 2, 1, 8, 7, 6}));
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].region, (Region{{0, 2}, {1, 4}}));
  EXPECT_FALSE((*log)[0].with_out);
  // The spec is the source's own, as an operation node.
  EXPECT_EQ(&f.spec().dynamic(), &f.source().meta().spec.dynamic);
  EXPECT_EQ(f.spec().kind(), SPEC_KIND_OP);
}

}  // namespace test_shape_nodes
