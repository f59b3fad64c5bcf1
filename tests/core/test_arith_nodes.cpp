// The arithmetic nodes as nodes: their names, dtypes and shape checks, and
// a read of each family through the real kernels. Element values are tested
// from Python against NumPy.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "vek/ops/arith.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/scalar.hpp"
#include "test_support.hpp"

namespace test_arith_nodes {

using namespace vek;
using namespace vek::test;

// Builds a node of the given shape in which every element is `value`, typed as T so the op
// templates accept it as an input.
template <Element T>
IntoType<T> typed_scalar(std::vector<uint64_t> shape, T value) {
  return typed<T>(scalar<T>(std::move(shape), value));
}

// Reads only the element at index 0 along every axis, one Range{0, 1} per dimension, and copies
// its bytes out with memcpy so the buffer's alignment does not matter.
template <Element T>
T first_element(const ArrayStorage& node, ReadContext& ctx) {
  const std::vector<Range> region(node.shape().size(), Range{0, 1});
  StridedBuf r = expect_ok(node.read_data(region, ctx, nullptr), "read");
  T v;
  std::memcpy(&v, r.data().bytes.data(), sizeof(T));
  return v;
}

TEST(ArithNodes, NamesDtypesAndChildren) {
  ReadContext ctx;
  // 200 + 100 = 300 wraps to 44 in uint8_t, the value checked below; likewise 5 - 10 gives -5 and
  // 1.0f / 0.0f gives +inf.
  const auto add = make<Add<uint8_t>>(typed_scalar<uint8_t>({2}, 200), typed_scalar<uint8_t>({2}, 100));
  const auto sub = make<Sub<int16_t>>(typed_scalar<int16_t>({2}, 5), typed_scalar<int16_t>({2}, 10));
  const auto mul = make<Mul<double>>(typed_scalar<double>({2}, 1.5), typed_scalar<double>({2}, 4.0));
  const auto div = make<Div<float>>(typed_scalar<float>({2}, 1.0f), typed_scalar<float>({2}, 0.0f));
  // Pow reports its base's type whatever the exponent's.
  const auto pow_i = make<Pow<int64_t, uint32_t>>(typed_scalar<int64_t>({2}, 3), typed_scalar<uint32_t>({2}, 41));
  // 2.0f to the power -2 gives 0.25f; Square and Sqrt take a kernel object as their second
  // argument in place of a second input.
  const auto pow_f = make<Pow<float, int32_t>>(typed_scalar<float>({2}, 2.0f), typed_scalar<int32_t>({2}, -2));
  const auto square = make<Square<int8_t>>(typed_scalar<int8_t>({2}, 12), SquareKernel{});
  const auto sqrt = make<Sqrt<double>>(typed_scalar<double>({2}, 2.25), SqrtKernel{});

  struct Case {
    const ArrayStorage* node;
    const char* name;
    ScalarKind kind;
    size_t children;
  };
  // Each case pairs a node with the name, plain scalar kind and child count it must report; the
  // two Pow nodes share a name but differ in dtype.
  for (const Case& c : {Case{&add, "Add", ScalarKind::U8, 2}, Case{&sub, "Sub", ScalarKind::I16, 2},
                        Case{&mul, "Mul", ScalarKind::F64, 2}, Case{&div, "Div", ScalarKind::F32, 2},
                        Case{&pow_i, "Pow", ScalarKind::I64, 2}, Case{&pow_f, "Pow", ScalarKind::F32, 2},
                        Case{&square, "Square", ScalarKind::I8, 1}, Case{&sqrt, "Sqrt", ScalarKind::F64, 1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->info().name(), c.name);
    EXPECT_EQ(c.node->info().child_count(), c.children);
    EXPECT_EQ(c.node->dtype().dtype(), Dtype::plain(c.kind));
    EXPECT_EQ(c.node->spec().kind(), SPEC_KIND_OP);
    // Every op node here must answer as_compact with nullptr.
    EXPECT_EQ(c.node->as_compact(), nullptr);
  }
  // The info's children must be the very a and b objects, compared by address.
  EXPECT_EQ(&pow_i.info().child(0), &pow_i.a());
  EXPECT_EQ(&pow_i.info().child(1), &pow_i.b());
  // A one-input node adds one to its source's cost, a two-input node one to
  // the sum of its children's.
  EXPECT_EQ(square.spec().elementwise_cost(), 2.0f);
  // With each scalar source costing 1, Square gives 1 + 1 = 2 and Add gives 1 + 1 + 1 = 3.
  EXPECT_EQ(add.spec().elementwise_cost(), 3.0f);

  EXPECT_EQ(first_element<uint8_t>(add, ctx), 44);
  EXPECT_EQ(first_element<int16_t>(sub, ctx), -5);
  EXPECT_EQ(first_element<double>(mul, ctx), 6.0);
  EXPECT_EQ(first_element<float>(div, ctx), std::numeric_limits<float>::infinity());
  EXPECT_EQ(first_element<int64_t>(pow_i, ctx), static_cast<int64_t>(0xFA2A1CF67B5FB863ull));  // 3^41 mod 2^64
  EXPECT_EQ(first_element<float>(pow_f, ctx), 0.25f);
  EXPECT_EQ(first_element<int8_t>(square, ctx), int8_t{-112});  // 144 wraps
  EXPECT_EQ(first_element<double>(sqrt, ctx), 1.5);
  // Every buffer lent from the context's pool during the reads above must be back.
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

TEST(ArithNodes, ShapesMustMatch) {
  // make returns a Result instead of throwing; shapes [2, 3] and [3] are refused as
  // InvalidArgument, and the message names both shapes.
  Result<Pow<float, float>> r =
      Pow<float, float>::make(typed_scalar<float>({2, 3}, 1.0f), typed_scalar<float>({3}, 1.0f));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3]");
}

TEST(ArithNodes, IntegerDivisionFailuresPanicOnlyWhenRead) {
  ReadContext ctx;
  // Building a division whose divisor is zero, or INT64_MIN / -1, succeeds; the failure appears
  // only when elements are read, as a thrown Panic.
  const auto by_zero = make<Div<uint16_t>>(typed_scalar<uint16_t>({3}, 7), typed_scalar<uint16_t>({3}, 0));
  const auto overflow = make<Div<int64_t>>(typed_scalar<int64_t>({3}, std::numeric_limits<int64_t>::min()),
                                           typed_scalar<int64_t>({3}, -1));
  for (const auto& [node, message] : {std::pair<const ArrayStorage*, const char*>{&by_zero, "attempt to divide by zero"},
                                      {&overflow, "attempt to divide with overflow"}}) {
    try {
      (void)node->read_data(std::vector<Range>{Range{0, 3}}, ctx, nullptr);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), message);
    }
    // The pool gets its buffers back even when the read ends in a Panic.
    EXPECT_EQ(ctx.pool().on_loan(), 0u);
    // An empty region holds no pair to divide.
    EXPECT_TRUE(node->read_data(std::vector<Range>{Range{1, 1}}, ctx, nullptr).has_value());
  }
}

}  // namespace test_arith_nodes
