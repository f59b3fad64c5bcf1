// The inner-loop variants of a cursor give identical results: packed inputs
// are presented once as packed and once with their real strides, the output
// once packed and once at a stride, and a repeated input in a register, at
// stride 0 and staged.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "elementwise_test_kernels.hpp"
#include "vek/storage/elementwise_pipeline/stage.hpp"

namespace test_elementwise_loops {

using namespace vek;
using namespace vek::test;

// Deterministic, varied bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Float elements without NaNs: which NaN an addition returns depends on the
// order the compiler picks for its operands, and is not part of the result.
// Bools are 0 or 1.
template <Element T>
std::vector<uint8_t> values(size_t n, uint32_t seed) {
  std::vector<uint8_t> v = noise(n * sizeof(T), seed);
  size_t part = 0;
  if constexpr (std::is_same_v<T, f16>) part = 2;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, Complex<float>>) part = 4;
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Complex<double>>) part = 8;
  if (part != 0)
    for (size_t i = part - 1; i < v.size(); i += part) v[i] &= 0xBF;  // top exponent bit clear
  if constexpr (std::is_same_v<T, bool>)
    for (uint8_t& b : v) b &= 1;
  return v;
}

// A cursor over n elements of noise.
template <typename C>
struct Fixture;

template <Element A, Element B, typename K>
struct Fixture<Op2Cursor<A, B, K>> {
  std::vector<uint8_t> a_bytes, b_bytes;
  Op2Cursor<A, B, K> c;

  explicit Fixture(size_t n)
      : a_bytes(values<A>(n, 1)), b_bytes(values<B>(n, 2)),
        c{{a_bytes.data(), sizeof(A)}, {b_bytes.data(), sizeof(B)}, K{}} {}
};

template <Element T, typename K>
struct Fixture<Op1Cursor<LeafCursor<T>, K>> {
  std::vector<uint8_t> bytes;
  Op1Cursor<LeafCursor<T>, K> c;

  explicit Fixture(size_t n) : bytes(values<T>(n, 3)), c{{bytes.data(), sizeof(T)}, K{}} {}
};

using NegThenScale = Op1Cursor<Op1Cursor<LeafCursor<double>, TestNegKernel>, TestScale>;

template <>
struct Fixture<NegThenScale> {
  std::vector<uint8_t> bytes;
  NegThenScale c;

  explicit Fixture(size_t n) : bytes(values<double>(n, 4)), c{{{bytes.data(), 8}, TestNegKernel{}}, TestScale{0.5}} {}
};

template <typename C>
class ElementwiseInnerLoops : public ::testing::Test {};

using Cursors = ::testing::Types<Op2Cursor<int8_t, int8_t, TestAddKernel>, Op2Cursor<uint64_t, uint64_t, TestAddKernel>,
                                 Op2Cursor<f16, f16, TestAddKernel>, Op2Cursor<double, double, TestAddKernel>,
                                 Op2Cursor<Complex<double>, Complex<double>, TestAddKernel>,
                                 Op2Cursor<float, float, TestLessKernel>, Op1Cursor<LeafCursor<int16_t>, TestNegKernel>,
                                 NegThenScale>;
TYPED_TEST_SUITE(ElementwiseInnerLoops, Cursors);

TYPED_TEST(ElementwiseInnerLoops, AllFourVariantsAgree) {
  using C = TypeParam;
  using Out = typename C::Output;
  constexpr size_t O = sizeof(Out);
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 127u, 128u, 129u, 1000u}) {
    Fixture<C> f(n);
    // The packed reference: both flags set, and a stride it must ignore.
    std::vector<uint8_t> ref(n * O + 1, 0xAB);
    inner_loop_cursor<true, true>(f.c, ref.data(), 0, n);
    EXPECT_EQ(ref[n * O], 0xAB) << "wrote past the span, n=" << n;

    std::vector<uint8_t> packed(n * O, 0);
    inner_loop_cursor<false, true>(f.c, packed.data(), 12345, n);
    EXPECT_EQ(packed, std::vector<uint8_t>(ref.begin(), ref.begin() + n * O)) << "inputs strided, n=" << n;

    // Output at three times its size, and at its own size through the
    // strided variants.
    for (bool inputs_contiguous : {true, false}) {
      std::vector<uint8_t> wide(n * 3 * O, 0xCD);
      run_inner_loop(f.c, wide.data(), 3 * O, n, {inputs_contiguous, false});
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(wide.data() + 3 * O * i, ref.data() + O * i, O), 0) << "n=" << n << " i=" << i;
        ASSERT_EQ(wide[3 * O * i + O], 0xCD);
      }
      std::vector<uint8_t> tight(n * O, 0);
      run_inner_loop(f.c, tight.data(), O, n, {inputs_contiguous, false});
      EXPECT_EQ(tight, packed);
    }
  }
}

// A repeated input, held in a register (constant_mask), read at stride 0
// by the strided loop, or staged into a packed row: the same results.
TEST(ElementwiseInnerLoops, RepeatedInputEveryWay) {
  const double one = 1.25;
  std::vector<double> a(1000), staged(1000, one), want(1000);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<double>(i) * 0.5 - 7.0;
    want[i] = a[i] + one;
  }
  const auto* ap = reinterpret_cast<const uint8_t*>(a.data());
  const auto* one_p = reinterpret_cast<const uint8_t*>(&one);
  const auto* staged_p = reinterpret_cast<const uint8_t*>(staged.data());
  for (size_t n : {1u, 31u, 32u, 33u, 1000u}) {
    struct Way {
      ChunkInput a, b;
      bool inputs_contiguous;
      uint8_t constant_mask;
    };
    for (const Way& w : {Way{{ap, 8}, {one_p, 0}, true, 2}, Way{{ap, 8}, {one_p, 0}, false, 0},
                          Way{{ap, 8}, {staged_p, 8}, true, 0}}) {
      std::vector<double> got(n, 0);
      ChunkCall call{};
      call.inputs = {w.a, w.b, ChunkInput{}};
      call.dst = reinterpret_cast<uint8_t*>(got.data());
      call.dst_stride = 8;
      call.count = n;
      call.inputs_contiguous = w.inputs_contiguous;
      call.output_contiguous = true;
      call.constant_mask = w.constant_mask;
      run_op2_chunk<double, double, TestAddKernel>(TestAddKernel{}, call);
      EXPECT_EQ(got, std::vector<double>(want.begin(), want.begin() + static_cast<ptrdiff_t>(n)))
          << n << " mask " << int(w.constant_mask);
    }
    // The repeated input first.
    std::vector<double> got(n, 0);
    ChunkCall call{};
    call.inputs = {ChunkInput{one_p, 0}, ChunkInput{ap, 8}, ChunkInput{}};
    call.dst = reinterpret_cast<uint8_t*>(got.data());
    call.dst_stride = 8;
    call.count = n;
    call.inputs_contiguous = true;
    call.output_contiguous = true;
    call.constant_mask = 1;
    run_op2_chunk<double, double, TestAddKernel>(TestAddKernel{}, call);
    EXPECT_EQ(got, std::vector<double>(want.begin(), want.begin() + static_cast<ptrdiff_t>(n))) << n;
  }
}

}  // namespace test_elementwise_loops
