// Sum and mean: one running sum per cell.
//
// Integers and bool widen to 64 bits (sign extension for signed, zero
// extension for unsigned and bool) and wrap; floats add in their own
// format (f16 in binary16: every sum rounded to binary16, never carried in
// f32); complex adds real and imaginary parts separately. Float sums start
// from -0.0 and complex sums from (-0.0, +0.0), so an empty float sum is
// -0.0 and a complex sum's first imaginary -0.0 becomes +0.0.
//
// Float and complex sums fold in the order fixed by the pairwise fold: N
// lane positions per leaf (N elements of 128 bytes of input when
// contiguous, 16 strided), a halving tree, leaves of 1024 to 2048 elements
// merged left + right. The mean divides the sum by R in the output's own
// precision, except for f16: a binary16 running sum loses whole units from
// 2048 on and R itself is +inf in binary16 from 65520, so the f16 mean adds
// the widened elements in f32 (the same fold order), divides by R in f32
// and rounds once to f16, as NumPy does.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"

namespace vek::reduce {

template <typename E>
concept SumInteger = std::is_integral_v<E> && !std::is_same_v<E, bool>;

// The running sum of element type E (raw: bool arrives as its byte).
template <typename E>
using SumState = std::conditional_t<SumInteger<E>, std::conditional_t<std::is_signed_v<E>, int64_t, uint64_t>, E>;

// Integers wrap; f16 rounds every sum to binary16; complex adds by parts.
template <typename S>
inline S sum_add(S a, S b) {
  return AddKernel::call(a, b);
}

template <typename S>
inline constexpr S sum_zero() {
  if constexpr (std::is_same_v<S, f16>) return f16::from_bits(0x8000);
  else if constexpr (std::is_same_v<S, Complex<float>>) return {-0.0f, +0.0f};
  else if constexpr (std::is_same_v<S, Complex<double>>) return {-0.0, +0.0};
  else if constexpr (std::is_floating_point_v<S>) return S(-0.0);
  else return S{0};
}

// S is the running sum's type: SumState<E>, or f32 for the f16 mean.
template <typename E, typename S = SumState<E>>
struct SumFold {
  using Elem = E;
  using State = S;
  static constexpr bool FLOATING = !SumInteger<E>;
  // 16 widened integers, or 128 bytes of floats, per contiguous block (of
  // elements: an f16 block holds 64 whatever the sum is carried in).
  static constexpr size_t N_CONTIGUOUS = FLOATING ? SimdLevel::contiguous_block<E> : 16;
  static constexpr size_t N_STRIDED = STRIDED_BLOCK;
  static constexpr bool SPLIT = FLOATING;

  static State widen(E x) {
    if constexpr (std::is_same_v<E, f16> && std::is_same_v<S, float>)
      return x.to_f32();  // exact
    else
      return static_cast<State>(x);
  }
  static State init(E x, uint64_t) { return sum_add(sum_zero<State>(), widen(x)); }
  static State update(State s, E x, uint64_t) { return sum_add(s, widen(x)); }
  static State merge(State a, State b) { return sum_add(a, b); }

  static State start(E x) { return init(x, 0); }
  static State step(State s, E x) { return update(s, x, 0); }
  static State combine(State a, State b) { return merge(a, b); }
  template <bool CONTIGUOUS>
  static State leaf(const PairwiseContext& c, size_t s, size_t len) {
    return positional_leaf<SumFold, CONTIGUOUS>(c, s, len);
  }
};

// The fold of element type T: bool sums its bytes like u8, and u64 shares
// i64's (64-bit wrapping addition gives the same bits).
template <Element T>
using SumFoldOf = std::conditional_t<std::is_same_v<T, bool>, SumFold<uint8_t>,
                                     std::conditional_t<std::is_same_v<T, uint64_t>, SumFold<int64_t>, SumFold<T>>>;

struct SumKernel {
  template <Element T>
  using Fold = SumFoldOf<T>;
  template <Element T>
  using Output = SumState<Raw<T>>;
  static constexpr bool FINALIZE = false;
  static constexpr bool ALLOWS_EMPTY = true;

  template <Element T>
  Output<T> finalize(typename Fold<T>::State s, uint64_t) const {
    return std::bit_cast<Output<T>>(s);
  }
  template <Element T>
  Output<T> empty() const {
    return sum_zero<Output<T>>();
  }
};

// The mean's fold: the sum's, but an f16 mean sums in f32.
template <Element T>
using MeanFoldOf = std::conditional_t<std::is_same_v<T, f16>, SumFold<f16, float>, SumFoldOf<T>>;

struct MeanKernel {
  template <Element T>
  using Fold = MeanFoldOf<T>;
  template <Element T>
  using Output = std::conditional_t<SumInteger<Raw<T>>, double, SumState<Raw<T>>>;
  static constexpr bool FINALIZE = true;
  static constexpr bool ALLOWS_EMPTY = false;

  template <Element T>
  Output<T> finalize(typename Fold<T>::State s, uint64_t r) const {
    using S = SumState<Raw<T>>;
    if constexpr (std::is_same_v<S, int64_t>) {
      return static_cast<double>(std::bit_cast<int64_t>(s)) / static_cast<double>(r);
    } else if constexpr (std::is_same_v<S, uint64_t>) {
      return static_cast<double>(std::bit_cast<uint64_t>(s)) / static_cast<double>(r);
    } else if constexpr (std::is_same_v<S, double>) {
      return s / static_cast<double>(r);
    } else if constexpr (std::is_same_v<S, float>) {
      return s / static_cast<float>(r);
    } else if constexpr (std::is_same_v<S, f16>) {
      // s is the f32 sum (MeanFoldOf): divided by R converted to f32, in
      // f32, then rounded once to f16.
      return f16::from_f32(s / static_cast<float>(r));
    } else {
      // The sum divided by the complex number (R, 0), unscaled: each part
      // involves the other part times zero.
      using C = decltype(s.re);
      const C c = static_cast<C>(r);
      const C d = c * c;
      const C re = s.re * c + s.im * C(0);
      const C im = s.im * c - s.re * C(0);
      return S{re / d, im / d};
    }
  }
  template <Element T>
  Output<T> empty() const {
    panic_no_empty_value("Mean");
  }
};

}  // namespace vek::reduce
