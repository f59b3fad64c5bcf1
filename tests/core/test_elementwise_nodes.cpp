// The element-wise nodes: Op2 (two-input read path), Op1, Map. Reads go
// through typed handles over plain, scalar and pooled-buffer leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "elementwise_test_kernels.hpp"
#include "vek/storage/plain.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_elementwise_nodes {

using namespace vek;
using namespace vek::test;

Region full(std::vector<uint64_t> shape) { return full_region(shape); }

// Element (i, j) of a 2-d buffer.
template <Element T>
T at(const StridedBuf& b, uint64_t i, uint64_t j) {
  // Reads through the buffer's byte strides: for strides {32, 8}, element (1, 2) sits 1*32 + 2*8 =
  // 48 bytes in. memcpy avoids assuming the address is aligned for T, and a stride of 0 makes
  // every index along that dimension read the same bytes.
  T v;
  std::memcpy(&v, b.data().bytes.data() + i * b.strides()[0] + j * b.strides()[1], sizeof(T));
  return v;
}

// A leaf whose reads fail with a given error.
class FailLeaf final : public ArrayStorage {
 public:
  // Builds an in-memory f64 spec for the given shape, so the leaf can be wrapped and used as a
  // child like a real leaf. Every read reports the stored message.
  FailLeaf(std::vector<uint64_t> shape, std::string message)
      : shape_(DimDyn::from(shape)),
        spec_(expect_ok(ArrayParams().into_spec(shape, Ty<double>::dtype(), SPEC_KIND_IN_MEMORY), "spec")),
        message_(std::move(message)) {}
  // Ignores the region, context and destination and always fails with CodecError carrying the
  // message, so a test can tell from the text which child was read first.
  Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
    return fail(ErrorKind::CodecError, "{}", message_);
  }
  std::span<const uint64_t> shape() const override { return shape_; }
  // Always f64, matching the dtype given to the spec in the constructor.
  const TypeDyn& dtype() const override { return Ty<double>::type_dyn(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Fail"); }

 private:
  DimDyn shape_;
  ArraySpecOwned spec_;
  std::string message_;
};

// A row stride of 32 bytes is four doubles, so a is in C order. The scalar leaf holds one value
// for all 12 positions, and the result is a fresh pooled buffer laid out like a.
TEST(ElementwiseOp2, AddsAnArrayAndAScalar) {
  ReadContext ctx;
  const std::vector<double> a = iota<double>(12);
  const TestAdd<double> node = make<TestAdd<double>>(typed<double>(plain(a, {3, 4}, {32, 8})),
                                                      typed<double>(scalar<double>({3, 4}, 0.5)));
  EXPECT_EQ(node.dtype().dtype(), Dtype::plain(ScalarKind::F64));
  {
    StridedBuf r = expect_ok(node.read_data(full({3, 4}), ctx, nullptr), "read");
    EXPECT_EQ(r.kind(), StridedBuf::Kind::Pooled);
    EXPECT_EQ(strides_of(r), (std::vector<int64_t>{32, 8}));
    for (uint64_t i = 0; i < 3; ++i)
      for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(at<double>(r, i, j), a[i * 4 + j] + 0.5);
    // A sub-region reads the same elements.
    StridedBuf s = expect_ok(node.read_data(Region{Range{1, 3}, Range{2, 3}}, ctx, nullptr), "read");
    // Rows 1..3 by column 2 is a 2x1 block. Its element (1, 0) is element (2, 2) of the whole
    // array, which is index 2*4 + 2 = 10 of a.
    EXPECT_EQ(at<double>(s, 1, 0), a[2 * 4 + 2] + 0.5);
  }
  // The inner braces end r and s first, so this checks that nothing stays on loan once the results
  // are dropped.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// A column stride of 2400 bytes is 300 doubles, so (i, j) is stored at j*300 + i in both inputs.
// The result gets the same column-major strides rather than C order.
TEST(ElementwiseOp2, OutputFollowsTransposedInputs) {
  // (300, 20) f64, both inputs in Fortran order: the new buffer is too.
  ReadContext ctx;
  const std::vector<double> a = iota<double>(6000), b = iota<double>(6000, 0.25);
  const TestAdd<double> node = make<TestAdd<double>>(typed<double>(plain(a, {300, 20}, {8, 2400})),
                                                      typed<double>(plain(b, {300, 20}, {8, 2400})));
  StridedBuf r = expect_ok(node.read_data(full({300, 20}), ctx, nullptr), "read");
  EXPECT_EQ(strides_of(r), (std::vector<int64_t>{8, 2400}));
  for (uint64_t i = 0; i < 300; ++i)
    for (uint64_t j = 0; j < 20; ++j) ASSERT_EQ(at<double>(r, i, j), a[j * 300 + i] + b[j * 300 + i]);
}

// A row stride of 0 makes all 1000 rows alias the same three ints. The result keeps stride 0 along
// rows, so one row of sums stands for all of them: row 999, column 2 is 3 + 10 = 13.
TEST(ElementwiseOp2, BroadcastRowGivesABroadcastResult) {
  // A NumPy view of one row broadcast down 1000 rows, plus a scalar.
  ReadContext ctx;
  const std::vector<int32_t> row = {1, 2, 3};
  const TestAdd<int32_t> node = make<TestAdd<int32_t>>(typed<int32_t>(plain(row, {1000, 3}, {0, 4})),
                                                        typed<int32_t>(scalar<int32_t>({1000, 3}, 10)));
  StridedBuf r = expect_ok(node.read_data(full({1000, 3}), ctx, nullptr), "read");
  EXPECT_EQ(strides_of(r), (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(at<int32_t>(r, 999, 2), 13);
  EXPECT_EQ(at<int32_t>(r, 0, 0), 11);
}

// Each case sizes mem to cover the last element it reaches. Fortran order needs 5*7 = 35. Step 2
// uses rows of 14 doubles (stride 112), so 5*14 = 70. The gapped Fortran layout gives each column
// 6 slots, 7*6 = 42, and leaves one slot per column unused.
TEST(ElementwiseOp2, WritesThroughAnyDestinationStrides) {
  const std::vector<double> a = iota<double>(35, 1), b = iota<double>(35, 100);
  const TestAdd<double> node = make<TestAdd<double>>(typed<double>(plain(a, {5, 7}, {56, 8})),
                                                      typed<double>(plain(b, {5, 7}, {56, 8})));
  struct Case {
    std::vector<int64_t> strides;
    size_t elements;
  };
  for (const Case& c : {Case{{8, 40}, 35},       // Fortran order
                        Case{{112, 16}, 70},     // step 2 along the last dim
                        Case{{8, 48}, 42},       // Fortran with a gap
                        Case{{56, 8}, 35}}) {    // C order
    ReadContext ctx;
    std::vector<double> mem(c.elements, -1);
    StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), mem.size() * 8}, c.strides);
    StridedBuf r = expect_ok(node.read_data(full({5, 7}), ctx, &out), "read");
    // The result is a view over mem itself, with the caller's strides, not a pooled copy. A fresh
    // context per case keeps each loan count separate.
    EXPECT_EQ(r.kind(), StridedBuf::Kind::WritableView);
    EXPECT_EQ(r.data().bytes.data(), reinterpret_cast<uint8_t*>(mem.data()));
    EXPECT_EQ(strides_of(r), c.strides);
    for (uint64_t i = 0; i < 5; ++i)
      for (uint64_t j = 0; j < 7; ++j) EXPECT_EQ(at<double>(r, i, j), a[i * 7 + j] + b[i * 7 + j]);
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
  }
}

// b has twice as many elements so that a byte stride of 2 still covers 300 reads: b[0], b[2], and
// so on. The contiguous and strided nodes share a.
TEST(ElementwiseOp2, VariantsAgreeThroughTheNode) {
  // The same node read packed, with a strided destination, with a strided
  // input and with a staged scalar: every variant of the loop runs.
  std::vector<int8_t> a(300), b(600);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int8_t>(i * 7);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int8_t>(i * 13 + 5);
  // x + y is computed in int, and casting through uint8_t keeps the low eight bits, so sums past
  // 127 wrap around in the expected values.
  const auto add = [](int8_t x, int8_t y) { return static_cast<int8_t>(static_cast<uint8_t>(x + y)); };
  const TestAdd<int8_t> contiguous =
      make<TestAdd<int8_t>>(typed<int8_t>(plain(a, {300}, {1})), typed<int8_t>(plain(b, {300}, {1})));
  const TestAdd<int8_t> strided =
      make<TestAdd<int8_t>>(typed<int8_t>(plain(a, {300}, {1})), typed<int8_t>(plain(b, {300}, {2})));
  for (bool out_strided : {false, true}) {
    ReadContext ctx;
    std::vector<int8_t> m1(600, 0), m2(600, 0);
    // Strides are in bytes and int8 elements are one byte, so s[0] is also the element step used
    // to index m1 and m2.
    const std::vector<int64_t> s{out_strided ? 2 : 1};
    StridedBuf o1 = StridedBuf::writable({reinterpret_cast<uint8_t*>(m1.data()), 600}, s);
    StridedBuf o2 = StridedBuf::writable({reinterpret_cast<uint8_t*>(m2.data()), 600}, s);
    (void)expect_ok(contiguous.read_data(full({300}), ctx, &o1), "read");
    (void)expect_ok(strided.read_data(full({300}), ctx, &o2), "read");
    for (size_t i = 0; i < 300; ++i) {
      ASSERT_EQ(m1[i * s[0]], add(a[i], b[i]));
      ASSERT_EQ(m2[i * s[0]], add(a[i], b[2 * i]));
    }
  }
}

TEST(ElementwiseOp2, LessWritesBools) {
  ReadContext ctx;
  // -0.0 < 0.0 is false because IEEE compares the two zeros as equal, so position 2 gives 0, like
  // the equal pair at position 1.
  const std::vector<double> a = {1, 5, -0.0, 3}, b = {2, 5, 0.0, -3};
  const TestLess<double> node =
      make<TestLess<double>>(typed<double>(plain(a, {4}, {8})), typed<double>(plain(b, {4}, {8})));
  EXPECT_EQ(node.dtype().dtype(), Dtype::plain(ScalarKind::Bool));
  StridedBuf r = expect_ok(node.read_data(full({4}), ctx, nullptr), "read");
  // Bools are stored one byte each, packed.
  EXPECT_EQ(strides_of(r), (std::vector<int64_t>{1}));
  const uint8_t* p = r.data().bytes.data();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
}

// Both children hand back pooled buffers. An on_loan count of 1 while r is alive shows their
// buffers went back before read_data returned, leaving only the result.
TEST(ElementwiseOp2, ReadsOfPooledChildrenGoBackToThePool) {
  ReadContext ctx;
  const std::vector<double> a = iota<double>(10000), b = iota<double>(10000, 3);
  const auto leaf = [](const std::vector<double>& v) {
    return ArrayStorageAny::make(VecLeaf::of<double>({100, 100}, v, /*pooled=*/true));
  };
  const TestAdd<double> node = make<TestAdd<double>>(typed<double>(leaf(a)), typed<double>(leaf(b)));
  {
    StridedBuf r = expect_ok(node.read_data(full({100, 100}), ctx, nullptr), "read");
    EXPECT_EQ(ctx.pool().on_loan(), 1u);  // only the result
    EXPECT_EQ(at<double>(r, 42, 17), a[4217] + b[4217]);
  }
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
  // A second read reuses the pool's buffers.
  const size_t held = ctx.pool().held(8).size();
  { StridedBuf r = expect_ok(node.read_data(full({100, 100}), ctx, nullptr), "read"); }
  // A second identical read leaves the size of held(8) unchanged, which is how the test observes
  // that returned buffers are reused rather than added to.
  EXPECT_EQ(ctx.pool().held(8).size(), held);
}

// The destination is validated before any child is read. With both children broken, a 1-d
// destination for a 2-d read and a read-only view each report InvalidArgument rather than a
// child's CodecError.
TEST(ElementwiseOp2, ChecksTheDestinationFirstThenAThenB) {
  ReadContext ctx;
  int a_reads = 0, b_reads = 0;
  const std::vector<double> v = iota<double>(6);
  VecLeaf la = VecLeaf::of<double>({2, 3}, v, /*pooled=*/true);
  la.on_read = [&] { ++a_reads; };
  VecLeaf lb = VecLeaf::of<double>({2, 3}, v, true);
  lb.on_read = [&] { ++b_reads; };
  const ArrayStorageAny ha = ArrayStorageAny::make(std::move(la)), hb = ArrayStorageAny::make(std::move(lb));
  const ArrayStorageAny fa = ArrayStorageAny::make(FailLeaf({2, 3}, "a is broken"));
  const ArrayStorageAny fb = ArrayStorageAny::make(FailLeaf({2, 3}, "b is broken"));

  std::vector<double> mem(6);
  StridedBuf out1 = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 48}, std::vector<int64_t>{8});
  StridedBuf ro = StridedBuf::read_only({reinterpret_cast<uint8_t*>(mem.data()), 48}, std::vector<int64_t>{24, 8});

  const TestAdd<double> both_fail = make<TestAdd<double>>(typed<double>(fa), typed<double>(fb));
  Result<StridedBuf> r = both_fail.read_data(full({2, 3}), ctx, &out1);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "out buffer has 1 strides but array has 2 dimensions");
  r = both_fail.read_data(full({2, 3}), ctx, &ro);
  EXPECT_EQ(r.error().message(), "out buffer must be a writable destination, not a read-only view");
  // Child errors pass through unchanged; a's first.
  r = both_fail.read_data(full({2, 3}), ctx, nullptr);
  EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(r.error().message(), "a is broken");

  const TestAdd<double> b_fails = make<TestAdd<double>>(typed<double>(ha), typed<double>(fb));
  r = b_fails.read_data(full({2, 3}), ctx, nullptr);
  EXPECT_EQ(r.error().message(), "b is broken");
  // a is read exactly once and succeeds before b's failure is seen.
  EXPECT_EQ(a_reads, 1);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);  // a's buffer went back

  const TestAdd<double> a_fails = make<TestAdd<double>>(typed<double>(fa), typed<double>(hb));
  r = a_fails.read_data(full({2, 3}), ctx, nullptr);
  EXPECT_EQ(r.error().message(), "a is broken");
  // b is never read once a has failed. The children are read in order, and the first error ends
  // the read.
  EXPECT_EQ(b_reads, 0);

  // A bad region is the children's to report.
  const TestAdd<double> ok = make<TestAdd<double>>(typed<double>(ha), typed<double>(hb));
  // The region has one range while the node has two dimensions. After the error, nothing is left
  // on loan.
  r = ok.read_data(Region{Range{0, 2}}, ctx, nullptr);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidIndex);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// Columns 2..2 are empty, so the 2x0 region holds no elements and the read succeeds with 0 bytes.
TEST(ElementwiseOp2, EmptyRegionNeverCallsTheKernel) {
  // Division by zero everywhere: a kernel call would panic.
  ReadContext ctx;
  const TestDiv node = make<TestDiv>(typed<int32_t>(scalar<int32_t>({4, 5}, 1)), typed<int32_t>(scalar<int32_t>({4, 5}, 0)));
  StridedBuf r = expect_ok(node.read_data(Region{Range{1, 3}, Range{2, 2}}, ctx, nullptr), "read");
  EXPECT_EQ(r.data().bytes.size(), 0u);
}

// Only b[4321] is zero, so the divide kernel throws Panic partway through the 5000 elements. An
// on_loan count of 0 after the catch shows that unwinding returned every pooled buffer.
TEST(ElementwiseOp2, AKernelPanicReleasesEveryBuffer) {
  ReadContext ctx;
  std::vector<int32_t> a(5000, 7), b(5000, 1);
  b[4321] = 0;
  const auto leaf = [](const std::vector<int32_t>& v) {
    return ArrayStorageAny::make(VecLeaf::of<int32_t>({50, 100}, v, /*pooled=*/true));
  };
  const TestDiv node = make<TestDiv>(typed<int32_t>(leaf(a)), typed<int32_t>(leaf(b)));
  try {
    (void)node.read_data(full({50, 100}), ctx, nullptr);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to divide by zero");
  }
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// Zero strides let one 8-element vector back a handle of any shape, so only the shapes differ
// between cases.
TEST(ElementwiseOp2, MakeChecksShapesAndCombinesSpecs) {
  const std::vector<double> v = iota<double>(8);
  const auto h = [&](std::vector<uint64_t> shape) {
    std::vector<uint64_t> strides(shape.size(), 0);
    return typed<double>(plain(v, shape, strides));
  };
  struct Case {
    std::vector<uint64_t> a, b;
    bool swapped;
    const char* message;
  };
  // There is no broadcasting: [3] against [1, 3] and [] against [2] are rejected just like [2, 3]
  // against [2, 4]. With swapped set, the message names the shapes in the other order: a [3], b
  // [2] for the arguments [2] and [3].
  for (const Case& c : {Case{{2, 3}, {2, 4}, false, "Op2 shape mismatch between `a` [2, 3] and `b` [2, 4]"},
                        Case{{3}, {1, 3}, false, "Op2 shape mismatch between `a` [3] and `b` [1, 3]"},
                        Case{{2}, {3}, true, "Op2 shape mismatch between `a` [3] and `b` [2]"},
                        Case{{}, {2}, false, "Op2 shape mismatch between `a` [] and `b` [2]"}}) {
    Result<TestAdd<double>> r = TestAdd<double>::make(h(c.a), h(c.b), {}, c.swapped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Two 0-d operands match and give a 0-d node.
  const TestAdd<double> zero_d = make<TestAdd<double>>(h({}), h({}));
  EXPECT_EQ(zero_d.ndim(), 0u);

  // Costs add up plus one; the layout order is the costlier child's, the
  // caller's first on a tie; the shared part is the node's a's.
  const std::vector<double> m(6);
  const IntoType<double> c_order = typed<double>(plain(m, {2, 3}, {24, 8}));
  const IntoType<double> f_order = typed<double>(plain(m, {2, 3}, {8, 16}));
  const TestAdd<double> n1 = make<TestAdd<double>>(c_order, f_order);
  // Each plain handle costs 1 here, so the total is 1 + 1 + 1 = 3.
  EXPECT_EQ(n1.spec().elementwise_cost(), 3.0f);
  EXPECT_EQ(n1.spec().kind(), SPEC_KIND_OP);
  // With equal costs, the tie goes to the first argument, c_order, which gives C order {0, 1}.
  EXPECT_EQ(n1.spec().read_layout_order(), (DimOrder{0, 1}));
  const TestAdd<double> n2 = make<TestAdd<double>>(c_order, f_order, TestAddKernel{}, /*swapped=*/true);
  // When swapped, the tie goes to f_order's {1, 0}, while shared() still comes from c_order, the
  // first argument.
  EXPECT_EQ(n2.spec().read_layout_order(), (DimOrder{1, 0}));
  EXPECT_EQ(n2.spec().shared().get(), c_order.spec().shared().get());
  // The combined spec carries all-zero scale weights.
  for (const ScaleWeight& w : n2.spec().scale_weights()) EXPECT_TRUE(w.is_zero());

  // A costlier child decides the order even as b.
  const TestNeg<double> neg = make<TestNeg<double>>(f_order, TestNegKernel{});
  const TestAdd<double> n3 =
      make<TestAdd<double>>(c_order, typed<double>(ArrayStorageAny::make(TestNeg<double>(neg))));
  // neg over f_order costs 1 + 1 = 2, so the total is 1 + 2 + 1 = 4. Its Fortran order wins even
  // though it is the second argument.
  EXPECT_EQ(n3.spec().elementwise_cost(), 4.0f);
  EXPECT_EQ(n3.spec().read_layout_order(), (DimOrder{1, 0}));
  EXPECT_EQ(n3.as_compact(), nullptr);

  const ArrayStorageInfo info = n3.info();
  EXPECT_EQ(info.name(), "Add");
  ASSERT_EQ(info.child_count(), 2u);
  // child(0) is the node's own a(), not a copy, and it reports the name IntoType.
  EXPECT_EQ(&info.child(0), &n3.a());
  EXPECT_EQ(info.child(0).info().name(), "IntoType");
}

TEST(ElementwiseOp1, ReadsThroughTheSource) {
  ReadContext ctx;
  // A scalar source of shape (1000, 1000): one stored element.
  const TestNeg<double> over_scalar = make<TestNeg<double>>(typed<double>(scalar<double>({1000, 1000}, 2.5)), TestNegKernel{});
  {
    // The scalar leaf has strides {0, 0}, and the result keeps both strides at 0, so one negated
    // value answers for all million positions.
    StridedBuf r = expect_ok(over_scalar.read_data(full({1000, 1000}), ctx, nullptr), "read");
    EXPECT_EQ(strides_of(r), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(at<double>(r, 999, 3), -2.5);
  }
  // A transposed 100 x 100 source: the result takes its order.
  const std::vector<double> v = iota<double>(10000);
  const TestNeg<double> over_t = make<TestNeg<double>>(typed<double>(plain(v, {100, 100}, {8, 800})), TestNegKernel{});
  {
    StridedBuf r = expect_ok(over_t.read_data(full({100, 100}), ctx, nullptr), "read");
    // Strides {8, 800} are column-major, so (3, 7) is stored at 7*100 + 3 in v.
    EXPECT_EQ(strides_of(r), (std::vector<int64_t>{8, 800}));
    EXPECT_EQ(at<double>(r, 3, 7), -v[7 * 100 + 3]);
  }
  // Into a Fortran-order destination, and over a sub-region.
  std::vector<double> mem(6, 0);
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 48}, std::vector<int64_t>{8, 16});
  // The 2x3 region starts at (10, 20). Destination strides {8, 16} put (i, j) at mem[j*2 + i],
  // which holds source (10 + i, 20 + j), found at v[(20 + j)*100 + 10 + i].
  StridedBuf r = expect_ok(over_t.read_data(Region{Range{10, 12}, Range{20, 23}}, ctx, &out), "read");
  EXPECT_EQ(r.data().bytes.data(), reinterpret_cast<uint8_t*>(mem.data()));
  for (uint64_t i = 0; i < 2; ++i)
    for (uint64_t j = 0; j < 3; ++j) EXPECT_EQ(mem[j * 2 + i], -v[(20 + j) * 100 + 10 + i]);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(ElementwiseOp1, IntegerAndHalfTypes) {
  ReadContext ctx;
  const std::vector<int8_t> v = {-128, -1, 0, 1, 127};
  const TestNeg<int8_t> n8 = make<TestNeg<int8_t>>(typed<int8_t>(plain(v, {5}, {1})), TestNegKernel{});
  StridedBuf r = expect_ok(n8.read_data(full({5}), ctx, nullptr), "read");
  const int8_t* p = reinterpret_cast<const int8_t*>(r.data().bytes.data());
  // Negating -128 in int8 wraps back to -128, while 127 becomes -127.
  EXPECT_EQ(std::vector<int8_t>(p, p + 5), (std::vector<int8_t>{-128, 1, 0, -1, -127}));

  const TestNeg<f16> nh = make<TestNeg<f16>>(typed<f16>(scalar<f16>({70}, f16::from_bits(0x3c00))), TestNegKernel{});
  std::vector<uint16_t> mem(70);
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 140}, std::vector<int64_t>{2});
  (void)expect_ok(nh.read_data(full({70}), ctx, &out), "read");
  // Negation flips only the sign bit: 0x3c00 becomes 0xbc00 in each of the 70 slots, all written
  // from the single scalar element.
  EXPECT_EQ(mem, std::vector<uint16_t>(70, 0xbc00));
}

// A destination with the wrong stride count, or a read-only view, is rejected while reads is still
// 0, so the source is never touched.
TEST(ElementwiseOp1, ChecksTheDestinationBeforeReading) {
  ReadContext ctx;
  int reads = 0;
  VecLeaf leaf = VecLeaf::of<double>({2, 3}, iota<double>(6));
  leaf.on_read = [&] { ++reads; };
  const TestNeg<double> node = make<TestNeg<double>>(typed<double>(ArrayStorageAny::make(std::move(leaf))), TestNegKernel{});
  std::vector<double> mem(6);
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 48}, std::vector<int64_t>{8});
  Result<StridedBuf> r = node.read_data(full({2, 3}), ctx, &out);
  EXPECT_EQ(r.error().message(), "out buffer has 1 strides but array has 2 dimensions");
  StridedBuf ro = StridedBuf::read_only({reinterpret_cast<uint8_t*>(mem.data()), 48}, std::vector<int64_t>{24, 8});
  r = node.read_data(full({2, 3}), ctx, &ro);
  EXPECT_EQ(r.error().message(), "out buffer must be a writable destination, not a read-only view");
  EXPECT_EQ(reads, 0);

  // A failing source's CodecError and its message come out unchanged.
  const TestNeg<double> broken = make<TestNeg<double>>(typed<double>(ArrayStorageAny::make(FailLeaf({2}, "gone"))), TestNegKernel{});
  r = broken.read_data(full({2}), ctx, nullptr);
  EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(r.error().message(), "gone");
}

// Cost 2 is the source's 1 plus 1. shared() and the layout order come straight from the source
// spec, and child(0) is the node's own source().
TEST(ElementwiseOp1, SpecAndInfo) {
  const std::vector<double> v(6);
  const IntoType<double> src = typed<double>(plain(v, {2, 3}, {8, 16}));
  const TestNeg<double> node = make<TestNeg<double>>(src, TestNegKernel{});
  EXPECT_EQ(node.spec().kind(), SPEC_KIND_OP);
  EXPECT_EQ(node.spec().elementwise_cost(), 2.0f);
  EXPECT_EQ(node.spec().shared().get(), src.spec().shared().get());
  EXPECT_EQ(node.spec().read_layout_order(), src.spec().read_layout_order());
  EXPECT_EQ(node.as_compact(), nullptr);
  EXPECT_EQ(node.info().name(), "Neg");
  EXPECT_EQ(&node.info().child(0), &node.source());

  const TestNeg<double> zero_d = make<TestNeg<double>>(typed<double>(scalar<double>({}, 1.0)), TestNegKernel{});
  EXPECT_EQ(zero_d.ndim(), 0u);
  ReadContext ctx;
  // A 0-d node reads with an empty region and yields one element: -(1.0) = -1.0.
  StridedBuf r = expect_ok(zero_d.read_data({}, ctx, nullptr), "read");
  double x;
  std::memcpy(&x, r.data().bytes.data(), 8);
  EXPECT_EQ(x, -1.0);
}

// The Map wraps an Op1 that scales by 3. iota(6, 1) puts 6 at (1, 2), which is index 1*3 + 2 = 5,
// so the read gives 18.
TEST(ElementwiseMap, ClosureOverAHandle) {
  ReadContext ctx;
  const std::vector<double> v = iota<double>(6, 1);
  const IntoType<double> src = typed<double>(plain(v, {2, 3}, {24, 8}));
  const Map<IntoType<double>, TestScale> map(make<TestScaleOp1>(src, TestScale{3.0}));
  const ArrayStorageAny any = ArrayStorageAny::make(map);
  // One stage over a leaf gives a cost of 1 + 1 = 2.
  EXPECT_EQ(any.spec().elementwise_cost(), 2.0f);
  EXPECT_EQ(any.spec().kind(), SPEC_KIND_OP);
  EXPECT_EQ(any.storage().info().name(), "Map");
  const ArrayStorage& op1 = any.storage().info().child(0);
  EXPECT_EQ(op1.info().name(), "Op1");
  EXPECT_EQ(op1.info().child(0).info().name(), "IntoType");
  StridedBuf r = expect_ok(any.read_data(full({2, 3}), ctx, nullptr), "read");
  EXPECT_EQ(at<double>(r, 1, 2), 18.0);
}

TEST(ElementwiseMap, NestedStagesRunInOnePass) {
  ReadContext ctx;
  const std::vector<double> v = iota<double>(10000);
  const IntoType<double> src = typed<double>(plain(v, {100, 100}, {8, 800}));
  const TestNeg<double> neg = make<TestNeg<double>>(src, TestNegKernel{});
  const Map<TestNeg<double>, TestScale> map(make<TestNegScaleOp1>(neg, TestScale{0.5}));
  // Cost 3 is the leaf's 1 plus one for each stage. info shows Map, Op1, Neg and IntoType nested
  // in that order.
  EXPECT_EQ(map.spec().elementwise_cost(), 3.0f);
  EXPECT_EQ(map.info().child(0).info().name(), "Op1");
  EXPECT_EQ(map.info().child(0).info().child(0).info().name(), "Neg");
  EXPECT_EQ(map.info().child(0).info().child(0).info().child(0).info().name(), "IntoType");
  {
    StridedBuf r = expect_ok(map.read_data(full({100, 100}), ctx, nullptr), "read");
    // One driver call over the one leaf: the leaf's layout, one buffer.
    EXPECT_EQ(strides_of(r), (std::vector<int64_t>{8, 800}));
    // Neg's output never exists as a separate pooled buffer. A sample of every 7th row and every
    // 3rd column is checked against -v * 0.5.
    EXPECT_EQ(ctx.pool().on_loan(), 1u);
    for (uint64_t i = 0; i < 100; i += 7)
      for (uint64_t j = 0; j < 100; j += 3) ASSERT_EQ(at<double>(r, i, j), -v[j * 100 + i] * 0.5);
  }
  std::vector<double> mem(2);
  StridedBuf out = StridedBuf::writable({reinterpret_cast<uint8_t*>(mem.data()), 16}, std::vector<int64_t>{8});
  // The destination check also applies through Map.
  EXPECT_EQ(map.read_data(full({100, 100}), ctx, &out).error().message(),
            "out buffer has 1 strides but array has 2 dimensions");
  // Rows 5..5 form an empty region, and the read succeeds with no bytes.
  ReadContext fresh;
  StridedBuf e = expect_ok(map.read_data(Region{Range{5, 5}, Range{0, 100}}, fresh, nullptr), "read");
  EXPECT_EQ(e.data().bytes.size(), 0u);
}

}  // namespace test_elementwise_nodes
