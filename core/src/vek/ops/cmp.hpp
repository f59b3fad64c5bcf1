// The comparison and selection nodes: Equal, NotEqual, Less, LessEqual,
// Greater, GreaterEqual (bool results), Maximum and Minimum (results of the
// element type), ApproxEq (isclose, bool results) and the clamp nodes. Each
// is a generic node under its own name with its kernel from
// ops/cmp_kernels.hpp:
//
//   Equal<float>::make(a, b)              -> Result<Equal<float>>
//   Greater<int8_t>::make(x, y)           -> Result<Greater<int8_t>>   (x > y)
//   ApproxEq<double>::make(a, b, {rtol, atol})
//   ClampBoth<uint8_t>::make(x, {min, max})  (a Map over one Op1)
//
// There is no greater-than kernel: Greater is the Less node over the
// exchanged operands (y, x), so both share one read routine, and it presents
// itself in the caller's order (see Mirrored). The instances that exist are
// the members listed in ops/cmp_kernels.hpp; their code is compiled once, in
// the cmp_*.cpp files, and declared extern here.
#pragma once

#include <optional>
#include <utility>

#include "vek/element_type.hpp"
#include "vek/ops/cmp_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/map.hpp"
#include "vek/ops/node_name.hpp"
#include "vek/ops/op1.hpp"
#include "vek/ops/op2.hpp"

namespace vek {

// A two-input node built over its caller's operands (x, y) exchanged: the
// inner node holds (y, x) and reads exactly as it does, while this node
// shows the caller's order where order is visible: its children in `info`
// are x then y, its spec's shared part is x's, and the inner node's spec and
// shape message were combined in that order (the swapped build).
template <typename Inner, NodeName NAME>
class Mirrored final : public ArrayStorage {
 public:
  // x op y as Inner over (y, x). On error both handles are released.
  template <Element T>
  static Result<Mirrored> make(IntoType<T> x, IntoType<T> y) {
    VEK_ASSIGN(Inner inner, Inner::make(std::move(y), std::move(x), {}, /*swapped=*/true));
    return Mirrored(std::move(inner));
  }

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    return inner_.read_data(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return inner_.shape(); }
  const TypeDyn& dtype() const override { return inner_.dtype(); }
  ArraySpec spec() const override { return ArraySpec(x().spec().shared(), inner_.dynamic_spec(), SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo(NAME.view(), x(), y()); }
  // The inner node's evaluation, in its stored order.
  std::optional<ElementwiseDesc> as_elementwise() const override { return inner_.as_elementwise(); }

  // The caller's operands.
  const auto& x() const { return inner_.b(); }
  const auto& y() const { return inner_.a(); }
  const Inner& inner() const { return inner_; }

 private:
  explicit Mirrored(Inner inner) : inner_(std::move(inner)) {}

  Inner inner_;
};

template <Element T>
using Equal = Op2<T, T, EqualKernel, "Equal">;
template <Element T>
using NotEqual = Op2<T, T, NotEqualKernel, "NotEqual">;
template <Element T>
using Less = Op2<T, T, LessKernel, "Less">;
template <Element T>
using LessEqual = Op2<T, T, LessEqualKernel, "LessEqual">;
template <Element T>
using Greater = Mirrored<Less<T>, "Greater">;
template <Element T>
using GreaterEqual = Mirrored<LessEqual<T>, "GreaterEqual">;

template <Element T>
using Maximum = Op2<T, T, MaximumKernel, "Maximum">;
template <Element T>
using Minimum = Op2<T, T, MinimumKernel, "Minimum">;

template <Element T>
using ApproxEq = Op2<T, T, ApproxEqKernel<T>, "ApproxEq">;

// clamp: one Op1 with the bound kernel, shown as a Map.
template <Element T>
using ClampMin = Map<IntoType<T>, ClampMinKernel<T>>;
template <Element T>
using ClampMax = Map<IntoType<T>, ClampMaxKernel<T>>;
template <Element T>
using ClampBoth = Map<IntoType<T>, ClampKernel<T>>;

#define VEK_X(T)                                                 \
  extern template class Op2<T, T, EqualKernel, "Equal">;        \
  extern template class Op2<T, T, NotEqualKernel, "NotEqual">;
VEK_EQUALITY_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                                         \
  extern template class Op2<T, T, LessKernel, "Less">;                  \
  extern template class Op2<T, T, LessEqualKernel, "LessEqual">;        \
  extern template class Mirrored<Op2<T, T, LessKernel, "Less">, "Greater">; \
  extern template class Mirrored<Op2<T, T, LessEqualKernel, "LessEqual">, "GreaterEqual">;
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                                 \
  extern template class Op2<T, T, MaximumKernel, "Maximum">;    \
  extern template class Op2<T, T, MinimumKernel, "Minimum">;
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) extern template class Op2<T, T, ApproxEqKernel<T>, "ApproxEq">;
VEK_ISCLOSE_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                                               \
  extern template class Op1<IntoType<T>, ClampMinKernel<T>>;  \
  extern template class Op1<IntoType<T>, ClampMaxKernel<T>>;  \
  extern template class Op1<IntoType<T>, ClampKernel<T>>;
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
