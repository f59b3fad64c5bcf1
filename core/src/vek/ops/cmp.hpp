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
// itself in the caller's order (see Mirrored). The nodes are listed
// below over the element types of ops/cmp_kernels.hpp; their code is
// compiled once, in the cmp_*.cpp files, and declared extern here.
#pragma once

#include <optional>
#include <utility>

#include "vek/element_type.hpp"
#include "vek/ops/cmp_kernels.hpp"
#include "vek/ops/into_type.hpp"
#include "vek/ops/map.hpp"
#include "vek/ops/node_list.hpp"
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

// The nodes over one element type T (see ops/node_list.hpp). Equal and
// NotEqual over VEK_EQUALITY_ELEMENT_TYPES (cmp_equal.cpp):
#define VEK_CMP_EQUAL_NODES(X, T) X(Equal, OP2, EqualKernel, T, T) X(NotEqual, OP2, NotEqualKernel, T, T)
// Over VEK_ORDERED_ELEMENT_TYPES: the orderings, Greater and GreaterEqual
// being Less and LessEqual over the exchanged operands (cmp_order.cpp),
#define VEK_CMP_ORDER_NODES(X, T)                                                    \
  X(Less, OP2, LessKernel, T, T) X(LessEqual, OP2, LessEqualKernel, T, T)           \
  X(Greater, MIRRORED, Less, T) X(GreaterEqual, MIRRORED, LessEqual, T)
// maximum and minimum (cmp_minmax.cpp),
#define VEK_CMP_MINMAX_NODES(X, T) X(Maximum, OP2, MaximumKernel, T, T) X(Minimum, OP2, MinimumKernel, T, T)
// and clamp: one Op1 with the bound kernel, shown as a Map (cmp_clamp.cpp).
#define VEK_CMP_CLAMP_NODES(X, T) \
  X(ClampMin, MAP, ClampMinKernel<T>, T) X(ClampMax, MAP, ClampMaxKernel<T>, T) X(ClampBoth, MAP, ClampKernel<T>, T)
// isclose over VEK_ISCLOSE_ELEMENT_TYPES (cmp_isclose.cpp).
#define VEK_CMP_ISCLOSE_NODES(X, T) X(ApproxEq, OP2, ApproxEqKernel<T>, T, T)

VEK_CMP_EQUAL_NODES(VEK_NODE_ALIAS, T)
VEK_CMP_ORDER_NODES(VEK_NODE_ALIAS, T)
VEK_CMP_MINMAX_NODES(VEK_NODE_ALIAS, T)
VEK_CMP_CLAMP_NODES(VEK_NODE_ALIAS, T)
VEK_CMP_ISCLOSE_NODES(VEK_NODE_ALIAS, T)

#define VEK_X(T) VEK_CMP_EQUAL_NODES(VEK_NODE_EXTERN, T)
VEK_EQUALITY_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T)                              \
  VEK_CMP_ORDER_NODES(VEK_NODE_EXTERN, T)     \
  VEK_CMP_MINMAX_NODES(VEK_NODE_EXTERN, T)    \
  VEK_CMP_CLAMP_NODES(VEK_NODE_EXTERN, T)
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_CMP_ISCLOSE_NODES(VEK_NODE_EXTERN, T)
VEK_ISCLOSE_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
