// The Cast node as a node: every member built through make_cast_node, its
// name, dtype, spec and a read; the read's error order. Element conversions
// are tested in test_cast_kernels.cpp and, against NumPy, from Python.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "vek/ops/cast.hpp"
#include "vek/ops/sub_dtype.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "storage_test_nodes.hpp"
#include "test_support.hpp"

namespace test_cast_nodes {

using namespace vek;
using vek::test::scalar;
using vek::test::VecLeaf;

// The bytes of the element of `kind` equal to re + im·i (a real kind takes
// re, bool is re or im non-zero). The values used are exact in every kind.
std::vector<uint8_t> element_bytes(ScalarKind kind, double re, double im) {
  return visit_scalar_kind(kind, [&]<typename T>(Ty<T>) {
    T v;
    if constexpr (std::is_same_v<T, bool>) v = re != 0 || im != 0;
    else if constexpr (std::is_same_v<T, f16>) v = f16::from_f64(re);
    else if constexpr (std::is_same_v<T, Complex<float>>) v = T{static_cast<float>(re), static_cast<float>(im)};
    else if constexpr (std::is_same_v<T, Complex<double>>) v = T{re, im};
    else v = static_cast<T>(re);
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &v, sizeof(T));
    return bytes;
  });
}

// Every member of the matrix, chosen at run time: a source of 3 (3 - 0.5i
// when complex, true for bool) that every conversion changes visibly.
TEST(CastNodes, EveryPairOfTheMatrix) {
  ReadContext ctx;
  int built = 0;
  for (int f = 0; f < 14; ++f) {
    for (int t = 0; t < 14; ++t) {
      const auto from = static_cast<ScalarKind>(f);
      const auto to = static_cast<ScalarKind>(t);
      if (!cast_supported(from, to)) continue;
      SCOPED_TRACE(fmt::format("{} -> {}", from, to));
      const double re = from == ScalarKind::Bool ? 1.0 : 3.0;
      const double im = is_complex_kind(from) ? -0.5 : 0.0;
      const std::vector<uint8_t> one = element_bytes(from, re, im);
      std::vector<uint8_t> bytes;
      for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
      ArrayStorageAny source = ArrayStorageAny::make(VecLeaf({2, 3}, Dtype::plain(from), std::move(bytes)));
      ArrayStorageAny node = make_cast_node(std::move(source), from, to);
      EXPECT_EQ(node.meta().dtype.dtype(), Dtype::plain(to));
      EXPECT_EQ(node.storage().info().name(), "Cast");
      EXPECT_EQ(node.storage().info().child_count(), 1u);
      EXPECT_EQ(node.spec().kind(), SPEC_KIND_OP);
      EXPECT_EQ(node.spec().elementwise_cost(), 2.0f);
      EXPECT_EQ(node.storage().as_compact(), nullptr);
      EXPECT_EQ(std::vector<uint64_t>(node.shape().begin(), node.shape().end()), (std::vector<uint64_t>{2, 3}));
      const std::vector<Range> region{{1, 2}, {0, 3}};
      StridedBuf r = expect_ok(node.read_data(region, ctx, nullptr), "read");
      const std::vector<uint8_t> want = element_bytes(to, re, is_complex_kind(to) ? im : 0.0);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(r.data().bytes.data() + i * r.strides()[1], want.data(), want.size()), 0) << i;
      ++built;
    }
  }
  EXPECT_EQ(built, 174);
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(CastNodes, ChainsAndCosts) {
  ReadContext ctx;
  ArrayStorageAny narrow = make_cast_node(scalar<int64_t>({4}, 300), ScalarKind::I64, ScalarKind::I8);
  ArrayStorageAny back = make_cast_node(narrow, ScalarKind::I8, ScalarKind::I64);
  EXPECT_EQ(back.spec().elementwise_cost(), 3.0f);
  EXPECT_EQ(back.spec().shared().get(), narrow.spec().shared().get());
  const std::vector<Range> region{{0, 4}};
  StridedBuf r = expect_ok(back.read_data(region, ctx, nullptr), "read");
  int64_t v;
  std::memcpy(&v, r.data().bytes.data(), 8);
  EXPECT_EQ(v, 44);
}

TEST(CastNodes, OutBufferIsCheckedBeforeTheRegion) {
  ReadContext ctx;
  ArrayStorageAny node = make_cast_node(scalar<float>({4}, 1.5f), ScalarKind::F32, ScalarKind::I32);
  std::vector<uint8_t> bytes(64);
  const int64_t strides[2] = {16, 4};
  StridedBuf out = StridedBuf::writable(bytes, strides);
  const std::vector<Range> bad{{0, 9}};
  Result<StridedBuf> r = node.read_data(bad, ctx, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "out buffer has 2 strides but array has 1 dimensions");
  // The child's error for the bad region itself.
  EXPECT_FALSE(node.read_data(bad, ctx, nullptr).has_value());
}

TEST(CastNodes, UnsupportedPairIsABrokenInvariant) {
  EXPECT_THROW(make_cast_node(scalar<Complex<double>>({1}, {1, 0}), ScalarKind::ComplexF64, ScalarKind::F32), Panic);
}

TEST(SubDtypeNode, PlainDtypeHasNoFields) {
  Result<SubDtype> r = SubDtype::make(scalar<float>({2}, 1.0f), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(r.error().message(), "dtype f32 does not have a field named 'x'");
}

}  // namespace test_cast_nodes
