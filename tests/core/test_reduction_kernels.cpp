// Reduction kernels called directly: the binary16 order on every bit
// pattern, the min/max selection table, the argmin/argmax leaf against a
// scan for counters and strides no Python read produces, the finalize
// values at their edges, and the broken-invariant panics.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace test_reduction_kernels {

using namespace vek;
using namespace vek::reduce;
using vek::test::panic_message;

// Builds a T from raw bits truncated to T's width: f16 through from_bits, float and double through
// bit_cast.
template <typename T>
T bits_to(uint64_t b) {
  if constexpr (std::is_same_v<T, f16>)
    return f16::from_bits(static_cast<uint16_t>(b));
  else if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<uint32_t>(b));
  else
    return std::bit_cast<double>(b);
}

// The inverse of bits_to, widened to uint64 so results, NaN payloads included, compare bit for
// bit.
template <typename T>
uint64_t bits_of(T x) {
  if constexpr (std::is_same_v<T, f16>)
    return x.bits;
  else if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<uint32_t>(x);
  else
    return std::bit_cast<uint64_t>(x);
}

// A one-cell run over `values` with the given byte stride (elements laid
// out at that stride in `storage`).
template <typename E>
struct StridedRun {
  // Owns the bytes the run's input pointer points into, so it must outlive every use of args.
  std::vector<uint8_t> storage;
  FoldInnerLoopArgs args;

  // The span covers n elements |stride| apart, and for a negative stride the first element sits at
  // the top: with n = 3, stride -4 and a 4-byte E the span is 12 and the elements go at offsets 8,
  // 4 and 0.
  StridedRun(const std::vector<E>& values, ptrdiff_t stride, uint64_t counter, ptrdiff_t counter_stride,
             uint8_t* state) {
    const size_t n = values.size();
    const size_t span = n == 0 ? 0 : (n - 1) * static_cast<size_t>(std::abs(stride)) + sizeof(E);
    storage.assign(span, 0);
    const ptrdiff_t first = stride < 0 ? static_cast<ptrdiff_t>(span - sizeof(E)) : 0;
    for (size_t i = 0; i < n; ++i)
      std::memcpy(storage.data() + first + static_cast<ptrdiff_t>(i) * stride, &values[i], sizeof(E));
    // A state stride of 0 keeps every element on the one cell at `state`.
    args = {storage.data() + first, span, state, 64, n, stride, 0, counter_stride, counter};
  }
};

TEST(ReductionKernels, F16OrderOnEveryPattern) {
  // Sorted by key, the widened values never decrease, and equal keys are
  // exactly equal values (so -0 ties +0).
  std::vector<uint16_t> numbers;
  for (uint32_t h = 0; h <= 0xFFFF; ++h)
    if (!f16_is_nan(static_cast<uint16_t>(h))) numbers.push_back(static_cast<uint16_t>(h));
    else EXPECT_TRUE(std::isnan(f16::from_bits(static_cast<uint16_t>(h)).to_f32()));
  // Non-NaN patterns sorted by f16_key; each neighbouring pair must widen to non-decreasing
  // floats, with equal keys exactly when the floats are equal, so -0 and +0 share a key.
  std::sort(numbers.begin(), numbers.end(), [](uint16_t a, uint16_t b) { return f16_key(a) < f16_key(b); });
  for (size_t i = 1; i < numbers.size(); ++i) {
    const float a = f16::from_bits(numbers[i - 1]).to_f32(), b = f16::from_bits(numbers[i]).to_f32();
    ASSERT_EQ(a <= b, true) << numbers[i - 1] << " " << numbers[i];
    ASSERT_EQ(f16_key(numbers[i - 1]) == f16_key(numbers[i]), a == b);
  }
  // sel gives the bits of an operand, or 0x7E00.
  for (uint16_t nan : {0x7C01, 0xFE00, 0x7FFF}) {
    // Whichever side holds the NaN, and whatever its sign or payload, both min and max return
    // 0x7E00.
    EXPECT_EQ((MinMaxFold<f16, true>::sel(f16::from_bits(nan), f16::from_bits(0x3C00)).bits), 0x7E00);
    EXPECT_EQ((MinMaxFold<f16, false>::sel(f16::from_bits(0x3C00), f16::from_bits(nan)).bits), 0x7E00);
  }
  // Max of +inf (0x7C00) and the largest finite binary16 (0x7BFF) is +inf.
  EXPECT_EQ((MinMaxFold<f16, true>::sel(f16::from_bits(0x7C00), f16::from_bits(0x7BFF)).bits), 0x7C00);
}

template <typename T>
class MinMaxFloatSel : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MinMaxFloatSel, FloatTypes);

TYPED_TEST(MinMaxFloatSel, LaterOperandWinsTiesAndNaNIsCanonical) {
  using T = TypeParam;
  using Max = MinMaxFold<T, true>;
  using Min = MinMaxFold<T, false>;
  // For equal operands, +0 and -0, both Max and Min return the second one, as the sign bits show.
  const T pz = T(0), nz = -T(0);
  EXPECT_TRUE(std::signbit(Max::sel(pz, nz)));
  EXPECT_FALSE(std::signbit(Max::sel(nz, pz)));
  EXPECT_TRUE(std::signbit(Min::sel(pz, nz)));
  EXPECT_FALSE(std::signbit(Min::sel(nz, pz)));
  // A NaN pattern other than canonical_nan, given as the first operand to Max and the second to
  // Min; either way the canonical pattern comes back.
  const T odd_nan = bits_to<T>(sizeof(T) == 4 ? 0xFFC00123u : 0xFFF8000000000123u);
  EXPECT_EQ(bits_of(Max::sel(odd_nan, T(1))), bits_of(canonical_nan<T>()));
  EXPECT_EQ(bits_of(Min::sel(T(1), odd_nan)), bits_of(canonical_nan<T>()));
  // -inf loses to -1 under Max.
  EXPECT_EQ(Max::sel(-std::numeric_limits<T>::infinity(), T(-1)), T(-1));
}

template <typename T>
class ArgLeaf : public ::testing::Test {};
using ArgTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, f16, int32_t, uint32_t, float, int64_t,
                                  uint64_t, double>;
TYPED_TEST_SUITE(ArgLeaf, ArgTypes);

TYPED_TEST(ArgLeaf, EveryFormEqualsTheScan) {
  // Long runs with few distinct values (ties everywhere) and, for floats,
  // NaNs; counter base 500 and stride 7; unit, wide and negative strides.
  using E = TypeParam;
  // A fixed seed, so every run draws the same rounds.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Between 16 and 3015 elements.
    const size_t n = 16 + rng() % 3000;
    std::vector<E> values(n);
    for (auto& v : values) {
      // Values from -3 to 3 make ties common, so the leaf and the scan must agree on which tied
      // index wins.
      const int k = static_cast<int>(rng() % 7) - 3;
      if constexpr (std::is_same_v<E, f16>)
        v = f16::from_f32(static_cast<float>(k));
      else
        v = static_cast<E>(k);
    }
    if constexpr (std::is_floating_point_v<E> || std::is_same_v<E, f16>) {
      if (round % 3 == 0) {
        // In every third float round two elements become NaN, possibly at the same position.
        const E nan = std::is_same_v<E, f16> ? bits_to<E>(0xFE01) : canonical_nan<E>();
        values[rng() % n] = nan;
        values[rng() % n] = nan;
      }
    }
    for (bool max : {false, true}) {
      auto check = [&](auto fold) {
        using F = decltype(fold);
        // Unit stride (the contiguous form), three elements apart, and one element backwards.
        for (ptrdiff_t stride : {static_cast<ptrdiff_t>(sizeof(E)), static_cast<ptrdiff_t>(3 * sizeof(E)),
                                 -static_cast<ptrdiff_t>(sizeof(E))}) {
          const bool contiguous = stride == static_cast<ptrdiff_t>(sizeof(E));
          alignas(16) uint8_t cell[16];
          StridedRun<E> run(values, stride, 0, 7, cell);
          // The leaf over the blocks, with counter base 500 and stride 7.
          const size_t blocks = n / 16 * 16;
          // Counter stride 7 and base 500: element i carries counter 500 + 7i, which the scan
          // below replays with init and update.
          const PairwiseContext c{run.args.input, run.args.input_bytes, stride, 7, 500};
          const typename F::State leaf = contiguous ? F::template leaf<true>(c, 0, blocks)
                                                    : F::template leaf<false>(c, 0, blocks);
          typename F::State want = F::init(values[0], 500);
          for (size_t i = 1; i < blocks; ++i) want = F::update(want, values[i], 500 + 7 * i);
          ASSERT_EQ(leaf.index, want.index) << n << " " << stride;
          // Values are compared as bytes, so a NaN must match the scan's NaN pattern exactly.
          ASSERT_EQ(std::memcmp(&leaf.value, &want.value, sizeof(E)), 0);
          // The whole run as a cell's first run, from counter 0.
          if (contiguous)
            fold_one_cell<F, true>(run.args);
          else
            fold_one_cell<F, false>(run.args);
          // StridedRun set counter 0 and counter stride 7, so the reference scan uses 7i.
          const auto got = load<typename F::State>(cell);
          want = F::init(values[0], 0);
          for (size_t i = 1; i < n; ++i) want = F::update(want, values[i], 7 * i);
          ASSERT_EQ(got.index, want.index) << n << " " << stride;
          ASSERT_EQ(std::memcmp(&got.value, &want.value, sizeof(E)), 0);
        }
      };
      if (max)
        check(ArgFold<E, true>{});
      else
        check(ArgFold<E, false>{});
    }
  }
}

TEST(ReductionKernels, MeanFinalizeEdges) {
  const MeanKernel mean;
  // f16: an f32 sum over R in f32, rounded once to f16, whatever R.
  EXPECT_EQ(mean.finalize<f16>(2048.0f, 2049).bits, 0x3bff);  // 1 - 2^-11
  // 32760 / 65520 is exactly 0.5; the count is above the largest finite binary16, 65504, and the
  // f32 division still gives 0.5.
  EXPECT_EQ(mean.finalize<f16>(32760.0f, 65520).bits, 0x3800);  // 0.5
  EXPECT_EQ(mean.finalize<f16>(-4096.0f, 262144).bits, 0xa400);  // -1/64
  // 1e38 / 2 is finite in f32 but beyond the binary16 range, so the result is +inf.
  EXPECT_EQ(mean.finalize<f16>(1e38f, 2).bits, 0x7c00);
  // inf * 0 makes a NaN sum, and the mean stays NaN.
  EXPECT_TRUE(std::isnan(mean.finalize<f16>(std::numeric_limits<float>::infinity() * 0.0f, 3).to_f32()));
  const Complex<double> inf_sum{std::numeric_limits<double>::infinity(), 1.0};
  const Complex<double> m = mean.finalize<Complex<double>>(inf_sum, 3);
  // An infinite real part with a finite imaginary part comes back with the real part infinite and
  // the imaginary part NaN.
  EXPECT_TRUE(std::isinf(m.re) && std::isnan(m.im));
  const Complex<double> n = mean.finalize<Complex<double>>({1.0, std::nan("")}, 3);
  // A NaN in either part makes both parts NaN.
  EXPECT_TRUE(std::isnan(n.re) && std::isnan(n.im));
  // The all-ones int64 state, read as uint64, is 2^64 - 1, which rounds to 2^64 as a double.
  EXPECT_EQ(mean.finalize<uint64_t>(std::bit_cast<int64_t>(~uint64_t{0}), 1), 18446744073709551616.0);
  // Integer means are doubles: -3 over 2 is -1.5.
  EXPECT_EQ(mean.finalize<int64_t>(int64_t{-3}, 2), -1.5);
}

TEST(ReductionKernels, VarianceFinalizeAndEmptyValues) {
  // Mean 0, m2 6 and count 4; the variance is m2 / (count - ddof).
  const VarianceState s{0.0, 6.0, 4};
  // ddof 0 gives 6 / 4 = 1.5, and ddof 1 below gives 6 / 3 = 2.
  EXPECT_EQ(VarianceKernel{0.0}.finalize<double>(s, 4), 1.5);
  EXPECT_EQ(VarianceKernel{1.0}.finalize<float>(s, 4), 2.0f);
  // ddof 4 leaves a zero denominator and ddof 5 a negative one; both give the type's canonical
  // quiet NaN.
  EXPECT_EQ(std::bit_cast<uint64_t>(VarianceKernel{4.0}.finalize<double>(s, 4)), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(VarianceKernel{5.0}.finalize<float>(s, 4)), 0x7FC00000u);
  EXPECT_EQ(VarianceKernel{4.0}.finalize<f16>(s, 4).bits, 0x7E00);
  EXPECT_EQ(StandardDeviationKernel{4.0}.finalize<f16>(s, 4).bits, 0x7E00);
  // 8 / 2 = 4, whose root is 2.
  EXPECT_EQ(StandardDeviationKernel{0.0}.finalize<double>({0.0, 8.0, 2}, 2), 2.0);
  // The f16 variance is rounded to binary16 (90000 overflows to +inf); the
  // standard deviation is the root of the f64 variance, rounded once: 300.
  EXPECT_EQ(VarianceKernel{0.0}.finalize<f16>({0.0, 180000.0, 2}, 2).bits, 0x7C00);
  EXPECT_EQ(StandardDeviationKernel{0.0}.finalize<f16>({0.0, 180000.0, 2}, 2).bits, 0x5CB0);
  // The variance 2.535400390625 rounds to 2.53515625 in binary16, whose root
  // would give 0x3E5E; its own root 1.59229... rounds to 0x3E5F.
  EXPECT_EQ(StandardDeviationKernel{0.0}.finalize<f16>({0.0, 5.07080078125, 2}, 2).bits, 0x3E5F);
  // 1e12 / 2 = 5e11, whose root of about 707107 is beyond the binary16 range, so +inf.
  EXPECT_EQ(StandardDeviationKernel{0.0}.finalize<f16>({0.0, 1e12, 2}, 2).bits, 0x7C00);
  // For binary16 too, the empty value is +0 with a negative ddof and 0x7E00 otherwise.
  EXPECT_EQ(StandardDeviationKernel{-1.0}.empty<f16>().bits, 0x0000);
  EXPECT_EQ(StandardDeviationKernel{0.0}.empty<f16>().bits, 0x7E00);
  // The empty value: +0 for a negative ddof, else the canonical NaN.
  EXPECT_EQ(std::bit_cast<uint64_t>(VarianceKernel{-1.0}.empty<double>()), 0u);
  // -0.0 is not below zero and a NaN ddof is not negative, so both give NaN; -INF is negative, so
  // it gives +0.
  EXPECT_EQ(std::bit_cast<uint64_t>(VarianceKernel{-0.0}.empty<double>()), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<uint64_t>(VarianceKernel{std::nan("1")}.empty<double>()), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(StandardDeviationKernel{-INFINITY}.empty<float>()), 0u);
}

TEST(ReductionKernels, WelfordMerges) {
  using F = VarFold<double>;
  // A count of 0 marks an empty state.
  const VarianceState a{2.0, 1.0, 3}, zero{0.0, 0.0, 0};
  // Merging with an empty state on either side returns the other state bit for bit.
  const VarianceState m = F::merge(zero, a);
  EXPECT_EQ(std::memcmp(&m, &a, sizeof(a)), 0);
  const VarianceState n = F::merge(a, zero);
  EXPECT_EQ(std::memcmp(&n, &a, sizeof(a)), 0);
  // Contiguous leaf over 1..16: position 0 holds 1 and 9, position 7 holds
  // 8 and 16.
  std::vector<double> x(16);
  for (int i = 0; i < 16; ++i) x[i] = i + 1;
  // Sixteen doubles, 128 bytes at unit stride, counter stride 1 from 0.
  const PairwiseContext c{reinterpret_cast<const uint8_t*>(x.data()), 128, 8, 1, 0};
  // Over 1 to 16 the mean is 8.5, and m2 is twice the squares of 0.5, 1.5, ..., 7.5, that is 2 x
  // 170 = 340.
  const VarianceState leaf = F::leaf<true>(c, 0, 16);
  EXPECT_EQ(leaf.mean, 8.5);
  EXPECT_EQ(leaf.m2, 340.0);
  EXPECT_EQ(leaf.count, 16u);
  // bool bytes count by their low bit.
  const uint8_t bytes[2] = {2, 3};
  // Byte 2 has low bit 0, so alone it has mean 0; byte 3 has mean 1.
  EXPECT_EQ((VarFold<uint8_t, true>::init(bytes[0], 0).mean), 0.0);
  EXPECT_EQ((VarFold<uint8_t, true>::init(bytes[1], 0).mean), 1.0);
}

TEST(ReductionKernels, BrokenInvariantsPanic) {
  alignas(8) uint8_t cell[16];
  const double x = 1.0;
  // A run whose length is 0.
  FoldInnerLoopArgs empty{reinterpret_cast<const uint8_t*>(&x), 8, cell, 16, 0, 8, 0, 1, 0};
  // A one-cell run must hold at least one element: both the contiguous and the strided forms
  // panic.
  EXPECT_EQ(panic_message([&] { fold_one_cell<SumFold<double>, true>(empty); }), "a one-cell reduction run of length 0");
  EXPECT_EQ(panic_message([&] { fold_one_cell<ArgFold<double, true>, false>(empty); }),
            "a one-cell reduction run of length 0");
  // A multi-cell run of length 0 does nothing.
  fold_multi_cell<SumFold<double>, true, true>(empty);
  uint8_t out[8];
  // Kernels without an empty value panic as soon as any output cell needs the empty fill.
  EXPECT_EQ(panic_message([&] { empty_fill_run<float, MeanKernel>(MeanKernel{}, out, 1, 4); }),
            "Mean has no value for an empty reduction");
  EXPECT_EQ(panic_message([&] { empty_fill_run<float, MaxKernel>(MaxKernel{}, out, 2, 4); }),
            "Max has no value for an empty reduction");
  EXPECT_EQ(panic_message([&] { empty_fill_run<float, ArgMinKernel>(ArgMinKernel{}, out, 1, 8); }),
            "ArgMin has no value for an empty reduction");
  // A fill of zero cells returns without panicking, even for Mean.
  empty_fill_run<float, MeanKernel>(MeanKernel{}, out, 0, 4);
  // One cell with a reduced count of 0.
  const Finalize1DArgs f{cell, 8, out, 8, 1, 0};
  EXPECT_EQ(panic_message([&] { finalize_run<double, MeanKernel>(MeanKernel{}, f); }),
            "Mean has no value for an empty reduction");
}

TEST(ReductionKernels, IntegerFoldsIgnoreTheirOrder) {
  // Wrapping sums and products, integer min and max give one result for
  // every split into runs and every contiguity.
  std::mt19937_64 rng(3);
  std::vector<int64_t> v(1000);
  for (auto& x : v) x = static_cast<int64_t>(rng());
  // The references wrap in uint64, matching the wrapping integer folds; the max starts at the
  // smallest int64.
  uint64_t sum = 0, prod = 1;
  int64_t mx = std::numeric_limits<int64_t>::min();
  for (int64_t x : v) {
    sum += static_cast<uint64_t>(x);
    prod *= static_cast<uint64_t>(x);
    mx = std::max(mx, x);
  }
  // Chunk sizes 1, 15, 16, 17 and 500; the last chunk is shorter when the size does not divide
  // 1000.
  for (size_t cut : {1, 15, 16, 17, 500}) {
    // Zeroed cells; each chunk's counter is its start index.
    alignas(8) uint8_t s[8]{}, p[8]{}, m[8]{};
    for (size_t start = 0; start < v.size(); start += cut) {
      const size_t len = std::min(cut, v.size() - start);
      const uint8_t* in = reinterpret_cast<const uint8_t*>(v.data() + start);
      FoldInnerLoopArgs a{in, len * 8, s, 8, len, 8, 0, 1, start};
      // Chunk 0 always takes the one-cell fold; with cut 1 every later element goes through the
      // multi-cell fold with state stride 8, and the final checks require it to combine with the
      // partial result already in the cell.
      if (len == 1 && start != 0) {
        a.state_stride = 8;
        fold_multi_cell<SumFold<int64_t>, true, false>(a);
        a.state = p;
        fold_multi_cell<ProductFold<int64_t>, true, false>(a);
        a.state = m;
        fold_multi_cell<MinMaxFold<int64_t, true>, true, false>(a);
        continue;
      }
      fold_one_cell<SumFold<int64_t>, true>(a);
      a.state = p;
      // ProductFold runs with the template flag false on contiguous bytes, so both forms meet the
      // same data.
      fold_one_cell<ProductFold<int64_t>, false>(a);
      a.state = m;
      fold_one_cell<MinMaxFold<int64_t, true>, true>(a);
    }
    EXPECT_EQ(load<uint64_t>(s), sum);
    EXPECT_EQ(load<uint64_t>(p), prod);
    EXPECT_EQ(load<int64_t>(m), mx);
  }
}

TEST(ReductionKernels, BoolArgLeafComparesBitZero) {
  // Bytes 2 and 3 read as false and true; the leaf agrees with the scan.
  std::vector<uint8_t> bytes(100, 2);
  bytes[70] = 3;
  bytes[90] = 1;
  for (bool contiguous : {true, false}) {
    // Unit byte stride; the strided form is run over the same unit-stride bytes.
    const PairwiseContext c{bytes.data(), bytes.size(), 1, 1, 0};
    const auto max = contiguous ? ArgFold<uint8_t, true, true>::leaf<true>(c, 0, 96)
                                : ArgFold<uint8_t, true, true>::leaf<false>(c, 0, 96);
    // The leaf covers the first 96 bytes: the first true is at 70, the later true at 90 does not
    // replace it, and the value is stored as bit 0, so 1.
    EXPECT_EQ(max.index, 70u);
    EXPECT_EQ(max.value, 1u);
    const auto min = contiguous ? ArgFold<uint8_t, false, true>::leaf<true>(c, 0, 96)
                                : ArgFold<uint8_t, false, true>::leaf<false>(c, 0, 96);
    // The minimum is false, first met at index 0, and stored as 0 even though the byte there is 2.
    EXPECT_EQ(min.index, 0u);
    EXPECT_EQ(min.value, 0u);
  }
}

}  // namespace test_reduction_kernels
