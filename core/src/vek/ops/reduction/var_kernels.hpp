// Variance and standard deviation: Welford states merged by the formula of
// Chan, Golub and LeVeque, all in binary64 with true divisions.
//
// Every element is first converted to f64 (bool by its low bit, integers
// rounded to nearest, f16 through f32, complex part by part). A cell holds
// (mean, m2, count), complex (mean_re, mean_im, m2, count) with m2 the sum
// of squared moduli. Runs fold pairwise for every element type: leaves of
// at most 2048 elements keep N Welford positions (8 contiguous, 16 strided)
// merged in the halving tree. The output is m2 / (R - ddof) when that
// divisor is positive, else the canonical NaN, converted to the output
// type; the standard deviation takes its square root in the output's
// precision, except for f16: its root is taken of the f64 variance and
// rounded once to f16 (a variance above 65504 would be +inf in binary16,
// a standard deviation only above 65504 itself).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"

namespace vek::reduce {

struct VarianceState {
  double mean;
  double m2;
  uint64_t count;
};
struct ComplexVarianceState {
  double mean_re;
  double mean_im;
  double m2;
  uint64_t count;
};
static_assert(sizeof(VarianceState) == 24 && alignof(VarianceState) == 8);
static_assert(sizeof(ComplexVarianceState) == 32 && alignof(ComplexVarianceState) == 8);

template <typename E>
inline constexpr bool COMPLEX_ELEM = std::is_same_v<E, Complex<float>> || std::is_same_v<E, Complex<double>>;

// An element as f64; bool arrives as its byte and counts by its low bit.
template <typename E>
inline double to_f64(E x) {
  if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, int8_t> || std::is_integral_v<E>)
    return static_cast<double>(x);
  else if constexpr (std::is_same_v<E, f16>)
    return static_cast<double>(x.to_f32());
  else
    return static_cast<double>(x);
}

// The Welford weights of merging counts na and nb (both non-zero): the
// later state's weight in the mean, and the factor of the m2 correction.
struct MergeWeights {
  double w;
  double p;
  static MergeWeights of(uint64_t na, uint64_t nb) {
    const uint64_t n = na + nb;
    return {static_cast<double>(nb) / static_cast<double>(n),
            (static_cast<double>(na) * static_cast<double>(nb)) / static_cast<double>(n)};
  }
};

// E is the raw element type; BOOL marks a bool byte (counted by bit 0).
template <typename E, bool BOOL = false>
struct VarFold {
  static constexpr bool COMPLEX = COMPLEX_ELEM<E>;
  using Elem = E;
  using State = std::conditional_t<COMPLEX, ComplexVarianceState, VarianceState>;
  static constexpr size_t N_CONTIGUOUS = 8;
  static constexpr size_t N_STRIDED = STRIDED_BLOCK;
  static constexpr bool SPLIT = true;

  static double real(E x) {
    if constexpr (BOOL)
      return (x & 1u) ? 1.0 : 0.0;
    else if constexpr (COMPLEX)
      return static_cast<double>(x.re);
    else
      return to_f64(x);
  }
  static double imag(E x) {
    if constexpr (COMPLEX)
      return static_cast<double>(x.im);
    else
      return 0.0;
  }

  // The update of the zero state.
  static State init(E e, uint64_t) {
    const double x = real(e);
    if constexpr (COMPLEX) {
      const double y = imag(e);
      const double mr = x + 0.0;
      const double mi = y + 0.0;
      return {mr, mi, ((x * (x - mr)) + (y * (y - mi))) + 0.0, 1};
    } else {
      const double mean = x + 0.0;
      return {mean, (x * (x - mean)) + 0.0, 1};
    }
  }

  static State update(State s, E e, uint64_t) {
    const double x = real(e);
    s.count += 1;
    const double n = static_cast<double>(s.count);
    if constexpr (COMPLEX) {
      const double y = imag(e);
      const double dr = x - s.mean_re;
      const double di = y - s.mean_im;
      s.mean_re = s.mean_re + dr / n;
      s.mean_im = s.mean_im + di / n;
      const double t = (dr * (x - s.mean_re)) + (di * (y - s.mean_im));
      s.m2 = s.m2 + t;
    } else {
      const double d = x - s.mean;
      s.mean = s.mean + d / n;
      s.m2 = s.m2 + d * (x - s.mean);
    }
    return s;
  }

  // a holds the earlier elements; the formula is not symmetric in rounding.
  static State merge(const State& a, const State& b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    const MergeWeights m = MergeWeights::of(a.count, b.count);
    if constexpr (COMPLEX) {
      const double dr = b.mean_re - a.mean_re;
      const double di = b.mean_im - a.mean_im;
      // The deviation times the complex number (w, 0), products with 0.0
      // included: an infinite or NaN part spreads to the other.
      return {a.mean_re + ((dr * m.w) - (di * 0.0)), a.mean_im + ((dr * 0.0) + (di * m.w)),
              (a.m2 + b.m2) + ((dr * dr) + (di * di)) * m.p, a.count + b.count};
    } else {
      const double d = b.mean - a.mean;
      return {a.mean + d * m.w, (a.m2 + b.m2) + (d * d) * m.p, a.count + b.count};
    }
  }

  // The Welford leaf: N positions, position q taking the q-th element of
  // every block. All positions hold the same count, so they are kept as
  // separate arrays of means and m2 (independent chains the compiler
  // vectorises, one true division per element) with one shared count; each
  // position computes exactly its scalar init, update and merge sequence.
  template <bool CONTIGUOUS>
  static State leaf(const PairwiseContext& c, size_t s, size_t len) {
    constexpr size_t N = block_len<VarFold, CONTIGUOUS>;
    const ptrdiff_t stride = c.input_stride;
    const uint8_t* block = element_at<E, CONTIGUOUS>(c.input, stride, s);
    const ptrdiff_t block_step = static_cast<ptrdiff_t>(N) * (CONTIGUOUS ? static_cast<ptrdiff_t>(sizeof(E)) : stride);
    const auto elem = [&](size_t q) { return load<E>(element_at<E, CONTIGUOUS>(block, stride, q)); };

    double mr[N], mi[N], m2[N];
    for (size_t q = 0; q < N; ++q) {
      const State st = init(elem(q), 0);
      if constexpr (COMPLEX) {
        mr[q] = st.mean_re;
        mi[q] = st.mean_im;
      } else {
        mr[q] = st.mean;
      }
      m2[q] = st.m2;
    }
    uint64_t count = 1;
    for (size_t k = 1; k < len / N; ++k) {
      block += block_step;
      ++count;
      const double n = static_cast<double>(count);
      for (size_t q = 0; q < N; ++q) {
        const E e = elem(q);
        const double x = real(e);
        const double dr = x - mr[q];
        mr[q] = mr[q] + dr / n;
        if constexpr (COMPLEX) {
          const double y = imag(e);
          const double di = y - mi[q];
          mi[q] = mi[q] + di / n;
          m2[q] = m2[q] + ((dr * (x - mr[q])) + (di * (y - mi[q])));
        } else {
          m2[q] = m2[q] + dr * (x - mr[q]);
        }
      }
    }
    for (size_t h = N / 2; h >= 1; h /= 2) {
      const MergeWeights m = MergeWeights::of(count, count);
      for (size_t q = 0; q < h; ++q) {
        const double dr = mr[q + h] - mr[q];
        if constexpr (COMPLEX) {
          const double di = mi[q + h] - mi[q];
          m2[q] = (m2[q] + m2[q + h]) + ((dr * dr) + (di * di)) * m.p;
          mr[q] = mr[q] + ((dr * m.w) - (di * 0.0));
          mi[q] = mi[q] + ((dr * 0.0) + (di * m.w));
        } else {
          m2[q] = (m2[q] + m2[q + h]) + (dr * dr) * m.p;
          mr[q] = mr[q] + dr * m.w;
        }
      }
      count *= 2;
    }
    if constexpr (COMPLEX)
      return {mr[0], mi[0], m2[0], count};
    else
      return {mr[0], m2[0], count};
  }
};

template <Element T>
using VarFoldOf = VarFold<Raw<T>, std::is_same_v<T, bool>>;

// The output type: f16 and f32 keep their width, complex gives its part
// type, everything else f64.
template <Element T>
using VarOutput = std::conditional_t<
    std::is_same_v<T, f16>, f16,
    std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, Complex<float>>, float, double>>;

// m2 / (R - ddof) in f64, or NaN when the divisor is not positive (a NaN
// ddof divides and gives NaN), converted to O: f64 to f32 once, to f16
// through f32.
template <typename O>
inline O variance_of(double m2, uint64_t r, double ddof) {
  const double den = static_cast<double>(r) - ddof;
  if (den <= 0.0) return canonical_nan<O>();
  const double v = m2 / den;
  if constexpr (std::is_same_v<O, double>)
    return v;
  else if constexpr (std::is_same_v<O, float>)
    return static_cast<float>(v);
  else
    return f16::from_f32(static_cast<float>(v));
}

// Variance and the standard deviation share the fold, ddof and the empty
// value's rule. The root is taken of the variance in the output type (f32,
// f64), or of the f64 variance for f16 output, and rounded once.
template <bool ROOT>
struct VarianceKernelOf {
  double ddof = 0.0;

  template <Element T>
  using Fold = VarFoldOf<T>;
  template <Element T>
  using Output = VarOutput<T>;
  static constexpr bool FINALIZE = true;
  static constexpr bool ALLOWS_EMPTY = false;

  template <Element T>
  Output<T> finalize(const typename Fold<T>::State& s, uint64_t r) const {
    return result<Output<T>>(s.m2, r);
  }
  // The finalize of the zero state with R = 0: +0.0 for a negative ddof,
  // else (a NaN ddof included) the canonical NaN.
  template <Element T>
  Output<T> empty() const {
    const double den = 0.0 - ddof;
    if (!(den > 0.0)) return canonical_nan<Output<T>>();
    return result<Output<T>>(0.0, 0);
  }

 private:
  // The root passes the canonical NaN through unchanged.
  template <typename O>
  O result(double m2, uint64_t r) const {
    if constexpr (!ROOT)
      return variance_of<O>(m2, r, ddof);
    else if constexpr (std::is_same_v<O, f16>)
      return f16::nearest_from_f64(std::sqrt(variance_of<double>(m2, r, ddof)));
    else
      return std::sqrt(variance_of<O>(m2, r, ddof));
  }
};

struct VarianceKernel : VarianceKernelOf<false> {};
struct StandardDeviationKernel : VarianceKernelOf<true> {};

}  // namespace vek::reduce
