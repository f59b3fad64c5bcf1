// The fold drivers: how one run of a tile walk enters the cells.
//
// A fold F is a struct of static functions over one raw element type
// (F::Elem) and its cell state (F::State):
//
//   struct SumFold<double> {
//     using Elem = double;  using State = double;
//     static constexpr size_t N_CONTIGUOUS = 16, N_STRIDED = 16;
//     static constexpr bool SPLIT = true;        // pairwise halving above 2048
//     static State init(Elem x, uint64_t counter);          // a cell's first element
//     static State update(State s, Elem x, uint64_t counter); // one more element
//     static State merge(State earlier, State later);        // two partial states
//     template <bool CONTIGUOUS>                              // blocks of N elements
//     static State leaf(const PairwiseContext&, size_t start, size_t len);
//   };
//
// reduce_tile<F> is the engine's entry (a FoldFn): once per run it picks one
// of six folds by the run's flags and whether its counter is 0, so the loops
// below carry no such test. Kernels that fold alike share one F (Sum and
// Mean but for f16, Variance and StandardDeviation, u64 and i64 sums and
// products, bool max and any, bool min and all).
//
// A one-cell run folds its block-aligned prefix pairwise (positions and a
// fixed halving tree, see positional_leaf), the rest one by one in order,
// then merges into the stored cell unless it is the cell's first run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vek/error.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/read_engine.hpp"

namespace vek::reduce {

[[noreturn, gnu::cold, gnu::noinline]] void panic_empty_run();
// The empty fill of a kernel without an empty value, asked for elements.
[[noreturn, gnu::cold, gnu::noinline]] void panic_no_empty_value(std::string_view kernel);

template <typename F, bool CONTIGUOUS>
inline constexpr size_t block_len = CONTIGUOUS ? F::N_CONTIGUOUS : F::N_STRIDED;

// The leaf skeleton of the sums, products, any and all: position q of N
// starts at start(element q) and takes the q-th element of every further
// block by step(); then positions q < h combine with q + h (lower first)
// for h = N/2 ... 1. The positions are independent chains in a local array,
// so the compiler keeps them in vector registers without reordering any
// position's operations; the halving tree is fixed by the positions.
template <typename F, bool CONTIGUOUS>
typename F::State positional_leaf(const PairwiseContext& c, size_t s, size_t len) {
  using E = typename F::Elem;
  using S = typename F::State;
  constexpr size_t N = block_len<F, CONTIGUOUS>;
  const ptrdiff_t stride = c.input_stride;
  const uint8_t* block = element_at<E, CONTIGUOUS>(c.input, stride, s);
  const ptrdiff_t block_step = static_cast<ptrdiff_t>(N) * (CONTIGUOUS ? static_cast<ptrdiff_t>(sizeof(E)) : stride);

  S pos[N];
  for (size_t q = 0; q < N; ++q) pos[q] = F::start(load<E>(element_at<E, CONTIGUOUS>(block, stride, q)));
  for (size_t k = 1; k < len / N; ++k) {
    block += block_step;
    for (size_t q = 0; q < N; ++q) pos[q] = F::step(pos[q], load<E>(element_at<E, CONTIGUOUS>(block, stride, q)));
  }
  for (size_t h = N / 2; h >= 1; h /= 2)
    for (size_t q = 0; q < h; ++q) pos[q] = F::combine(pos[q], pos[q + h]);
  return pos[0];
}

// The state of elements [s, s + len) of the run; len is a positive multiple
// of N. Splitting folds halve ranges above 2048 elements (the left half a
// multiple of N, folded first, merged as the earlier operand); the others
// hand the whole range to one leaf.
template <typename F, bool CONTIGUOUS>
typename F::State fold_pairwise(const PairwiseContext& c, size_t s, size_t len) {
  if constexpr (F::SPLIT) {
    if (len <= PAIRWISE_LEAF_MAX) return F::template leaf<CONTIGUOUS>(c, s, len);
    constexpr size_t N = block_len<F, CONTIGUOUS>;
    const size_t half = len / (2 * N) * N;
    const typename F::State left = fold_pairwise<F, CONTIGUOUS>(c, s, half);
    const typename F::State right = fold_pairwise<F, CONTIGUOUS>(c, s + half, len - half);
    return F::merge(left, right);
  } else {
    return F::template leaf<CONTIGUOUS>(c, s, len);
  }
}

template <typename F, bool CONTIGUOUS>
void fold_one_cell(const FoldInnerLoopArgs& a) {
  using E = typename F::Elem;
  using S = typename F::State;
  constexpr size_t N = block_len<F, CONTIGUOUS>;
  const size_t n = a.len;
  if (n == 0) [[unlikely]]
    panic_empty_run();
  const size_t b = n / N * N;
  const uint64_t cstep = static_cast<uint64_t>(a.counter_stride);

  S acc;
  size_t i;
  if (b > 0) {
    const PairwiseContext c{a.input, a.input_bytes, a.input_stride, a.counter_stride, a.counter};
    acc = fold_pairwise<F, CONTIGUOUS>(c, 0, b);
    i = b;
  } else {
    acc = F::init(load<E>(a.input), a.counter);
    i = 1;
  }
  for (; i < n; ++i)
    acc = F::update(acc, load<E>(element_at<E, CONTIGUOUS>(a.input, a.input_stride, i)), a.counter + i * cstep);
  if (a.counter != 0) acc = F::merge(load<S>(a.state), acc);
  store(a.state, acc);
}

// Element i of the run into its own cell i, input and cells at unit
// strides; every element has the run's counter. Input and cells never
// overlap (the engine's cells are its own or the caller's destination).
template <typename F, bool INIT>
void fold_multi_cell_contiguous(const uint8_t* __restrict input, uint8_t* __restrict state, uint64_t counter,
                                size_t len) {
  using E = typename F::Elem;
  using S = typename F::State;
  for (size_t i = 0; i < len; ++i) {
    const E x = load<E>(input + i * sizeof(E));
    uint8_t* cell = state + i * sizeof(S);
    if constexpr (INIT)
      store(cell, F::init(x, counter));
    else
      store(cell, F::update(load<S>(cell), x, counter));
  }
}

template <typename F, bool CONTIGUOUS, bool INIT>
void fold_multi_cell(const FoldInnerLoopArgs& a) {
  using E = typename F::Elem;
  using S = typename F::State;
  if constexpr (CONTIGUOUS) {
    if constexpr (requires { F::template multi_cell_contiguous<INIT>(a.input, a.state, a.counter, a.len); })
      F::template multi_cell_contiguous<INIT>(a.input, a.state, a.counter, a.len);
    else
      fold_multi_cell_contiguous<F, INIT>(a.input, a.state, a.counter, a.len);
  } else {
    for (size_t i = 0; i < a.len; ++i) {
      const E x = load<E>(a.input + static_cast<ptrdiff_t>(i) * a.input_stride);
      uint8_t* cell = a.state + static_cast<ptrdiff_t>(i) * a.state_stride;
      if constexpr (INIT)
        store(cell, F::init(x, a.counter));
      else
        store(cell, F::update(load<S>(cell), x, a.counter));
    }
  }
}

// The fold entry of F: one choice per run, nothing decided per element.
template <typename F>
void reduce_tile(const FoldInnerLoopArgs& a, FoldInnerLoopFlags flags) {
  if (flags.one_cell) {
    if (flags.contiguous)
      fold_one_cell<F, true>(a);
    else
      fold_one_cell<F, false>(a);
  } else if (flags.contiguous) {
    if (a.counter == 0)
      fold_multi_cell<F, true, true>(a);
    else
      fold_multi_cell<F, true, false>(a);
  } else {
    if (a.counter == 0)
      fold_multi_cell<F, false, true>(a);
    else
      fold_multi_cell<F, false, false>(a);
  }
}

}  // namespace vek::reduce
