// The unary math nodes as nodes: names, dtypes, children and element-wise
// costs (which Python cannot see), and the fused read of log with a base.
// Element values are tested from Python against NumPy and the C library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "vek/ops/complex.hpp"
#include "vek/ops/unary.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"

namespace test_unary_nodes {

using namespace vek;

template <Element T>
IntoType<T> leaf(std::vector<uint64_t> shape, const std::vector<T>& values) {
  ArrayStorageAny h = ArrayStorageAny::make(test::VecLeaf::of<T>(std::move(shape), values));
  return expect_ok(IntoType<T>::make(std::move(h)), "IntoType::make");
}

// Reads the whole first axis as one range and copies each element out by the buffer's first
// stride, which is added to a byte pointer and so counts bytes; the buffer need not be contiguous,
// but only 1-D nodes are handled.
template <Element T>
std::vector<T> read_all(const ArrayStorage& node, ReadContext& ctx) {
  const std::vector<Range> region{Range{0, node.shape()[0]}};
  StridedBuf r = expect_ok(node.read_data(region, ctx, nullptr), "read");
  std::vector<T> out(node.shape()[0]);
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], r.data().bytes.data() + i * static_cast<size_t>(r.strides()[0]), sizeof(T));
  return out;
}

// Checks structure rather than values: each node's name, its output kind, its single IntoType
// child and the cost it adds.
TEST(UnaryNodes, NamesDtypesChildrenAndCost) {
  const auto neg = expect_ok(Neg<float>::make(leaf<float>({2}, {1, 2}), NegKernel{}), "Neg");
  const auto abs = expect_ok(Abs<Complex<double>>::make(leaf<Complex<double>>({2}, {{3, 4}, {0, 0}}), AbsKernel{}), "Abs");
  const auto sign = expect_ok(Sign<uint64_t>::make(leaf<uint64_t>({2}, {0, 9}), SignKernel{}), "Sign");
  const auto real = expect_ok(Real<float>::make(leaf<Complex<float>>({2}, {{1, 2}, {3, 4}}), RealKernel<float>{}), "Real");
  const auto imag = expect_ok(
      Imaginary<double>::make(leaf<Complex<double>>({2}, {{1, 2}, {3, 4}}), ImaginaryKernel<double>{}), "Imaginary");
  // kind is what the node yields and child_kind is what its source holds; Abs, Real and Imaginary
  // turn a complex source into a real result.
  struct Case {
    const ArrayStorage* node;
    const char* name;
    ScalarKind kind;
    ScalarKind child_kind;
  };
  for (const Case& c : {Case{&neg, "Neg", ScalarKind::F32, ScalarKind::F32},
                        Case{&abs, "Abs", ScalarKind::F64, ScalarKind::ComplexF64},
                        Case{&sign, "Sign", ScalarKind::U64, ScalarKind::U64},
                        Case{&real, "Real", ScalarKind::F32, ScalarKind::ComplexF32},
                        Case{&imag, "Imaginary", ScalarKind::F64, ScalarKind::ComplexF64}}) {
    SCOPED_TRACE(c.name);
    const ArrayStorageInfo info = c.node->info();
    EXPECT_EQ(info.name(), c.name);
    ASSERT_EQ(info.child_count(), 1u);
    EXPECT_EQ(info.child(0).info().name(), "IntoType");
    EXPECT_EQ(info.child(0).dtype().dtype(), Dtype::plain(c.child_kind));
    EXPECT_EQ(c.node->dtype().dtype(), Dtype::plain(c.kind));
    EXPECT_EQ(c.node->spec().kind(), SPEC_KIND_OP);
    // The shared part is the source's own object.
    EXPECT_EQ(c.node->spec().shared().get(), info.child(0).spec().shared().get());
    // Each unary node adds exactly 1.0 to its source's element-wise cost.
    EXPECT_EQ(c.node->spec().elementwise_cost(), info.child(0).spec().elementwise_cost() + 1.0f);
  }
  ReadContext ctx;
  // |3+4i| is 5 and |0| is 0; Real and Imaginary pick the parts 1,3 and 2,4.
  EXPECT_EQ(read_all<double>(abs, ctx), (std::vector<double>{5.0, 0.0}));
  EXPECT_EQ(read_all<float>(real, ctx), (std::vector<float>{1, 3}));
  EXPECT_EQ(read_all<double>(imag, ctx), (std::vector<double>{2, 4}));
  // Once each read's buffer has gone out of scope inside read_all, no pooled buffer may still be
  // on loan.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// Without a factor make_log yields a bare Ln node; with one it wraps Ln in Op1 and then Map.
TEST(UnaryNodes, LogWithABaseIsMapOverOp1OverLn) {
  ReadContext ctx;
  const std::vector<double> x{8.0, 100.0, 1.0, 0.0};
  const ArrayStorageAny plain = expect_ok(make_log(leaf<double>({4}, x), std::nullopt), "log");
  const ArrayStorageAny scaled = expect_ok(make_log(leaf<double>({4}, x), log_base_factor(2.0)), "log2");

  EXPECT_EQ(plain.storage().info().name(), "Ln");
  const ArrayStorageInfo map = scaled.storage().info();
  EXPECT_EQ(map.name(), "Map");
  ASSERT_EQ(map.child_count(), 1u);
  const ArrayStorageInfo op1 = map.child(0).info();
  EXPECT_EQ(op1.name(), "Op1");
  ASSERT_EQ(op1.child_count(), 1u);
  const ArrayStorageInfo ln = op1.child(0).info();
  EXPECT_EQ(ln.name(), "Ln");
  EXPECT_EQ(ln.child(0).info().name(), "IntoType");
  // Ln adds one to the source's cost, the scale stage another.
  const float source_cost = ln.child(0).spec().elementwise_cost();
  EXPECT_EQ(plain.spec().elementwise_cost(), source_cost + 1.0f);
  EXPECT_EQ(scaled.spec().elementwise_cost(), source_cost + 2.0f);
  EXPECT_EQ(scaled.dtype().dtype(), Dtype::plain(ScalarKind::F64));

  // The product of two rounded values, not a correctly rounded log2.
  const std::vector<double> got = read_all<double>(scaled.storage(), ctx);
  // Exact equality holds only because the kernel multiplies ln(x) by the stored factor, as this
  // expression does.
  EXPECT_EQ(got[0], std::log(8.0) * (1.0 / std::log(2.0)));
  // ln(1) is 0, and 0 times the factor stays 0.
  EXPECT_EQ(got[2], 0.0);
  // ln(0) is -inf, and a positive factor keeps it -inf.
  EXPECT_EQ(got[3], -INFINITY);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// For f16 the factor is stored at f16 precision, so the tests pin exact rounded values.
TEST(UnaryNodes, LogFactorRoundsThroughF32ForF16) {
  ReadContext ctx;
  const std::vector<f16> x{f16::from_f32(8.0f), f16::from_f32(32.0f)};
  // 1/ln(2) rounded to f32 and then to f16 is 1.4423828125.
  const ArrayStorageAny log2 = expect_ok(make_log(leaf<f16>({2}, x), log_base_factor(2.0)), "log2");
  // A reference dynamic_cast throws if the node is not a LogScaled<f16>, so this also checks the
  // node type; inner() gives the Op1 stage.
  const auto& op1 = dynamic_cast<const LogScaled<f16>&>(log2.storage()).inner();
  EXPECT_EQ(op1.kernel().factor.to_f32(), 1.4423828125f);
  const std::vector<f16> got = read_all<f16>(log2.storage(), ctx);
  EXPECT_EQ(got[0].to_f32(), 3.0f);
  // The result is not 5: the f16 factor 1.4423828125 sits below 1/ln 2 ≈ 1.44270, and the rounded
  // product lands one f16 step below 5.
  EXPECT_EQ(got[1].to_f32(), 4.99609375f);
  const ArrayStorageAny log10 = expect_ok(make_log(leaf<f16>({2}, x), log_base_factor(10.0)), "log10");
  // 1/ln 10 ≈ 0.4342945 rounds to 0.434326171875 in f16.
  EXPECT_EQ(dynamic_cast<const LogScaled<f16>&>(log10.storage()).inner().kernel().factor.to_f32(), 0.434326171875f);
}

// The results are consistent with the factor being 1/ln(base) with no checks on the base.
TEST(UnaryNodes, LogBaseFactorIsNotValidated) {
  // ln(1) is 0, so the factor is 1/0.
  EXPECT_EQ(log_base_factor(1.0), INFINITY);
  // ln(0) is -inf, giving -0.0; the bits are compared because == cannot tell -0.0 from +0.0.
  EXPECT_EQ(std::bit_cast<uint64_t>(log_base_factor(0.0)), std::bit_cast<uint64_t>(-0.0));
  EXPECT_TRUE(std::isnan(log_base_factor(-2.0)));
  EXPECT_TRUE(std::isnan(log_base_factor(NAN)));
  // 1/ln(inf) is +0.0, so every bit is zero.
  EXPECT_EQ(std::bit_cast<uint64_t>(log_base_factor(INFINITY)), 0u);
  // ln(M_E) rounds to exactly 1.0, so the factor is exactly 1.
  EXPECT_EQ(log_base_factor(M_E), 1.0);
}

}  // namespace test_unary_nodes
