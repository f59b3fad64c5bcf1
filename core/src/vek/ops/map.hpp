// The node of element-wise operations whose element function carries
// parameters chosen at call time (the bounds of clamp, the scale of log
// with a base): one Op1 whose kernel is that closure, answering every
// storage operation as the Op1 does except `info`, which shows "Map" with
// the Op1 as its one child.
//
// The closure is a small value with a const `call` (or a lambda) mapping one
// T to one T; it is a type of its own, so it gets its own inlined loops.
// Instantiating Op1<S, F> (ops/op1_impl.hpp) is all a Map needs.
#pragma once

#include <utility>

#include "vek/ops/op1.hpp"

namespace vek {

template <typename S, typename F>
class Map final : public ArrayStorage {
 public:
  using Inner = Op1<S, F>;

  explicit Map(Inner inner) : inner_(std::move(inner)) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return inner_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return inner_.shape(); }
  const TypeDyn& dtype() const override { return inner_.dtype(); }
  ArraySpec spec() const override { return inner_.spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Map", inner_); }
  const CompactBorrowed* as_compact() const override { return inner_.as_compact(); }
  std::optional<ElementwiseDesc> as_elementwise() const override { return inner_.as_elementwise(); }

  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
};

}  // namespace vek
