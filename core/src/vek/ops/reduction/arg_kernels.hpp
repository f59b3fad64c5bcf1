// Argmin and argmax: per cell the (index, value) of the best element along
// the one reduced dim; the output is the index as u64.
//
// Order: signed or unsigned for integers, false < true for bool (bit 0),
// IEEE for floats (-0 equals +0; f16 compared on its bit patterns). A cell
// keeps its first NaN over everything else, and otherwise the first
// occurrence of its minimum (maximum): an equal value never replaces. The
// index is the element's counter, its position along the reduced dim.
//
// Both the scan of update and the merge select by one strict total order
// (NaNs first by index, then numbers by value, then by index), so the leaf
// may keep its 16 lanes in any layout and combine them in any order: the
// result is always that of a left-to-right scan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"
#include "vek/ops/reduction/simd.hpp"

namespace vek::reduce {

template <typename E>
struct ArgState {
  uint64_t index;
  E value;
};

// How the vector leaf below compares elements of type E: as keys of a
// lane type whose plain order is the elements' order. Integers are their
// own keys; floats too (NaN flagged apart); a bool byte's key is its bit 0;
// an f16's key is its magnitude bits, negated for a set sign (so -0 and +0
// are both 0), NaN when the magnitude exceeds infinity's.
template <typename E, bool BOOL>
struct ArgKeys {
  static constexpr bool F16 = std::is_same_v<E, f16>;
  using Lane = std::conditional_t<F16, int16_t, E>;
  using Raw = std::conditional_t<F16, uint16_t, E>;
  using Vec = simd::Vec<Lane>;
  using Mask = simd::Mask<Lane>;
  static constexpr bool NAN_POSSIBLE = F16 || std::is_floating_point_v<E>;

  static Vec key(const uint8_t* p) {
    const simd::Vec<Raw> raw = simd::load<Raw>(p);
    if constexpr (F16) {
      const Vec bits = simd::bits_as<int16_t>(raw);
      const Vec mag = bits & int16_t{0x7FFF};
      const Vec neg = bits >> 15;  // all ones for a set sign
      return (mag ^ neg) - neg;
    } else if constexpr (BOOL) {
      return raw & Lane{1};
    } else {
      return raw;
    }
  }
  // Lanes that hold a NaN (given the lanes' keys).
  static Mask nan(Vec k) {
    if constexpr (F16)
      return (k > int16_t{0x7C00}) | (k < int16_t{-0x7C00});
    else
      return k != k;
  }
  // The same for one element.
  static Lane key1(E x) {
    if constexpr (F16)
      return static_cast<Lane>(f16_key(x.bits));
    else if constexpr (BOOL)
      return static_cast<Lane>(x & 1u);
    else
      return x;
  }
  static bool nan1(Lane k) {
    if constexpr (F16)
      return k > 0x7C00 || k < -0x7C00;
    else
      return k != k;
  }
};

// The argmin or argmax of contiguous elements in two steps: the extreme key
// of every chunk of 4 KiB in vectors (one max or min per vector, NaNs only
// flagged), keeping the first chunk that holds the best; then one pass over
// that chunk for the key's first position. A chunk holding a NaN ends the
// search at its first NaN. The result is the scan's: the first NaN, else
// the first occurrence of the extreme (its own bits: -0 and +0 tie).
template <typename E, bool MAX, bool BOOL>
struct ArgVectorLeaf {
  using K = ArgKeys<E, BOOL>;
  using Lane = typename K::Lane;
  using Vec = typename K::Vec;
  using Mask = typename K::Mask;
  static constexpr size_t W = simd::LANES<Lane>;
  static constexpr size_t CHUNK = 4096 / sizeof(E);
  static constexpr size_t ACC = 8;  // hides the latency of max and min
  static_assert(CHUNK % W == 0);

  static bool better(Lane x, Lane y) { return MAX ? x > y : x < y; }
  // The better of two lanes, the second kept when a is NaN or they tie.
  static Vec pick(Vec a, Vec b) {
    if constexpr (std::is_floating_point_v<Lane>)
      return MAX ? simd::max_second<Lane>(a, b) : simd::min_second<Lane>(a, b);
    else
      return MAX ? (a > b ? a : b) : (a < b ? a : b);
  }
  static Lane key_at(const uint8_t* p, size_t i) { return K::key1(load<E>(p + i * sizeof(E))); }

  // The first of `n` elements at `p` whose key `hit` selects, or n.
  template <typename Hit>
  static size_t first_where(const uint8_t* p, size_t n, Hit hit) {
    size_t i = 0;
    for (; i + W <= n; i += W) {
      const Mask m = hit(K::key(p + i * sizeof(E)));
      if (simd::any(m))
        for (size_t l = 0; l < W; ++l)
          if (m[l] != 0) return i + l;
    }
    for (; i < n; ++i)
      if (hit(simd::splat<Lane>(key_at(p, i)))[0] != 0) return i;
    return n;
  }

  // len: a positive multiple of 16. The winner's position relative to
  // `first`.
  static size_t run(const uint8_t* first, size_t len) {
    Lane best{};
    size_t best_chunk = 0;
    for (size_t c0 = 0; c0 < len; c0 += CHUNK) {
      const size_t n = std::min(CHUNK, len - c0);
      const uint8_t* p = first + c0 * sizeof(E);
      Lane m = key_at(p, 0);
      Mask nan = Mask{};
      size_t i = 0;
      if (n >= W) {
        // ACC independent accumulators (each max depends only on its own).
        Vec acc[ACC];
        for (size_t a = 0; a < ACC; ++a) acc[a] = K::key(p);
        const auto step = [&](size_t a, size_t at) {
          const Vec x = K::key(p + at * sizeof(E));
          if constexpr (K::NAN_POSSIBLE) nan |= K::nan(x);
          acc[a] = pick(x, acc[a]);
        };
        for (; i + ACC * W <= n; i += ACC * W)
          for (size_t a = 0; a < ACC; ++a) step(a, i + a * W);
        for (size_t a = 0; i + W <= n; i += W, ++a) step(a, i);
        if constexpr (K::NAN_POSSIBLE)
          for (size_t a = 0; a < ACC; ++a) nan |= K::nan(acc[a]);
        for (size_t a = 1; a < ACC; ++a) acc[0] = pick(acc[a], acc[0]);
        m = acc[0][0];
        for (size_t l = 1; l < W; ++l)
          if (better(acc[0][l], m)) m = acc[0][l];
      }
      bool tail_nan = false;
      for (; i < n; ++i) {
        const Lane k = key_at(p, i);
        if constexpr (K::NAN_POSSIBLE) tail_nan |= K::nan1(k);
        if (better(k, m)) m = k;
      }
      if constexpr (K::NAN_POSSIBLE) {
        if (tail_nan || simd::any(nan)) return c0 + first_where(p, n, [](Vec k) { return K::nan(k); });
      }
      if (c0 == 0 || better(m, best)) {
        best = m;
        best_chunk = c0;
      }
    }
    const Vec target = simd::splat<Lane>(best);
    return best_chunk + first_where(first + best_chunk * sizeof(E), std::min(CHUNK, len - best_chunk),
                                    [&](Vec k) { return k == target; });
  }
};

template <typename E, bool MAX, bool BOOL = false>
struct ArgFold {
  using Elem = E;
  using State = ArgState<E>;
  static_assert(sizeof(State) == 16 && alignof(State) == 8);
  static constexpr size_t N_CONTIGUOUS = 16;
  static constexpr size_t N_STRIDED = 16;
  static constexpr bool SPLIT = false;

  static bool is_nan(E x) {
    if constexpr (std::is_same_v<E, f16>)
      return f16_is_nan(x.bits);
    else if constexpr (std::is_floating_point_v<E>)
      return x != x;
    else
      return false;
  }
  // x strictly better than y, both not NaN.
  static bool better(E x, E y) {
    if constexpr (BOOL) {
      const unsigned a = x & 1u, b = y & 1u;
      return MAX ? a > b : a < b;
    } else if constexpr (std::is_same_v<E, f16>) {
      return MAX ? f16_key(x.bits) > f16_key(y.bits) : f16_key(x.bits) < f16_key(y.bits);
    } else {
      return MAX ? x > y : x < y;
    }
  }
  // Whether a candidate x replaces the current best.
  static bool takes(E best, E x) { return !is_nan(best) && (is_nan(x) || better(x, best)); }

  static E stored(E x) {
    if constexpr (BOOL)
      return static_cast<E>(x & 1u);
    else
      return x;
  }

  static State init(E x, uint64_t counter) { return {counter, stored(x)}; }
  static State update(State s, E x, uint64_t counter) { return takes(s.value, x) ? State{counter, stored(x)} : s; }
  // a is the earlier state (the stored cell, or the lower lane of a leaf).
  static State merge(const State& a, const State& b) {
    const bool an = is_nan(a.value), bn = is_nan(b.value);
    if (an && bn) return b.index < a.index ? b : a;
    if (an) return a;
    if (bn) return b;
    if (better(b.value, a.value)) return b;
    if (better(a.value, b.value)) return a;
    return b.index < a.index ? b : a;
  }

  // The leaf: the scan's (index, value) over [s, s + len). Contiguous
  // elements go through ArgVectorLeaf; strided ones keep 16 lanes of
  // (position, value), lane q scanning positions q, q + 16, ..., merged in
  // a halving tree. Positions become indices (counter + counter stride x
  // position) at the end, which keeps the order since indices rise along a
  // run.
  template <bool CONTIGUOUS>
  static State leaf(const PairwiseContext& c, size_t s, size_t len) {
    if constexpr (CONTIGUOUS) {
      return vector_leaf(c, s, len);
    } else {
      return scalar_leaf<CONTIGUOUS>(c, s, len);
    }
  }

 private:
  static constexpr size_t N = 16;

  // The lanes' (position, value) as states, merged in a halving tree.
  template <size_t LANES>
  static State combine_lanes(const PairwiseContext& c, size_t s, const uint64_t (&pos)[LANES],
                             const E (&val)[LANES]) {
    const uint64_t base = c.counter + static_cast<uint64_t>(c.counter_stride) * s;
    const uint64_t cs = static_cast<uint64_t>(c.counter_stride);
    State lanes[LANES];
    for (size_t q = 0; q < LANES; ++q) lanes[q] = {base + cs * pos[q], stored(val[q])};
    for (size_t h = LANES / 2; h >= 1; h /= 2)
      for (size_t q = 0; q < h; ++q) lanes[q] = merge(lanes[q], lanes[q + h]);
    return lanes[0];
  }

  template <bool CONTIGUOUS>
  static State scalar_leaf(const PairwiseContext& c, size_t s, size_t len) {
    const ptrdiff_t stride = c.input_stride;
    const uint8_t* block = element_at<E, CONTIGUOUS>(c.input, stride, s);
    const ptrdiff_t block_step = static_cast<ptrdiff_t>(N) * (CONTIGUOUS ? static_cast<ptrdiff_t>(sizeof(E)) : stride);

    E val[N];
    uint64_t pos[N];
    for (size_t q = 0; q < N; ++q) {
      val[q] = load<E>(element_at<E, CONTIGUOUS>(block, stride, q));
      pos[q] = q;
    }
    for (uint64_t k = N; k < len; k += N) {
      block += block_step;
      for (size_t q = 0; q < N; ++q) {
        const E x = load<E>(element_at<E, CONTIGUOUS>(block, stride, q));
        const bool take = takes(val[q], x);
        val[q] = take ? x : val[q];
        pos[q] = take ? k + q : pos[q];
      }
    }
    return combine_lanes(c, s, pos, val);
  }

  // The contiguous leaf runs in vectors.
  static State vector_leaf(const PairwiseContext& c, size_t s, size_t len) {
    const uint8_t* first = c.input + s * sizeof(E);
    const size_t p = ArgVectorLeaf<E, MAX, BOOL>::run(first, len);
    return {c.counter + static_cast<uint64_t>(c.counter_stride) * (s + p), stored(load<E>(first + p * sizeof(E)))};
  }

 public:
  // Cells side by side: each takes the element of the run's counter when
  // better.
  template <bool INIT>
  static void multi_cell_contiguous(const uint8_t* __restrict input, uint8_t* __restrict state, uint64_t counter,
                                    size_t len) {
    for (size_t i = 0; i < len; ++i) {
      const E x = load<E>(input + i * sizeof(E));
      uint8_t* cell = state + i * sizeof(State);
      if constexpr (INIT) {
        store(cell, State{counter, stored(x)});
      } else {
        const E best = load<E>(cell + offsetof(State, value));
        if (takes(best, x)) store(cell, State{counter, stored(x)});
      }
    }
  }
};

template <Element T, bool MAX>
using ArgFoldOf = ArgFold<Raw<T>, MAX, std::is_same_v<T, bool>>;

template <bool MAX>
struct ArgKernel {
  template <Element T>
  using Fold = ArgFoldOf<T, MAX>;
  template <Element T>
  using Output = uint64_t;
  static constexpr bool FINALIZE = true;
  static constexpr bool ALLOWS_EMPTY = false;

  template <Element T>
  uint64_t finalize(const typename Fold<T>::State& s, uint64_t) const {
    return s.index;
  }
  template <Element T>
  uint64_t empty() const {
    panic_no_empty_value(MAX ? "ArgMax" : "ArgMin");
  }
};

using ArgMinKernel = ArgKernel<false>;
using ArgMaxKernel = ArgKernel<true>;

}  // namespace vek::reduce
