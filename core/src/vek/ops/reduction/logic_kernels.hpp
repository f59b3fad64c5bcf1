// Any and all: the OR and the AND of bool elements (any and all cast their
// input to bool first, so only the bytes 0 and 1 arrive). The same folds
// serve max (OR) and min (AND) of bool arrays. Nothing stops early: every
// block is read even once the result is settled.
#pragma once

#include <cstdint>

#include "vek/element_type.hpp"
#include "vek/ops/reduction/common.hpp"
#include "vek/ops/reduction/fold.hpp"

namespace vek::reduce {

// OR when ANY, else AND, on bytes; cells hold bit 0.
template <bool ANY>
struct LogicFold {
  using Elem = uint8_t;
  using State = uint8_t;
  static constexpr size_t N_CONTIGUOUS = SimdLevel::contiguous_block<uint8_t>;
  static constexpr size_t N_STRIDED = STRIDED_BLOCK;
  static constexpr bool SPLIT = false;

  static uint8_t op(uint8_t a, uint8_t b) { return ANY ? (a | b) : (a & b); }
  static uint8_t init(uint8_t x, uint64_t) { return x & 1u; }
  static uint8_t update(uint8_t s, uint8_t x, uint64_t) { return op(s, x) & 1u; }
  static uint8_t merge(uint8_t a, uint8_t b) { return op(a, b) & 1u; }

  static uint8_t start(uint8_t x) { return x; }
  static uint8_t step(uint8_t a, uint8_t x) { return op(a, x); }
  static uint8_t combine(uint8_t a, uint8_t b) { return op(a, b); }
  template <bool CONTIGUOUS>
  static uint8_t leaf(const PairwiseContext& c, size_t s, size_t len) {
    return positional_leaf<LogicFold, CONTIGUOUS>(c, s, len) & 1u;
  }
};

template <bool ANY>
struct LogicKernel {
  template <Element T>
  using Fold = LogicFold<ANY>;
  template <Element T>
  using Output = bool;
  static constexpr bool FINALIZE = false;
  static constexpr bool ALLOWS_EMPTY = true;

  template <Element T>
  bool finalize(uint8_t s, uint64_t) const {
    return (s & 1u) != 0;
  }
  template <Element T>
  bool empty() const {
    return !ANY;
  }
};

using AnyKernel = LogicKernel<true>;
using AllKernel = LogicKernel<false>;

}  // namespace vek::reduce
