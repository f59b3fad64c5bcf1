// The comparison, maximum, minimum, isclose, clamp and where nodes as nodes:
// names, dtypes, the caller's order that Greater keeps, and the where read
// paths that Python cannot steer (an out buffer over y's memory, the select
// loop picks, the per-run bounds check). Element values are tested from
// Python against NumPy.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "test_support.hpp"
#include "vek/ops/cmp.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/where_op.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"

namespace test_cmp_nodes {

using namespace vek;
using namespace vek::test;

// Builds a Plain storage over the vector's raw bytes with a caller-given shape, byte strides and
// dtype, so T need not match the dtype: bool conditions travel as uint8_t and opaque records as
// plain bytes. expect_ok fails the test if make rejects the layout.
template <typename T>
ArrayStorageAny plain_bytes(const std::vector<T>& data, std::vector<uint64_t> shape, std::vector<uint64_t> strides,
                            const Dtype& dtype) {
  return ArrayStorageAny::make(expect_ok(Plain::make(OwnerRef(), reinterpret_cast<const uint8_t*>(data.data()), shape,
                                                     strides, TypeDyn(dtype), ArrayParams()),
                                         "Plain::make"));
}

// ASSERT_FALSE returns only from this helper, so when the read unexpectedly succeeds the kind and
// message checks are skipped rather than calling error() on a value.
void expect_read_error(const Result<StridedBuf>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

// Reads the whole node into a dense row-major vector of T. The destination byte strides are built
// from the last dimension back, so shape {2, 3} with int16_t gives strides {6, 2}. An empty shape
// gives n = 1, one scalar element.
template <typename T>
std::vector<T> read_all(const ArrayStorage& node, ReadContext& ctx) {
  std::vector<Range> region;
  uint64_t n = 1;
  for (uint64_t e : node.shape()) {
    region.push_back(Range{0, e});
    n *= e;
  }
  std::vector<T> out(n);
  std::vector<int64_t> strides(region.size());
  int64_t step = sizeof(T);
  // Counting d down with `d-- > 0` visits the last dimension through dimension 0 without wrapping
  // the unsigned index below zero.
  for (size_t d = region.size(); d-- > 0;) {
    strides[d] = step;
    step *= static_cast<int64_t>(region[d].len());
  }
  StridedBuf dst = StridedBuf::writable({reinterpret_cast<uint8_t*>(out.data()), n * sizeof(T)}, strides);
  expect_ok(node.read_data(region, ctx, &dst), "read");
  return out;
}

TEST(CmpNodes, NamesDtypesAndChildren) {
  ReadContext ctx;
  const auto eq = make<Equal<Complex<double>>>(typed<Complex<double>>(scalar<Complex<double>>({2}, {1, 2})),
                                                typed<Complex<double>>(scalar<Complex<double>>({2}, {1, 2})));
  const auto ne = make<NotEqual<f16>>(typed<f16>(scalar<f16>({2}, f16::from_bits(0x7E00))),
                                      typed<f16>(scalar<f16>({2}, f16::from_bits(0x7E00))));
  const auto lt = make<Less<uint64_t>>(typed<uint64_t>(scalar<uint64_t>({2}, 1)),
                                       typed<uint64_t>(scalar<uint64_t>({2}, uint64_t{1} << 63)));
  const auto le = make<LessEqual<bool>>(typed<bool>(scalar<bool>({2}, true)), typed<bool>(scalar<bool>({2}, false)));
  const auto mx = make<Maximum<int8_t>>(typed<int8_t>(scalar<int8_t>({2}, -128)), typed<int8_t>(scalar<int8_t>({2}, 7)));
  const auto mn = make<Minimum<float>>(typed<float>(scalar<float>({2}, 1.0f)), typed<float>(scalar<float>({2}, 2.0f)));
  const auto ic = make<ApproxEq<double>>(typed<double>(scalar<double>({2}, 1.0)), typed<double>(scalar<double>({2}, 1.5)),
                                         ApproxEqKernel<double>{0.0, 0.5});
  // The clamp of 9 into {0, 7} yields 7, which is the expected first byte. The wrapper reports the
  // name "Map", while its inner node is an "Op1".
  const auto cl = ClampBoth<int32_t>(
      make<Op1<IntoType<int32_t>, ClampKernel<int32_t>>>(typed<int32_t>(scalar<int32_t>({2}, 9)), ClampKernel<int32_t>{0, 7}));

  struct Case {
    const ArrayStorage* node;
    const char* name;
    ScalarKind kind;
    uint8_t first;  // element 0 as a byte
  };
  // Expected first bytes: 1 < 2^63 is 1 because the operands are unsigned, true <= false is 0, and
  // max(-128, 7) is 7.
  for (const Case& c : {Case{&eq, "Equal", ScalarKind::Bool, 1}, Case{&ne, "NotEqual", ScalarKind::Bool, 1},
                        Case{&lt, "Less", ScalarKind::Bool, 1}, Case{&le, "LessEqual", ScalarKind::Bool, 0},
                        Case{&mx, "Maximum", ScalarKind::I8, 7}, Case{&mn, "Minimum", ScalarKind::F32, 0},
                        Case{&ic, "ApproxEq", ScalarKind::Bool, 1}, Case{&cl, "Map", ScalarKind::I32, 7}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->info().name(), c.name);
    EXPECT_EQ(c.node->dtype().dtype(), Dtype::plain(c.kind));
    EXPECT_EQ(c.node->spec().kind(), SPEC_KIND_OP);
    // With no out buffer the node returns a buffer of its own. The on_loan check after the loop
    // shows that every such buffer went back to the pool once r left scope.
    StridedBuf r = expect_ok(c.node->read_data(std::vector<Range>{Range{0, 1}}, ctx, nullptr), "read");
    EXPECT_EQ(r.data().bytes[0], c.first);
  }
  EXPECT_EQ(cl.inner().info().name(), "Op1");
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// Greater is Less over (y, x), shown in the caller's order.
TEST(CmpNodes, GreaterKeepsTheCallersOrder) {
  ReadContext ctx;
  // Elementwise, x > y gives {1, 0, 0} and x >= y gives {1, 1, 0}. The equal middle pair is the
  // element that separates the two nodes.
  const std::vector<int32_t> xs = {3, 1, 2}, ys = {1, 1, 3};
  ArrayStorageAny x = plain(xs, {3}, {4});
  ArrayStorageAny y = plain(ys, {3}, {4});
  const auto gt = make<Greater<int32_t>>(typed<int32_t>(x), typed<int32_t>(y));
  const auto ge = make<GreaterEqual<int32_t>>(typed<int32_t>(x), typed<int32_t>(y));
  EXPECT_EQ(gt.info().name(), "Greater");
  EXPECT_EQ(ge.info().name(), "GreaterEqual");
  ASSERT_EQ(gt.info().child_count(), 2u);
  // The children report the caller's order (x, then y), even though the inner Less holds y as its
  // first operand.
  EXPECT_EQ(&gt.info().child(0), &gt.x());
  EXPECT_EQ(&gt.info().child(1), &gt.y());
  EXPECT_TRUE(gt.x().handle().same_node(x));
  EXPECT_TRUE(gt.inner().a().handle().same_node(y));  // stored exchanged
  // The spec is shared with x, the caller's first operand, not with the inner node's first
  // operand.
  EXPECT_EQ(gt.spec().shared().get(), x.meta().spec.shared.get());
  EXPECT_EQ(gt.dtype().dtype(), Dtype::plain(ScalarKind::Bool));
  EXPECT_EQ(read_all<uint8_t>(gt, ctx), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(read_all<uint8_t>(ge, ctx), (std::vector<uint8_t>{1, 1, 0}));

  // The shape message names the caller's first operand first.
  Result<Greater<float>> bad =
      Greater<float>::make(typed<float>(scalar<float>({2, 3}, 1.0f)), typed<float>(scalar<float>({3}, 1.0f)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3]");
}

// Both bad buffers are rejected as InvalidArgument before any element is read. The node is 1-D, so
// a buffer with two strides fails the dimension check, and a read-only view fails even when its
// shape fits.
TEST(CmpNodes, OutBufferIsCheckedBeforeAnyRead) {
  ReadContext ctx;
  const auto eq = make<Equal<int32_t>>(typed<int32_t>(scalar<int32_t>({2}, 1)), typed<int32_t>(scalar<int32_t>({2}, 1)));
  std::vector<uint8_t> mem(2);
  StridedBuf wrong = StridedBuf::writable(mem, std::vector<int64_t>{1, 1});
  expect_read_error(eq.read_data(std::vector<Range>{Range{0, 2}}, ctx, &wrong),
                          ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 1 dimensions");
  StridedBuf read_only = StridedBuf::read_only(mem, std::vector<int64_t>{1});
  expect_read_error(eq.read_data(std::vector<Range>{Range{0, 2}}, ctx, &read_only),
                          ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view");
}

// ---- where ---------------------------------------------------------------------

IntoType<bool> condition(const std::vector<bool>& c, std::vector<uint64_t> shape, std::vector<uint8_t>& keep) {
  // vector<bool> packs bits, so the flags are first widened to one byte each in the caller's keep
  // vector. Row-major strides are one byte per element, so shape {2, 3} gives strides {3, 1}.
  keep.assign(c.begin(), c.end());
  uint64_t step = 1;
  std::vector<uint64_t> strides(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = step;
    step *= shape[d];
  }
  return typed<bool>(plain_bytes(keep, shape, strides, Ty<bool>::dtype()));
}

TEST(WhereNode, MakeChecksDtypeThenShape) {
  std::vector<uint8_t> c;
  // This call has mismatched dtypes and mismatched shapes at once. The error is still
  // UnsupportedDtype, which shows that make checks the dtype before the shape.
  Result<Where> dtypes = Where::make(condition({true, false, true, false, true, false}, {2, 3}, c),
                                     scalar<float>({3}, 1.0f), scalar<double>({3}, 2.0));
  ASSERT_FALSE(dtypes.has_value());
  EXPECT_EQ(dtypes.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(dtypes.error().message(), "x and y arrays must have the same dtype, got f32 and f64");

  Result<Where> shapes = Where::make(condition({true, false, true, false, true, false}, {2, 3}, c),
                                     scalar<float>({3}, 1.0f), scalar<float>({2, 3}, 2.0f));
  ASSERT_FALSE(shapes.has_value());
  EXPECT_EQ(shapes.error().kind(), ErrorKind::InvalidArgument);
  // The shapes are listed in argument order: condition, then x, then y.
  EXPECT_EQ(shapes.error().message(), "condition, x, and y arrays must have the same shape, got [2, 3], [3], and [2, 3]");
}

TEST(WhereNode, InfoSpecAndRegionChecks) {
  ReadContext ctx;
  std::vector<uint8_t> c;
  const ArrayStorageAny x = scalar<int16_t>({4}, 1);
  const Where w = make<Where>(condition({true, false, true, false}, {4}, c), x, scalar<int16_t>({4}, 2));
  const ArrayStorageInfo info = w.info();
  EXPECT_EQ(info.name(), "Where");
  ASSERT_EQ(info.child_count(), 3u);
  EXPECT_EQ(&info.child(0), &w.condition());
  EXPECT_EQ(&info.child(1), &w.x());
  EXPECT_EQ(&info.child(2), &w.y());
  EXPECT_EQ(w.dtype().dtype(), Dtype::plain(ScalarKind::I16));
  EXPECT_EQ(w.spec().shared().get(), x.meta().spec.shared.get());
  EXPECT_EQ(w.spec().elementwise_cost(), 4.0f);
  // A true flag picks x (1) and a false flag picks y (2), so {T, F, T, F} gives {1, 2, 1, 2}.
  EXPECT_EQ(read_all<int16_t>(w, ctx), (std::vector<int16_t>{1, 2, 1, 2}));

  // A 2-D region on a 1-D node fails as InvalidIndex, not InvalidArgument.
  expect_read_error(w.read_data(std::vector<Range>{Range{0, 1}, Range{0, 1}}, ctx, nullptr),
                          ErrorKind::InvalidIndex, "Index has different number of dimensions 2 than shape 1");
  {  // An empty region writes nothing.
    // Range{2, 2} has length zero. The read still succeeds and returns a 1-D buffer.
    StridedBuf empty = expect_ok(w.read_data(std::vector<Range>{Range{2, 2}}, ctx, nullptr), "empty read");
    EXPECT_EQ(empty.ndim(), 1u);
  }
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// Records of every item size and alignment the pick distinguishes give the
// same bytes through the vector loops, the strided ones and the byte copy.
TEST(WhereNode, EveryItemSizeContiguousAndStrided) {
  ReadContext ctx;
  struct Layout {
    uint16_t size, align;
  };
  for (Layout l : {Layout{1, 1}, Layout{2, 2}, Layout{2, 1}, Layout{3, 1}, Layout{4, 2}, Layout{4, 4}, Layout{8, 4},
                   Layout{8, 8}, Layout{8, 2}, Layout{12, 4}, Layout{16, 8}, Layout{16, 4}, Layout{32, 8}}) {
    SCOPED_TRACE(testing::Message() << l.size << "/" << l.align);
    // Raw records: a where never looks inside its elements.
    const Dtype dtype = Dtype::scalar(ScalarKind::U8, l.size, expect_ok(Alignment::make(l.align), "alignment"));
    constexpr uint64_t N = 37;
    // ys is twice as long so that y can also be read at double stride, taking every other record.
    std::vector<uint8_t> xs(N * l.size), ys(2 * N * l.size);
    // The bytes count up from 0 in x and from 100 in y, wrapping at 256, so neighbouring records
    // differ and a copy from the wrong source or offset shows.
    std::iota(xs.begin(), xs.end(), 0);
    std::iota(ys.begin(), ys.end(), 100);
    std::vector<bool> cond(N);
    // The flags repeat with period 5 as true, false, false, true, false (i = 0..4: 0, 2, 4, 1, 3
    // mod 5). This mixes runs of length 1 and 2 of each side.
    for (uint64_t i = 0; i < N; ++i) cond[i] = (i * 7) % 5 < 2;
    std::vector<uint8_t> want(N * l.size);
    for (uint64_t i = 0; i < N; ++i)
      std::memcpy(want.data() + i * l.size, cond[i] ? xs.data() + i * l.size : ys.data() + i * l.size, l.size);
    std::vector<uint8_t> want_strided(N * l.size);
    for (uint64_t i = 0; i < N; ++i)
      std::memcpy(want_strided.data() + i * l.size, cond[i] ? xs.data() + i * l.size : ys.data() + 2 * i * l.size, l.size);

    for (bool y_strided : {false, true}) {
      std::vector<uint8_t> c;
      const Where w = make<Where>(condition(cond, {N}, c), plain_bytes(xs, {N}, {l.size}, dtype),
                                  plain_bytes(ys, {N}, {static_cast<uint64_t>(l.size) * (y_strided ? 2 : 1)}, dtype));
      // The 0xEE fill makes any record the read leaves unwritten show as a mismatch.
      std::vector<uint8_t> got(N * l.size, 0xEE);
      StridedBuf dst = StridedBuf::writable(got, std::vector<int64_t>{l.size});
      expect_ok(w.read_data(std::vector<Range>{Range{0, N}}, ctx, &dst), "read");
      EXPECT_EQ(got, y_strided ? want_strided : want);
    }
  }
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// An out buffer over y's (or the condition's) own memory: x must not be
// written there before y is blended, or y would read x's values.
TEST(WhereNode, OutOverlappingYOrConditionIsReadFirst) {
  ReadContext ctx;
  std::vector<int32_t> xs = {1, 2, 3, 4, 5, 6};
  std::vector<int32_t> ys = {10, 20, 30, 40, 50, 60};
  std::vector<uint8_t> c;
  const Where w = make<Where>(condition({true, false, true, false, false, true}, {6}, c), plain(xs, {6}, {4}),
                              plain(ys, {6}, {4}));
  // The destination is the 24 bytes (six int32) of ys itself.
  StridedBuf into_y = StridedBuf::writable({reinterpret_cast<uint8_t*>(ys.data()), 24}, std::vector<int64_t>{4});
  expect_ok(w.read_data(std::vector<Range>{Range{0, 6}}, ctx, &into_y), "read into y");
  // The flags {T, F, T, F, F, T} pick x at positions 0, 2 and 5, and y's own values elsewhere.
  EXPECT_EQ(ys, (std::vector<int32_t>{1, 20, 3, 40, 50, 6}));

  // Bool x and y whose destination is the condition itself.
  std::vector<uint8_t> cmem = {1, 0, 1, 0};
  const std::vector<uint8_t> bx = {0, 0, 0, 0}, by = {1, 1, 1, 1};
  const Where wb = make<Where>(typed<bool>(plain_bytes(cmem, {4}, {1}, Ty<bool>::dtype())),
                               plain_bytes(bx, {4}, {1}, Ty<bool>::dtype()), plain_bytes(by, {4}, {1}, Ty<bool>::dtype()));
  StridedBuf into_c = StridedBuf::writable(cmem, std::vector<int64_t>{1});
  expect_ok(wb.read_data(std::vector<Range>{Range{0, 4}}, ctx, &into_c), "read into condition");
  // A true flag picks x (0) and a false flag picks y (1), so the result is the negated condition,
  // {0, 1, 0, 1}. This holds only if each flag is read before its byte is overwritten.
  EXPECT_EQ(cmem, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(WhereNode, RunsAreCheckedAgainstTheirBuffers) {
  using where_detail::run_inside;
  // 16 bytes fit four 4-byte items at stride 4 from offset 0, ending exactly at 16; with 15 bytes
  // the last item overhangs.
  EXPECT_TRUE(run_inside(16, 0, 4, 4, 4));
  EXPECT_FALSE(run_inside(15, 0, 4, 4, 4));
  // One item at offset 12 ends at 16 and fits; at offset 13 it would end at 17.
  EXPECT_TRUE(run_inside(16, 12, 1, 4, 4));
  EXPECT_FALSE(run_inside(16, 13, 1, 4, 4));
  EXPECT_TRUE(run_inside(4, 0, 1000, 0, 4));  // broadcast
  // A stride of -4, passed as a wrapped uint64_t, walks down from 12 to 0. Starting from 8
  // instead, the fourth item would begin at -4.
  EXPECT_TRUE(run_inside(16, 12, 4, static_cast<uint64_t>(-4), 4));
  EXPECT_FALSE(run_inside(16, 8, 4, static_cast<uint64_t>(-4), 4));
  // 2^62 items at stride 8 span more than 2^64 bytes. The check must report this as outside rather
  // than let the product wrap into range.
  EXPECT_FALSE(run_inside(16, 0, uint64_t{1} << 62, 8, 1));
  EXPECT_TRUE(run_inside(0, 99, 0, 4, 4));  // an empty run touches nothing
}

}  // namespace test_cmp_nodes
