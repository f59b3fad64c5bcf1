// Min and max: the smallest or largest element of each cell, in the element
// type itself.
//
// The selection sel(a, b) of an earlier a and a later b:
// - integers: the signed or unsigned maximum (minimum);
// - f32, f64: the canonical NaN if either is NaN; otherwise a if a > b
//   (max) or a < b (min), else b: on equal values the later operand wins,
//   so sel(+0, -0) = -0 for both kernels;
// - f16, on bit patterns: 0x7E00 if either is NaN; otherwise b if b > a
//   (max) or b < a (min), else a: the earlier operand wins ties.
// A cell thus ends as the canonical NaN exactly when one of its elements is
// NaN and it received more than one element; a single element is copied
// bit for bit. bool folds as AND (min) and OR (max), the all/any folds.
//
// The leaf of the block-aligned prefix keeps N positions (128 bytes of
// elements contiguous, 16 strided); for f32 and f64 its lane step prefers
// +0 (max) or -0 (min) outright and its combine is sel, so the sign of a
// zero result follows the positions, not a sequential fold.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"
#include "vek/ops/reduction/logic_kernels.hpp"

namespace vek::reduce {

template <typename E>
using FloatBits = std::conditional_t<sizeof(E) == 4, uint32_t, uint64_t>;

template <typename E, bool MAX>
struct MinMaxFold {
  using Elem = E;
  using State = E;
  static constexpr size_t N_CONTIGUOUS = SimdLevel::contiguous_block<E>;
  static constexpr size_t N_STRIDED = STRIDED_BLOCK;
  static constexpr bool SPLIT = false;

  // The selection of the scalar folds, earlier operand first.
  static E sel(E a, E b) {
    if constexpr (std::is_integral_v<E>) {
      return MAX ? std::max(a, b) : std::min(a, b);
    } else if constexpr (std::is_same_v<E, f16>) {
      if (f16_is_nan(a.bits) || f16_is_nan(b.bits)) return f16::from_bits(F16_QNAN);
      const bool later = MAX ? f16_key(b.bits) > f16_key(a.bits) : f16_key(b.bits) < f16_key(a.bits);
      return later ? b : a;
    } else {
      const bool nan = a != a || b != b;
      const E pick = (MAX ? a > b : a < b) ? a : b;
      return nan ? canonical_nan<E>() : pick;
    }
  }

  static E init(E x, uint64_t) { return x; }
  static E update(E s, E x, uint64_t) { return sel(s, x); }
  static E merge(E a, E b) { return sel(a, b); }

  // Rule F's lane step for f32 and f64: NaN to the canonical NaN, else the
  // maximum (minimum) under -0 < +0; equal values have equal bits except
  // for zeros, where AND of the bits gives +0 and OR gives -0.
  static E step(E a, E x) {
    if constexpr (std::is_floating_point_v<E>) {
      using B = FloatBits<E>;
      const bool nan = a != a || x != x;
      const B ab = std::bit_cast<B>(a), xb = std::bit_cast<B>(x);
      const E tie = std::bit_cast<E>(MAX ? (ab & xb) : (ab | xb));
      const E pick = a == x ? tie : ((MAX ? a > x : a < x) ? a : x);
      return nan ? canonical_nan<E>() : pick;
    } else {
      return sel(a, x);
    }
  }
  static E start(E x) { return x; }
  static E combine(E a, E b) { return sel(a, b); }
  template <bool CONTIGUOUS>
  static E leaf(const PairwiseContext& c, size_t s, size_t len) {
    return positional_leaf<MinMaxFold, CONTIGUOUS>(c, s, len);
  }
};

template <Element T, bool MAX>
using MinMaxFoldOf = std::conditional_t<std::is_same_v<T, bool>, LogicFold<MAX>, MinMaxFold<T, MAX>>;

template <bool MAX>
struct MinMaxKernel {
  template <Element T>
  using Fold = MinMaxFoldOf<T, MAX>;
  template <Element T>
  using Output = T;
  static constexpr bool FINALIZE = false;
  static constexpr bool ALLOWS_EMPTY = false;

  template <Element T>
  T finalize(typename Fold<T>::State s, uint64_t) const {
    if constexpr (std::is_same_v<T, bool>)
      return (s & 1u) != 0;
    else
      return s;
  }
  template <Element T>
  T empty() const {
    panic_no_empty_value(MAX ? "Max" : "Min");
  }
};

using MinKernel = MinMaxKernel<false>;
using MaxKernel = MinMaxKernel<true>;

}  // namespace vek::reduce
