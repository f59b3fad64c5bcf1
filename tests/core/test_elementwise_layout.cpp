// Output layout, output buffers and staging of the element-wise engine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "vek/storage/elementwise_pipeline/output_layout.hpp"
#include "vek/storage/elementwise_pipeline/staging.hpp"
#include "vek/storage/read_context.hpp"
#include "test_support.hpp"

namespace test_elementwise_layout {

using namespace vek;
using vek::test::panic_message;

// An input operand with the given strides over memory that is never read.
Operand input(const std::vector<int64_t>& strides, ScalarKind kind = ScalarKind::F64) {
  // Tests the element-wise engine's layout helpers directly. pick_output_layout and
  // materialize_pipeline_out_buf choose output strides from the input operands' strides and then
  // allocate a pooled buffer or view a given destination. compute_need_staging decides for each
  // operand whether its inner row is copied to staging. Staging picks a copy function from the
  // element layout and reuses a filled row until the source, stride or count requires a refill.
  // The input operands below wrap a static 16-byte zero array that is never read, since only their
  // strides matter.
  static const std::array<uint8_t, 16> dummy{};
  return Operand::new_input(StridedBuf::read_only(dummy, strides), TypeDyn::plain(kind).dtype());
}

struct LayoutCase {
  const char* name;
  std::vector<uint64_t> extents;
  std::vector<std::vector<int64_t>> inputs;
  uint16_t itemsize;
  std::vector<int64_t> strides;
  uint64_t stored_bytes;  // what a new output buffer needs
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ElementwiseOutputLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ElementwiseOutputLayout, StridesAndBufferSize) {
  const LayoutCase& c = GetParam();
  std::vector<Operand> ops;
  for (const auto& s : c.inputs) ops.push_back(input(s));
  std::vector<const Operand*> refs;
  for (const Operand& op : ops) refs.push_back(&op);

  const OutputLayout layout = pick_output_layout(refs, c.extents, c.itemsize);
  EXPECT_EQ(std::vector<int64_t>(layout.strides.begin(), layout.strides.end()), c.strides);
  // A dim is stored when its stride is nonzero or its extent is below 2. A broadcast dim of length
  // 2 or more gets stride 0 and is kept only once.
  for (size_t d = 0; d < c.extents.size(); ++d) EXPECT_EQ(layout.stored.get(d), c.strides[d] != 0 || c.extents[d] < 2);

  // The buffer made for that layout holds exactly the stored elements, and
  // every element of the region lies inside it.
  ReadContext ctx;
  Region region;
  for (uint64_t e : c.extents) region.push_back(Range{0, e});
  const Dtype dtype = Dtype::plain(c.itemsize == 8 ? ScalarKind::F64 : ScalarKind::F32);
  // With no destination, the call makes a new pooled buffer at offset 0 with the layout's strides.
  // It stays on loan, counting 1, while buf lives.
  StridedBuf buf = materialize_pipeline_out_buf(region, refs, dtype, ctx.pool(), nullptr);
  EXPECT_EQ(buf.kind(), StridedBuf::Kind::Pooled);
  EXPECT_EQ(buf.offset(), 0u);
  EXPECT_EQ(std::vector<int64_t>(buf.strides().begin(), buf.strides().end()), c.strides);
  uint64_t last = 0;
  // stored_bytes is the byte offset of the last element plus the item size. For {100, 100} with
  // strides {8, 800}, that is 99 * 8 + 99 * 800 + 8 = 80000.
  for (size_t d = 0; d < c.extents.size(); ++d) last += (c.extents[d] - 1) * static_cast<uint64_t>(c.strides[d]);
  EXPECT_EQ(last + c.itemsize, c.stored_bytes);
  EXPECT_GE(buf.data().bytes.size(), c.stored_bytes);
  EXPECT_EQ(ctx.pool().on_loan(), 1u);
}

// Small results such as 96 or 4096 bytes come out row major whatever the input order. The 48000-
// and 80000-byte ones follow an input's order only when all inputs with nonzero strides agree. A
// stride-0 scalar next to a transposed input counts as disagreeing, which gives row major.
INSTANTIATE_TEST_SUITE_P(
    Elementwise, ElementwiseOutputLayout,
    ::testing::Values(
        LayoutCase{"ndim0", {}, {{}}, 8, {}, 8},
        LayoutCase{"small_transposed_is_row_major", {3, 4}, {{8, 24}}, 8, {32, 8}, 96},
        LayoutCase{"large_transposed_follows_input", {100, 100}, {{8, 800}}, 8, {8, 800}, 80000},
        // Non-square: each stride is the next inner dim's stride times that
        // inner dim's extent.
        LayoutCase{"non_square_transposed", {300, 20}, {{8, 2400}}, 8, {8, 2400}, 48000},
        LayoutCase{"non_square_transposed_f32_both_agree", {20, 300}, {{4, 80}, {4, 80}}, 4, {4, 80}, 24000},
        LayoutCase{"inputs_disagree", {100, 100}, {{800, 8}, {8, 800}}, 8, {800, 8}, 80000},
        LayoutCase{"transposed_with_scalar_disagree", {100, 100}, {{8, 800}, {0, 0}}, 8, {800, 8}, 80000},
        LayoutCase{"broadcast_dim_stored_once", {1000, 3}, {{0, 8}, {0, 24}}, 8, {0, 8}, 24},
        LayoutCase{"scalar_input", {10, 10}, {{0, 0}}, 8, {0, 0}, 8},
        LayoutCase{"exactly_4096_bytes_row_major", {16, 32}, {{8, 128}}, 8, {256, 8}, 4096},
        // A broadcast middle dim in a large ordered result: skipped in the
        // dense order, stride 0.
        LayoutCase{"ordered_with_broadcast_dim", {50, 2, 40}, {{8, 0, 400}}, 8, {8, 0, 400}, 16000},
        LayoutCase{"extent_one_dims", {1, 7, 1}, {{0, 8, 0}}, 8, {56, 8, 8}, 56}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementwiseOutputLayout, EmptyRegionGetsAnEmptyBuffer) {
  ReadContext ctx;
  const Operand in = input({8, 16});
  const std::array<const Operand*, 1> refs{&in};
  // An extent of 0 gives a zero-byte buffer, yet the strides are still row major for the shape {0,
  // 5}, that is {40, 8}.
  const Region region{Range{0, 0}, Range{0, 5}};
  StridedBuf buf = materialize_pipeline_out_buf(region, refs, Dtype::plain(ScalarKind::F64), ctx.pool(), nullptr);
  EXPECT_EQ(buf.data().bytes.size(), 0u);
  EXPECT_EQ(std::vector<int64_t>(buf.strides().begin(), buf.strides().end()), (std::vector<int64_t>{40, 8}));
}

TEST(ElementwiseOutputLayout, DestinationIsUsedAsItIs) {
  ReadContext ctx;
  std::vector<uint8_t> mem(1000);
  const std::vector<int64_t> odd{8, 160};  // Fortran-like, with a gap
  StridedBuf out = StridedBuf::writable(mem, odd);
  const Operand in = input({0, 0});
  const std::array<const Operand*, 1> refs{&in};
  const Region region{Range{2, 7}, Range{0, 3}};
  // A writable destination comes back as a view of its own memory with its own strides, regardless
  // of the region or the inputs. Nothing is taken from the pool.
  StridedBuf view = materialize_pipeline_out_buf(region, refs, Dtype::plain(ScalarKind::F64), ctx.pool(), &out);
  EXPECT_EQ(view.kind(), StridedBuf::Kind::WritableView);
  EXPECT_EQ(view.data().bytes.data(), mem.data());
  EXPECT_EQ(std::vector<int64_t>(view.strides().begin(), view.strides().end()), odd);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);

  // A pooled destination is seen from its offset on.
  PoolBuf pb = ctx.pool().get(64, 8);
  const uint8_t* base = pb.data();
  // offset_by(16) moves the view 16 bytes into the pooled buffer, and the returned data starts
  // there.
  StridedBuf pooled = StridedBuf::pooled(std::move(pb), odd).offset_by(16);
  StridedBuf view2 = materialize_pipeline_out_buf(region, refs, Dtype::plain(ScalarKind::F64), ctx.pool(), &pooled);
  EXPECT_EQ(view2.data().bytes.data(), base + 16);

  StridedBuf read_only = StridedBuf::read_only(mem, odd);
  // A read-only destination panics both here and in Operand::new_output, with the same message.
  EXPECT_EQ(panic_message([&] {
              (void)materialize_pipeline_out_buf(region, refs, Dtype::plain(ScalarKind::F64), ctx.pool(), &read_only);
            }),
            "data_mut on a read-only StridedBuf view");
  EXPECT_EQ(panic_message([&] { (void)Operand::new_output(read_only, Dtype::plain(ScalarKind::F64)); }),
            "data_mut on a read-only StridedBuf view");
}

TEST(ElementwiseOutputLayout, MoreThanEightDimsIsAFault) {
  ReadContext ctx;
  // Nine dims with default ranges trip the NDIM_MAX assertion before any operand is looked at.
  Range ranges[9] = {};
  EXPECT_EQ(panic_message([&] {
              (void)materialize_pipeline_out_buf(std::span<const Range>(ranges, 9), {}, Dtype::plain(ScalarKind::F64),
                                                 ctx.pool(), nullptr);
            }),
            "assertion failed: ndim <= NDIM_MAX");
}

struct NeedCase {
  const char* name;
  std::vector<int64_t> inner_strides;  // output first
  std::vector<bool> contiguous;
  uint64_t inner_extent;
  // One entry per operand, output first, telling which operands get staged.
  std::vector<bool> need;
};

void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

class ElementwiseNeedStaging : public ::testing::TestWithParam<NeedCase> {};

TEST_P(ElementwiseNeedStaging, Decision) {
  const NeedCase& c = GetParam();
  bool need[3] = {true, true, true};  // overwritten
  const std::unique_ptr<bool[]> contiguous(new bool[c.contiguous.size()]);
  for (size_t i = 0; i < c.contiguous.size(); ++i) contiguous[i] = c.contiguous[i];
  compute_need_staging(std::span<bool>(need, c.need.size()), c.inner_strides,
                       std::span<const bool>(contiguous.get(), c.contiguous.size()), c.inner_extent);
  EXPECT_EQ(std::vector<bool>(need, need + c.need.size()), c.need);
}

INSTANTIATE_TEST_SUITE_P(
    Elementwise, ElementwiseNeedStaging,
    ::testing::Values(NeedCase{"scalar_staged_at_64", {8, 8, 0}, {true, true, false}, 64, {false, false, true}},
                      NeedCase{"not_at_63", {8, 8, 0}, {true, true, false}, 63, {false, false, false}},
                      NeedCase{"output_not_contiguous", {16, 8, 0}, {false, true, false}, 1000, {false, false, false}},
                      NeedCase{"other_input_strided", {8, 16, 0}, {true, false, false}, 1000, {false, false, false}},
                      NeedCase{"one_input", {4, 0}, {true, false}, 64, {false, true}},
                      NeedCase{"both_broadcast", {8, 0, 0}, {true, false, false}, 100, {false, true, true}},
                      NeedCase{"nothing_to_stage", {8, 8, 8}, {true, true, true}, 100, {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementwiseStaging, CopyFunctionFollowsTheElementLayout) {
  ReadContext ctx;
  const auto fn = [&](Dtype d) { return Staging::make(ctx.pool(), d, 16).copy_fn(); };
  // The copy function follows the item size: 1, 2, 4 or 8 bytes, or a pair of 4- or 8-byte words
  // for the complex kinds. A 12-byte scalar falls back to copy_untyped.
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::U8)), &NdCopier::scalar_fn<uint8_t>);
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::F16)), &NdCopier::scalar_fn<uint16_t>);
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::F32)), &NdCopier::scalar_fn<uint32_t>);
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::ComplexF32)), &NdCopier::scalar_fn<U32Pair>);
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::I64)), &NdCopier::scalar_fn<uint64_t>);
  EXPECT_EQ(fn(Dtype::plain(ScalarKind::ComplexF64)), &NdCopier::scalar_fn<U64Pair>);
  EXPECT_EQ(fn(Dtype::scalar(ScalarKind::I32, 12, *Alignment::make(4))), &NdCopier::copy_untyped);
  // Each Staging made by fn is gone by this point and its buffer is back in the pool.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(ElementwiseStaging, RefillsOnlyWhenTheRowChanges) {
  ReadContext ctx;
  Staging st = Staging::make(ctx.pool(), Dtype::plain(ScalarKind::I32), 8);
  std::vector<int32_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto bytes = [&](size_t i) { return reinterpret_cast<const uint8_t*>(src.data() + i); };
  const auto got = [](const uint8_t* p, size_t n) {
    std::vector<int32_t> v(n);
    std::memcpy(v.data(), p, n * 4);
    return v;
  };

  // A broadcast element, once filled, serves every later count.
  EXPECT_EQ(got(st.row(bytes(0), 3, 0), 3), (std::vector<int32_t>{1, 1, 1}));
  src[0] = 99;
  EXPECT_EQ(got(st.row(bytes(0), 8, 0), 8), std::vector<int32_t>(8, 1));

  // A strided row is kept for the same source, stride and no more elements.
  EXPECT_EQ(got(st.row(bytes(1), 4, 8), 4), (std::vector<int32_t>{2, 4, 6, 8}));
  src[3] = -4;
  // Same source, stride 8 and no more than the 4 elements already filled, so the cached {2, 4, 6,
  // 8} comes back and the new -4 is not seen.
  EXPECT_EQ(got(st.row(bytes(1), 4, 8), 4), (std::vector<int32_t>{2, 4, 6, 8}));
  EXPECT_EQ(got(st.row(bytes(1), 2, 8), 2), (std::vector<int32_t>{2, 4}));
  // Asking for 5 elements exceeds the filled 4 and forces a refill, which picks up -4.
  EXPECT_EQ(got(st.row(bytes(1), 5, 8), 5), (std::vector<int32_t>{2, -4, 6, 8, 10}));
  // A different stride (4) forces a refill, and so does a different source on the next line.
  EXPECT_EQ(got(st.row(bytes(1), 4, 4), 4), (std::vector<int32_t>{2, 3, -4, 5}));
  EXPECT_EQ(got(st.row(bytes(2), 4, 4), 4), (std::vector<int32_t>{3, -4, 5, 6}));
}

}  // namespace test_elementwise_layout
