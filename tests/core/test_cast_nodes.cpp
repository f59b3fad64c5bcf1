// The Cast node as a node: every member built through make_cast_node, its
// name, dtype, spec and a read; the read's error order. Element conversions
// are tested in test_cast_kernels.cpp and, against NumPy, from Python.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vek/ops/cast.hpp"
#include "vek/ops/sub_dtype.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "test_support.hpp"

using namespace vek;

namespace {

template <Element T>
ArrayStorageAny scalar(std::vector<uint64_t> shape, T value) {
  return ArrayStorageAny::make(expect_ok(Scalar<T>::make(shape, ArrayParams(), value), "Scalar::make"));
}

// A value of S that every conversion changes visibly: 3 (true for bool).
template <Element S>
S three() {
  if constexpr (std::is_same_v<S, bool>) return true;
  else if constexpr (std::is_same_v<S, f16>) return f16::from_f32(3.0f);
  else if constexpr (std::is_same_v<S, Complex<float>> || std::is_same_v<S, Complex<double>>) return S{3, -0.5};
  else return S(3);
}

}  // namespace

TEST(CastNodes, EveryPairOfTheMatrix) {
  ReadContext ctx;
  int built = 0;
  for (int f = 0; f < 14; ++f) {
    for (int t = 0; t < 14; ++t) {
      const auto from = static_cast<ScalarKind>(f);
      const auto to = static_cast<ScalarKind>(t);
      if (!cast_supported(from, to)) continue;
      SCOPED_TRACE(fmt::format("{} -> {}", from, to));
      visit_scalar_kind(from, [&]<typename S>(Ty<S>) {
        visit_scalar_kind(to, [&]<typename T>(Ty<T>) {
          if constexpr (cast_supported(ElementTraits<S>::kind, ElementTraits<T>::kind)) {
            ArrayStorageAny node = make_cast_node(scalar<S>({2, 3}, three<S>()), from, to);
            EXPECT_EQ(node.meta().dtype.dtype(), Dtype::plain(to));
            EXPECT_EQ(node.storage().info().name(), "Cast");
            EXPECT_EQ(node.storage().info().child_count(), 1u);
            EXPECT_EQ(node.spec().kind(), SPEC_KIND_OP);
            EXPECT_EQ(node.spec().elementwise_cost(), 2.0f);
            EXPECT_EQ(node.storage().as_compact(), nullptr);
            EXPECT_EQ(std::vector<uint64_t>(node.shape().begin(), node.shape().end()), (std::vector<uint64_t>{2, 3}));
            const std::vector<Range> region{{1, 2}, {0, 3}};
            StridedBuf r = expect_ok(node.read_data(region, ctx, nullptr), "read");
            const T want = CastKernel<T>::call(three<S>());
            for (int i = 0; i < 3; ++i)
              EXPECT_EQ(std::memcmp(r.data().bytes.data() + i * r.strides()[1], &want, sizeof(T)), 0);
            ++built;
          }
        });
      });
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
