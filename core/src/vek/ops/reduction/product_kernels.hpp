// Product: one running product per cell, started from ONE (1, 1.0 or
// (1.0, 0.0)).
//
// Integers widen to 64 bits and multiply modulo 2^64 (the same bits for
// either signedness, so u64 folds with i64's code); floats multiply in
// their own format (f16 rounded to binary16 after every product); complex
// numbers by (ar*br - ai*bi, ai*br + ar*bi), four products rounded on their
// own and nothing repaired. A cell's first element is ONE times it, which
// for complex is not always the element itself ((inf, 0) gives (inf, nan)).
// Products never split: the whole block-aligned prefix of a run goes
// through one leaf, N lane positions and a halving tree.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "vek/element_type.hpp"
#include "vek/ops/arith_kernels.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"
#include "vek/ops/reduction/sum_kernels.hpp"

namespace vek::reduce {

template <typename S>
inline constexpr S product_one() {
  if constexpr (std::is_same_v<S, f16>) return f16::from_bits(0x3C00);
  else if constexpr (std::is_same_v<S, Complex<float>>) return {1.0f, 0.0f};
  else if constexpr (std::is_same_v<S, Complex<double>>) return {1.0, 0.0};
  else return S{1};
}

template <typename E>
struct ProductFold {
  using Elem = E;
  using State = SumState<E>;
  static constexpr size_t N_CONTIGUOUS = SumInteger<E> ? 16 : SimdLevel::contiguous_block<E>;
  static constexpr size_t N_STRIDED = STRIDED_BLOCK;
  static constexpr bool SPLIT = false;

  static State mul(State a, State b) { return MulKernel::call(a, b); }
  static State init(E x, uint64_t) { return mul(product_one<State>(), static_cast<State>(x)); }
  static State update(State s, E x, uint64_t) { return mul(s, static_cast<State>(x)); }
  static State merge(State a, State b) { return mul(a, b); }

  static State start(E x) { return init(x, 0); }
  static State step(State s, E x) { return update(s, x, 0); }
  static State combine(State a, State b) { return merge(a, b); }
  template <bool CONTIGUOUS>
  static State leaf(const PairwiseContext& c, size_t s, size_t len) {
    return positional_leaf<ProductFold, CONTIGUOUS>(c, s, len);
  }
};

template <Element T>
using ProductFoldOf = std::conditional_t<std::is_same_v<T, uint64_t>, ProductFold<int64_t>, ProductFold<T>>;

struct ProductKernel {
  template <Element T>
  using Fold = ProductFoldOf<T>;
  template <Element T>
  using Output = SumState<T>;
  static constexpr bool FINALIZE = false;
  static constexpr bool ALLOWS_EMPTY = true;

  template <Element T>
  Output<T> finalize(typename Fold<T>::State s, uint64_t) const {
    return std::bit_cast<Output<T>>(s);
  }
  template <Element T>
  Output<T> empty() const {
    return product_one<Output<T>>();
  }
};

}  // namespace vek::reduce
