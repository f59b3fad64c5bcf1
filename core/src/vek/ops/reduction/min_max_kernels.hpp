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
#include <cstring>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"
#include "vek/ops/reduction/logic_kernels.hpp"
#include "vek/ops/reduction/simd.hpp"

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

  static E start(E x) { return x; }
  static E combine(E a, E b) { return sel(a, b); }

  // The leaf. Integers and f16 step every position with sel. f32 and f64
  // step by rule F: a NaN makes the position the canonical NaN, which then
  // stays; otherwise the maximum (minimum) under -0 < +0. Since a NaN
  // position ends the leaf as the canonical NaN whatever else it meets, the
  // positions keep the rule's value for their non-NaN elements and a flag
  // of having seen a NaN, and the leaf is the canonical NaN when any flag
  // is set; otherwise the positions hold exactly rule F's values.
  template <bool CONTIGUOUS>
  static E leaf(const PairwiseContext& c, size_t s, size_t len) {
    if constexpr (std::is_floating_point_v<E>)
      return float_leaf<CONTIGUOUS>(c, s, len);
    else
      return positional_leaf<MinMaxFold, CONTIGUOUS>(c, s, len);
  }
  static E step(E a, E x) { return sel(a, x); }

  // Cells side by side, each taking sel(cell, element): for f32 and f64 one
  // max (min) and one unordered compare per vector. The first run of the
  // cells copies them.
  template <bool INIT>
  static void multi_cell_contiguous(const uint8_t* __restrict input, uint8_t* __restrict state, uint64_t,
                                    size_t len) {
    if constexpr (INIT) {
      std::memcpy(state, input, len * sizeof(E));
    } else {
      size_t i = 0;
      if constexpr (std::is_floating_point_v<E>) {
        using V = simd::Vec<E>;
        constexpr size_t W = simd::LANES<E>;
        const V qnan = simd::splat<E>(canonical_nan<E>());
        for (; i + W <= len; i += W) {
          const V cell = simd::load<E>(state + i * sizeof(E));
          const V x = simd::load<E>(input + i * sizeof(E));
          const V pick = MAX ? simd::max_second<E>(cell, x) : simd::min_second<E>(cell, x);
          const V out = simd::unordered<E>(cell, x) ? qnan : pick;
          std::memcpy(state + i * sizeof(E), &out, sizeof(V));
        }
      }
      for (; i < len; ++i) store(state + i * sizeof(E), sel(load<E>(state + i * sizeof(E)), load<E>(input + i * sizeof(E))));
    }
  }

 private:
  using Bits = FloatBits<E>;
  // x86's max and min: the second operand unless the first is greater
  // (smaller). Either order gives the larger of two unequal numbers; on
  // equal values (+0 and -0 included) one gives each operand, and AND of
  // the bits then gives +0, OR gives -0.
  static E hw_max(E a, E b) { return a > b ? a : b; }
  static E hw_min(E a, E b) { return a < b ? a : b; }
  static E ordered_step(E a, E x) {
    const Bits p = std::bit_cast<Bits>(MAX ? hw_max(a, x) : hw_min(a, x));
    const Bits q = std::bit_cast<Bits>(MAX ? hw_max(x, a) : hw_min(x, a));
    return std::bit_cast<E>(MAX ? (p & q) : (p | q));
  }

  template <bool CONTIGUOUS>
  static E float_leaf(const PairwiseContext& c, size_t s, size_t len) {
    constexpr size_t N = block_len<MinMaxFold, CONTIGUOUS>;
    E pos[N];
    bool nan;
    if constexpr (CONTIGUOUS) {
      nan = float_lanes_fast(c.input + s * sizeof(E), len, pos);
      // A zero maximum (minimum) is where rule F's sign matters.
      if (!nan && std::any_of(pos, pos + N, [](E v) { return v == E(0); }))
        nan = float_lanes_contiguous(c.input + s * sizeof(E), len, pos);
    } else {
      nan = float_lanes_strided(c.input + static_cast<ptrdiff_t>(s) * c.input_stride, c.input_stride, len, pos);
    }
    if (nan) return canonical_nan<E>();
    for (size_t h = N / 2; h >= 1; h /= 2)
      for (size_t q = 0; q < h; ++q) pos[q] = sel(pos[q], pos[q + h]);
    return pos[0];
  }

  // The N contiguous positions as vectors, by rule F; whether any element
  // was NaN.
  static bool float_lanes_contiguous(const uint8_t* block, size_t len, E (&out)[N_CONTIGUOUS]) {
    using V = simd::Vec<E>;
    using M = simd::Mask<E>;
    constexpr size_t N = N_CONTIGUOUS;
    constexpr size_t W = simd::LANES<E>;
    constexpr size_t NV = N / W;
    static_assert(NV * W == N && NV % 2 == 0);
    V pos[NV];
    M nan = M{};
    for (size_t v = 0; v < NV; ++v) {
      pos[v] = simd::load<E>(block + v * W * sizeof(E));
      nan |= simd::unordered<E>(pos[v], pos[v]);
    }
    for (size_t k = 1; k < len / N; ++k) {
      block += N * sizeof(E);
      V x[NV];
      for (size_t v = 0; v < NV; ++v) x[v] = simd::load<E>(block + v * W * sizeof(E));
      // One unordered compare flags the NaNs of two vectors.
      for (size_t v = 0; v < NV; v += 2) nan |= simd::unordered<E>(x[v], x[v + 1]);
      for (size_t v = 0; v < NV; ++v) {
        const V p = MAX ? simd::max_second<E>(pos[v], x[v]) : simd::min_second<E>(pos[v], x[v]);
        const V q = MAX ? simd::max_second<E>(x[v], pos[v]) : simd::min_second<E>(x[v], pos[v]);
        const simd::Vec<Bits> pb = simd::bits_as<Bits>(p), qb = simd::bits_as<Bits>(q);
        pos[v] = simd::bits_as<E>(MAX ? (pb & qb) : (pb | qb));
      }
    }
    for (size_t v = 0; v < NV; ++v)
      for (size_t l = 0; l < W; ++l) out[v * W + l] = pos[v][l];
    return simd::any(nan);
  }

  // The same positions by the plain maximum (minimum), exact unless a
  // position's value is zero (its sign may then be wrong). A position's
  // maximum does not depend on the order of its elements, so even and odd
  // blocks go to two sets of accumulators, which hides the latency of max.
  static bool float_lanes_fast(const uint8_t* block, size_t len, E (&out)[N_CONTIGUOUS]) {
    using V = simd::Vec<E>;
    using M = simd::Mask<E>;
    constexpr size_t N = N_CONTIGUOUS;
    constexpr size_t W = simd::LANES<E>;
    constexpr size_t NV = N / W;
    const auto pick = [](V x, V acc) { return MAX ? simd::max_second<E>(x, acc) : simd::min_second<E>(x, acc); };
    V a[NV], b[NV];
    M nan = M{};
    for (size_t v = 0; v < NV; ++v) {
      a[v] = b[v] = simd::load<E>(block + v * W * sizeof(E));
      nan |= simd::unordered<E>(a[v], a[v]);
    }
    const size_t blocks = len / N;
    size_t k = 1;
    for (; k + 2 <= blocks; k += 2) {
      const uint8_t* p = block + k * N * sizeof(E);
      for (size_t v = 0; v < NV; ++v) {
        const V x = simd::load<E>(p + v * W * sizeof(E));
        const V y = simd::load<E>(p + (N + v * W) * sizeof(E));
        nan |= simd::unordered<E>(x, y);
        a[v] = pick(x, a[v]);
        b[v] = pick(y, b[v]);
      }
    }
    if (k < blocks) {
      const uint8_t* p = block + k * N * sizeof(E);
      for (size_t v = 0; v < NV; ++v) {
        const V x = simd::load<E>(p + v * W * sizeof(E));
        nan |= simd::unordered<E>(x, x);
        a[v] = pick(x, a[v]);
      }
    }
    for (size_t v = 0; v < NV; ++v) {
      a[v] = pick(b[v], a[v]);
      for (size_t l = 0; l < W; ++l) out[v * W + l] = a[v][l];
    }
    return simd::any(nan);
  }

  static bool float_lanes_strided(const uint8_t* block, ptrdiff_t stride, size_t len, E (&pos)[N_STRIDED]) {
    constexpr size_t N = N_STRIDED;
    bool nan[N];
    for (size_t q = 0; q < N; ++q) {
      pos[q] = load<E>(block + static_cast<ptrdiff_t>(q) * stride);
      nan[q] = pos[q] != pos[q];
    }
    for (size_t k = 1; k < len / N; ++k) {
      block += static_cast<ptrdiff_t>(N) * stride;
      for (size_t q = 0; q < N; ++q) {
        const E x = load<E>(block + static_cast<ptrdiff_t>(q) * stride);
        nan[q] |= x != x;
        pos[q] = ordered_step(pos[q], x);
      }
    }
    bool any = false;
    for (size_t q = 0; q < N; ++q) any |= nan[q];
    return any;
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
