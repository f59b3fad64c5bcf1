// The four inner-loop variants of a stage give identical results: packed
// inputs are presented once as packed and once with their real strides, and
// the output once packed and once at a stride.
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

template <Element T>
OperandTyped<T> leaf(const std::vector<uint8_t>& bytes) {
  return OperandTyped<T>(
      Operand::new_input(StridedBuf::read_only(bytes, std::vector<int64_t>{sizeof(T)}), Ty<T>::dtype()));
}

// A pipeline over n elements of noise with its leaves pointed at them.
template <typename P>
struct Fixture;

template <Element A, Element B, typename K>
struct Fixture<Op2Pipeline<A, B, K>> {
  K kernel{};
  std::vector<uint8_t> a_bytes, b_bytes;
  Op2Pipeline<A, B, K> p;

  explicit Fixture(size_t n)
      : a_bytes(values<A>(n, 1)), b_bytes(values<B>(n, 2)), p(leaf<A>(a_bytes), leaf<B>(b_bytes), kernel) {
    const auto ls = p.leaves();
    ls[0]->set_row(a_bytes.data(), sizeof(A));
    ls[1]->set_row(b_bytes.data(), sizeof(B));
  }
};

template <Element T, typename K>
struct Fixture<Op1Pipeline<OperandTyped<T>, K, T>> {
  K kernel{};
  std::vector<uint8_t> bytes;
  Op1Pipeline<OperandTyped<T>, K, T> p;

  explicit Fixture(size_t n) : bytes(values<T>(n, 3)), p(leaf<T>(bytes), kernel) {
    p.leaf().set_row(bytes.data(), sizeof(T));
  }
};

using NegThenScale = Op1Pipeline<Op1Pipeline<OperandTyped<double>, TestNegKernel, double>, TestScale, double>;

template <>
struct Fixture<NegThenScale> {
  TestNegKernel neg;
  TestScale scale{0.5};
  std::vector<uint8_t> bytes;
  NegThenScale p;

  explicit Fixture(size_t n)
      : bytes(values<double>(n, 4)), p(Op1Pipeline<OperandTyped<double>, TestNegKernel, double>(leaf<double>(bytes), neg), scale) {
    p.leaf().set_row(bytes.data(), 8);
  }
};

template <typename P>
class ElementwiseInnerLoops : public ::testing::Test {};

using Pipelines = ::testing::Types<Op2Pipeline<int8_t, int8_t, TestAddKernel>, Op2Pipeline<uint64_t, uint64_t, TestAddKernel>,
                                   Op2Pipeline<f16, f16, TestAddKernel>, Op2Pipeline<double, double, TestAddKernel>,
                                   Op2Pipeline<Complex<double>, Complex<double>, TestAddKernel>,
                                   Op2Pipeline<float, float, TestLessKernel>, Op1Pipeline<OperandTyped<int16_t>, TestNegKernel, int16_t>,
                                   NegThenScale>;
TYPED_TEST_SUITE(ElementwiseInnerLoops, Pipelines);

TYPED_TEST(ElementwiseInnerLoops, AllFourVariantsAgree) {
  using P = TypeParam;
  using Out = typename P::Output;
  constexpr size_t O = sizeof(Out);
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 127u, 128u, 129u, 1000u}) {
    Fixture<P> f(n);
    // The packed reference: both flags set, and a stride it must ignore.
    std::vector<uint8_t> ref(n * O + 1, 0xAB);
    inner_loop<true, true>(f.p, ref.data(), 0, n);
    EXPECT_EQ(ref[n * O], 0xAB) << "wrote past the span, n=" << n;

    std::vector<uint8_t> packed(n * O, 0);
    inner_loop<false, true>(f.p, packed.data(), 12345, n);
    EXPECT_EQ(packed, std::vector<uint8_t>(ref.begin(), ref.begin() + n * O)) << "inputs strided, n=" << n;

    // Output at three times its size, and at its own size through the
    // strided variants.
    for (bool inputs_contiguous : {true, false}) {
      std::vector<uint8_t> wide(n * 3 * O, 0xCD);
      if (inputs_contiguous)
        inner_loop<true, false>(f.p, wide.data(), 3 * O, n);
      else
        inner_loop<false, false>(f.p, wide.data(), 3 * O, n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(wide.data() + 3 * O * i, ref.data() + O * i, O), 0) << "n=" << n << " i=" << i;
        ASSERT_EQ(wide[3 * O * i + O], 0xCD);
      }
      std::vector<uint8_t> tight(n * O, 0);
      if (inputs_contiguous)
        inner_loop<true, false>(f.p, tight.data(), O, n);
      else
        inner_loop<false, false>(f.p, tight.data(), O, n);
      EXPECT_EQ(tight, packed);
    }
  }
}

TEST(ElementwiseInnerLoops, PickFollowsTheFlags) {
  // A scalar leaf read at stride 0 (not staged) against the same value read
  // packed from a staged copy: identical, through every pick.
  TestAddKernel k;
  const std::vector<double> scalar{1.25};  // a scalar leaf's one element
  const double one = scalar[0];
  std::vector<double> staged(64, one), a(64);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i) * 0.5;
  const auto as_bytes = [](const std::vector<double>& v) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  };
  const std::vector<uint8_t> ab = as_bytes(a), sb = as_bytes(staged);
  Op2Pipeline<double, double, TestAddKernel> p(leaf<double>(ab), leaf<double>(sb), k);
  std::vector<double> want(64);
  for (size_t i = 0; i < 64; ++i) want[i] = a[i] + one;

  for (bool in_c : {false, true})
    for (bool out_c : {false, true}) {
      p.leaves()[0]->set_row(ab.data(), in_c ? 0 : 8);  // a packed stride is ignored
      p.leaves()[1]->set_row(in_c ? sb.data() : reinterpret_cast<const uint8_t*>(scalar.data()), in_c ? 8 : 0);
      if (!in_c) p.leaves()[0]->set_row(ab.data(), 8);
      std::vector<double> got(64, 0);
      // Called as the driver calls it, through the pointer.
      InnerLoopPick::Fn volatile pick = &pick_inner_loop<decltype(p)>;
      pick(&p, reinterpret_cast<uint8_t*>(got.data()), 64 * 8, 8, 64, InnerLoopFlags{in_c, out_c});
      EXPECT_EQ(got, want) << in_c << out_c;
    }
}

}  // namespace test_elementwise_loops
