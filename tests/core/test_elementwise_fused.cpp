// The fused element-wise evaluator: dim handling, chunking, repeated inputs
// (in a register or staged), flags, and the flattening of element-wise
// inputs, observed through test nodes whose chunk functions record their
// calls and add (or negate) f64 values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage_test_nodes.hpp"
#include "test_support.hpp"
#include "vek/storage/elementwise_pipeline/fused.hpp"
#include "vek/storage/elementwise_pipeline/staging.hpp"
#include "vek/storage/read_context.hpp"

namespace test_elementwise_fused {

using namespace vek;
using namespace vek::test;

// Tests read_fused through RecordNode, an ArrayStorage whose element-wise descriptor points at a
// static chunk function. That function logs a Call and writes the sum of its inputs, or the
// negation of a single input. AddHarness wraps two plain leaves in one RecordNode, reads the
// region into a caller-owned StridedBuf and checks each element in C order. Other tests build
// trees of RecordNodes to observe call order and chunk lengths, and how repeated (stride 0) inputs
// are passed through constant_mask or staging. They also check when nodes are fused or evaluated
// on their own, and that the pool has nothing on loan after success or a panic.
struct Call {
  int node;  // which test node ran
  uint64_t count;
  InnerLoopFlags flags;
  // Bit k refers to input k. The tests expect 2 (bit 1) when b is a repeated value beside a packed
  // a, and 0 when something is strided.
  uint8_t constant_mask;
  ChunkInput b;  // the second input's row (the first's for one input)
};

// An element-wise f64 node over one or two handles: sum (or negation), with
// every chunk call recorded in `calls`.
class RecordNode final : public ArrayStorage {
 public:
  // may_fail goes into the descriptor and, negated, into read_fused. The tests expect a may-fail
  // node to be evaluated separately rather than fused into its parent.
  RecordNode(int id, std::vector<Call>* calls, std::vector<ArrayStorageAny> inputs, bool may_fail = false)
      : id_(id), calls_(calls), inputs_(std::move(inputs)), may_fail_(may_fail) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    VEK_TRY(check_out_buf(out, shape()));
    // The whole tree under this node's descriptor is evaluated into out, after check_out_buf has
    // checked out against this node's shape.
    return read_fused(*as_elementwise(), region, ctx, out, !may_fail_);
  }
  // Shape and spec come from the first input. Every tree built here gives all inputs the same
  // shape.
  std::span<const uint64_t> shape() const override { return inputs_[0].shape(); }
  const TypeDyn& dtype() const override { return Ty<double>::type_dyn(); }
  ArraySpec spec() const override { return inputs_[0].spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Record"); }
  std::optional<ElementwiseDesc> as_elementwise() const override {
    // The descriptor holds this node, the chunk function, an input count of 1 or 2, the input
    // pointers (filled below), the output dtype and may_fail. Unused input slots stay
    // value-initialised.
    ElementwiseDesc d{this, &chunk, static_cast<uint8_t>(inputs_.size()), {}, &Ty<double>::dtype(), may_fail_};
    for (size_t i = 0; i < inputs_.size(); ++i) d.inputs[i] = &inputs_[i];
    return d;
  }

 private:
  // self is the RecordNode passed in the descriptor and is cast back here. The row recorded as b
  // is inputs[size - 1], which is the second input for two and the only input for one.
  static void chunk(const void* self, const ChunkCall& c) {
    const RecordNode& n = *static_cast<const RecordNode*>(self);
    n.calls_->push_back(
        {n.id_, c.count, {c.inputs_contiguous, c.output_contiguous}, c.constant_mask, c.inputs[n.inputs_.size() - 1]});
    for (uint64_t i = 0; i < c.count; ++i) {
      double r = 0;
      for (size_t k = 0; k < n.inputs_.size(); ++k) {
        double x;
        std::memcpy(&x, c.inputs[k].ptr + static_cast<int64_t>(i) * c.inputs[k].stride, 8);
        // With one input the result is -x. With two, r starts at 0 and accumulates, giving the
        // sum.
        r = n.inputs_.size() == 1 ? -x : r + x;
      }
      std::memcpy(c.dst + static_cast<int64_t>(i) * c.dst_stride, &r, 8);
    }
  }

  int id_;
  std::vector<Call>* calls_;
  std::vector<ArrayStorageAny> inputs_;
  bool may_fail_;
};

// out = a + b over f64 data with any strides, read through a RecordNode.
struct AddHarness {
  std::vector<uint64_t> extents;
  std::vector<double> a_data, b_data, out_data;
  // a and b strides are kept as uint64_t in the form plain() takes them. expect_sum converts them
  // to signed.
  std::vector<uint64_t> a_strides, b_strides;
  std::vector<int64_t> out_strides;
  std::vector<Call> calls;

  void run(ReadContext& ctx) {
    const ArrayStorageAny node = ArrayStorageAny::make(RecordNode(
        0, &calls, {plain(a_data, extents, a_strides), plain(b_data, extents, b_strides)}));
    StridedBuf out = StridedBuf::writable(
        {reinterpret_cast<uint8_t*>(out_data.data()), out_data.size() * sizeof(double)}, out_strides);
    Region region;
    for (uint64_t e : extents) region.push_back(Range{0, e});
    // Writes straight into out_data through the caller's buffer. expect_ok fails the test if the
    // read returns an error.
    expect_ok(node.read_data(region, ctx, &out), "read");
  }

  static double at(const std::vector<double>& data, std::span<const int64_t> strides,
                   const std::vector<uint64_t>& idx) {
    int64_t off = 0;
    for (size_t d = 0; d < idx.size(); ++d) off += static_cast<int64_t>(idx[d]) * strides[d];
    return data[static_cast<size_t>(off / 8)];
  }

  // Every element of the region holds a + b.
  void expect_sum() const {
    const std::vector<int64_t> as(a_strides.begin(), a_strides.end()), bs(b_strides.begin(), b_strides.end());
    std::vector<uint64_t> idx(extents.size(), 0);
    for (uint64_t k = 0; k < element_count(extents); ++k) {
      ASSERT_EQ(at(out_data, out_strides, idx), at(a_data, as, idx) + at(b_data, bs, idx)) << k;
      for (size_t d = extents.size(); d-- > 0;) {
        if (++idx[d] < extents[d]) break;
        idx[d] = 0;
      }
    }
  }

  // True when the recorded row pointer lies inside b_data's bytes, that is, b was passed as is and
  // not copied to staging.
  bool b_row_in_b_data(const Call& c) const {
    const auto* lo = reinterpret_cast<const uint8_t*>(b_data.data());
    return c.b.ptr >= lo && c.b.ptr < lo + b_data.size() * sizeof(double);
  }
};

AddHarness contiguous(std::vector<uint64_t> shape) {
  const uint64_t n = element_count(shape);
  AddHarness h;
  h.extents = shape;
  h.a_data = iota<double>(n, 1);
  h.b_data = iota<double>(n, 1000);
  h.out_data.assign(n, -1);
  const std::vector<int64_t> c = c_strides(shape, sizeof(double));
  // a and b get the same C-order strides, converted to unsigned. out keeps the signed copy.
  h.a_strides = h.b_strides = std::vector<uint64_t>(c.begin(), c.end());
  h.out_strides = c;
  return h;
}

std::vector<uint64_t> counts(const std::vector<Call>& calls) {
  std::vector<uint64_t> c;
  for (const Call& call : calls) c.push_back(call.count);
  return c;
}

struct ChunkCase {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> counts;
};

class FusedChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(FusedChunks, ALoneNodeCutsRunsIntoChunksOf8192) {
  ReadContext ctx;
  AddHarness h = contiguous(GetParam().shape);
  h.run(ctx);
  EXPECT_EQ(counts(h.calls), GetParam().counts);
  for (const Call& c : h.calls) EXPECT_EQ(c.flags, (InnerLoopFlags{true, true}));
  h.expect_sum();
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// The same table as the type-erased driver. A single fused node cuts runs at the same 8192
// boundaries.
INSTANTIATE_TEST_SUITE_P(Elementwise, FusedChunks,
                         ::testing::Values(ChunkCase{{8191}, {8191}}, ChunkCase{{8192}, {8192}},
                                           ChunkCase{{8193}, {8192, 1}}, ChunkCase{{20000}, {8192, 8192, 3616}},
                                           // merged into one run of 24579
                                           ChunkCase{{3, 8193}, {8192, 8192, 8192, 3}},
                                           ChunkCase{{2, 1, 3, 1}, {6}}));

TEST(Fused, ChunksRestartOnEveryRun) {
  ReadContext ctx;
  AddHarness h = contiguous({3, 8193});
  h.a_data = iota<double>(3 * 8193, 1);
  // a steps 24 bytes along its inner dim while out steps 8, so no dims merge. Each row of 8193
  // restarts the chunking, giving 8192 + 1, with the inputs flag cleared.
  h.a_strides = {8, 24};  // transposed: no merging
  h.run(ctx);
  EXPECT_EQ(counts(h.calls), (std::vector<uint64_t>{8192, 1, 8192, 1, 8192, 1}));
  for (const Call& c : h.calls) EXPECT_EQ(c.flags, (InnerLoopFlags{false, true}));
  h.expect_sum();
}

TEST(Fused, EmptyRegionDoesNothing) {
  ReadContext ctx;
  AddHarness h = contiguous({4, 0, 3});
  // A single broadcast b over a region with an extent of 0 produces no chunk call and leaves
  // nothing on loan.
  h.b_strides = {0, 0, 0};
  h.b_data = {5};
  h.run(ctx);
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(Fused, ZeroDimsIsOneElement) {
  ReadContext ctx;
  AddHarness h = contiguous({});
  h.a_data = {1.5};
  h.b_data = {2.25};
  h.out_data = {0};
  h.run(ctx);
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].count, 1u);
  EXPECT_EQ(h.out_data[0], 3.75);
}

TEST(Fused, DimBroadcastEverywhereIsComputedOnce) {
  ReadContext ctx;
  AddHarness h = contiguous({1000, 4});
  h.a_strides = {0, 8};
  h.b_strides = {0, 8};
  // Every operand has stride 0 on dim 0, so one call of 4 serves all 1000 rows.
  h.out_strides = {0, 8};  // a destination stored once along dim 0
  h.run(ctx);
  EXPECT_EQ(counts(h.calls), (std::vector<uint64_t>{4}));
  h.expect_sum();
}

TEST(Fused, ARepeatedInputBesideAPackedOneStaysInARegister) {
  // Unlike the driver, the fused path never stages a repeated b beside a packed a, from 2 up to
  // 9000 elements. b is flagged in constant_mask, points into b_data, and both flags stay true.
  for (uint64_t n : {2u, 63u, 64u, 9000u}) {
    ReadContext ctx;
    AddHarness h = contiguous({n});
    h.b_strides = {0};
    h.b_data = {0.5};
    h.run(ctx);
    for (const Call& c : h.calls) {
      EXPECT_EQ(c.constant_mask, 2) << n;
      EXPECT_EQ(c.flags, (InnerLoopFlags{true, true})) << n;
      EXPECT_TRUE(h.b_row_in_b_data(c)) << n;  // not staged
    }
    h.expect_sum();
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

TEST(Fused, ColumnBroadcastIsOneRegisterValuePerRow) {
  ReadContext ctx;
  AddHarness h = contiguous({5, 100});
  h.b_strides = {8, 0};  // one value per row
  h.b_data = {10, 20, 30, 40, 50};
  h.run(ctx);
  ASSERT_EQ(h.calls.size(), 5u);
  for (size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(h.calls[r].constant_mask, 2);
    // The recorded b pointer is exactly &b_data[r], the row's single value, passed with mask bit 1
    // instead of being staged.
    EXPECT_EQ(h.calls[r].b.ptr, reinterpret_cast<const uint8_t*>(&h.b_data[r]));
  }
  h.expect_sum();
}

TEST(Fused, StridedInputOrOutputTakesTheStridedLoop) {
  {
    ReadContext ctx;
    AddHarness h = contiguous({200});
    h.a_data = iota<double>(400);
    // With a strided, the mask is 0 and b arrives with stride 0 through the strided loop, with the
    // inputs flag false.
    h.a_strides = {16};
    h.b_strides = {0};
    h.b_data = {1};
    h.run(ctx);
    for (const Call& c : h.calls) {
      EXPECT_EQ(c.flags, (InnerLoopFlags{false, true}));
      EXPECT_EQ(c.constant_mask, 0);
      EXPECT_EQ(c.b.stride, 0);
    }
    h.expect_sum();
  }
  {
    ReadContext ctx;
    AddHarness h = contiguous({200});
    h.out_data.assign(400, 0);
    // With a strided output, both flags are false and the mask is again 0.
    h.out_strides = {16};  // a NumPy view with a step of 2
    h.b_strides = {0};
    h.b_data = {1};
    h.run(ctx);
    for (const Call& c : h.calls) {
      EXPECT_EQ(c.flags, (InnerLoopFlags{false, false}));
      EXPECT_EQ(c.constant_mask, 0);
    }
    h.expect_sum();
  }
}

TEST(Fused, FourDimsAnyOrder) {
  ReadContext ctx;
  AddHarness h = contiguous({3, 4, 5, 6});
  h.a_strides = {8, 24, 96, 480};  // Fortran order
  h.out_data.assign(3 * 4 * 5 * 7, -1);
  // Each output row has room for 7 elements while the region uses 6.
  h.out_strides = {4 * 5 * 7 * 8, 5 * 7 * 8, 7 * 8, 8};  // a gap after every row
  h.run(ctx);
  h.expect_sum();
}

TEST(Fused, AOneInputNodeOverARepeatedValueStagesIt) {
  for (uint64_t n : {63u, 64u, 9000u}) {
    ReadContext ctx;
    std::vector<Call> calls;
    const std::vector<double> value{2.5};
    const ArrayStorageAny node =
        ArrayStorageAny::make(RecordNode(0, &calls, {plain(value, std::vector<uint64_t>{n}, {0})}));
    std::vector<double> out(n, 0);
    StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(out.data()), n * 8}, std::vector<int64_t>{8});
    expect_ok(node.read_data(Region{Range{0, n}}, ctx, &dst), "read");
    const bool staged = n >= STAGING_MIN_EXTENT;
    for (const Call& c : calls) {
      EXPECT_EQ(c.flags, (InnerLoopFlags{staged, true})) << n;
      EXPECT_EQ(c.b.stride, staged ? 8 : 0) << n;
      EXPECT_EQ(c.b.ptr == reinterpret_cast<const uint8_t*>(value.data()), !staged) << n;
    }
    EXPECT_EQ(out, std::vector<double>(n, -2.5));
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

// Element-wise inputs run inside the root's walk, children before parents,
// in chunks of 16 KiB of doubles through cache-sized buffers; each leaf is
// read once.
TEST(Fused, ElementwiseInputsRunChunkByChunk) {
  ReadContext ctx;
  std::vector<Call> calls;
  // 2048 doubles are 16 KiB. n = 4548 = 2048 + 2048 + 452, so there are three chunks, and each
  // runs inner (1), neg (2), then root (0), which makes 9 calls.
  static_assert(fused_chunk_len(8) == 2048);
  const uint64_t n = 4548;
  const std::vector<double> a = iota<double>(n, 1), b = iota<double>(n, 100), c = iota<double>(n, 10000);
  int reads = 0;
  VecLeaf counted = VecLeaf::of<double>({n}, c);
  // Counts reads of leaf c. The leaf is expected to be read once even though the tree runs in
  // three chunks.
  counted.on_read = [&] { ++reads; };
  const ArrayStorageAny inner = ArrayStorageAny::make(
      RecordNode(1, &calls, {plain(a, std::vector<uint64_t>{n}, {8}), plain(b, std::vector<uint64_t>{n}, {8})}));
  const ArrayStorageAny neg = ArrayStorageAny::make(RecordNode(2, &calls, {inner}));
  const ArrayStorageAny root = ArrayStorageAny::make(RecordNode(0, &calls, {neg, ArrayStorageAny::make(std::move(counted))}));
  std::vector<double> out(n, 0);
  StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(out.data()), n * 8}, std::vector<int64_t>{8});
  expect_ok(root.read_data(Region{Range{0, n}}, ctx, &dst), "read");
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(calls.size(), 9u);
  const int order[] = {1, 2, 0};
  const uint64_t chunks[] = {2048, 2048, 452};
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].node, order[k % 3]);
    EXPECT_EQ(calls[k].count, chunks[k / 3]);
  }
  // root adds the negated inner sum to c, so each element is -(a + b) + c.
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], -(a[i] + b[i]) + c[i]) << i;
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// A node whose kernel can fail is never fused into its parent, and reads
// its own inputs unfused.
TEST(Fused, NodesThatMayFailAreEvaluatedOnTheirOwn) {
  ReadContext ctx;
  std::vector<Call> calls;
  const uint64_t n = 100;
  const std::vector<double> a = iota<double>(n, 1);
  const ArrayStorageAny leaf = plain(a, std::vector<uint64_t>{n}, {8});
  const ArrayStorageAny inner = ArrayStorageAny::make(RecordNode(1, &calls, {leaf, leaf}));
  // The failing node takes the may_fail path, so it is not fused into root. Its own inner child
  // runs over the whole region first, then the failing node, then root, giving 3 calls of 100.
  const ArrayStorageAny failing = ArrayStorageAny::make(RecordNode(2, &calls, {inner}, /*may_fail=*/true));
  const ArrayStorageAny root = ArrayStorageAny::make(RecordNode(0, &calls, {failing, leaf}));
  std::vector<double> out(n, 0);
  StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(out.data()), n * 8}, std::vector<int64_t>{8});
  expect_ok(root.read_data(Region{Range{0, n}}, ctx, &dst), "read");
  // inner over the whole region, then the failing node, then the root.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].node, 1);
  EXPECT_EQ(calls[1].node, 2);
  EXPECT_EQ(calls[2].node, 0);
  // inner is a + a, the failing node negates it, and root adds a, so each element is -a.
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], -(2 * a[i]) + a[i]);
}

// Beyond the leaf budget the rest of the tree is read node by node.
TEST(Fused, AWideTreeStaysWithinTheLeafBudget) {
  ReadContext ctx;
  std::vector<Call> calls;
  const uint64_t n = 10;
  const std::vector<double> a = iota<double>(n, 1);
  const ArrayStorageAny leaf = plain(a, std::vector<uint64_t>{n}, {8});
  ArrayStorageAny sum = leaf;
  // A chain of 12 adds of the same leaf. The result is the first leaf plus 12 more, which is 13 *
  // a.
  for (int k = 1; k <= 12; ++k) sum = ArrayStorageAny::make(RecordNode(k, &calls, {sum, leaf}));
  std::vector<double> out(n, 0);
  StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(out.data()), n * 8}, std::vector<int64_t>{8});
  expect_ok(sum.read_data(Region{Range{0, n}}, ctx, &dst), "read");
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 13 * a[i]);
  // n = 10 fits in one chunk, so each walk makes one call per node. That holds whether nodes run
  // fused or separately past the leaf budget.
  EXPECT_EQ(calls.size(), 12u);  // every node once: each walk has one chunk
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(Fused, APanicInAChunkReturnsEveryBuffer) {
  ReadContext ctx;
  const uint64_t n = 5000;
  const std::vector<double> a = iota<double>(n, 1), one{1.0};
  // A node whose chunk function throws Panic. Its inputs are a RecordNode over a and a value of 1
  // repeated through stride 0.
  struct Panicking final : ArrayStorage {
    Panicking(ArrayStorageAny a, ArrayStorageAny b) : in{std::move(a), std::move(b)} {}
    ArrayStorageAny in[2];
    Result<StridedBuf> read_data(std::span<const Range> r, ReadContext& c, StridedBuf* out) const override {
      return read_fused(*as_elementwise(), r, c, out);
    }
    std::span<const uint64_t> shape() const override { return in[0].shape(); }
    const TypeDyn& dtype() const override { return Ty<double>::type_dyn(); }
    ArraySpec spec() const override { return in[0].spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Panicking"); }
    std::optional<ElementwiseDesc> as_elementwise() const override {
      return ElementwiseDesc{this, [](const void*, const ChunkCall&) { panic("attempt to divide by zero"); }, 2,
                             {&in[0], &in[1], nullptr}, &Ty<double>::dtype(), false};
    }
  };
  std::vector<Call> calls;
  const ArrayStorageAny root = ArrayStorageAny::make(
      Panicking(ArrayStorageAny::make(RecordNode(1, &calls, {plain(a, std::vector<uint64_t>{n}, {8})})),
                plain(one, std::vector<uint64_t>{n}, {0})));
  // Read with no destination, so the evaluator makes its own output. After the panic, every pooled
  // buffer it took, including the output and any chunk buffers, is back in the pool.
  EXPECT_THROW((void)root.read_data(Region{Range{0, n}}, ctx, nullptr), Panic);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

}  // namespace test_elementwise_fused
