// Building a Cast node of a run-time source kind for a fixed target: shared
// by the cast_to_*.cpp translation units, which also instantiate the nodes.
#pragma once

#include <optional>
#include <utility>

#include "vek/error.hpp"
#include "vek/ops/cast.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek::cast_detail {

template <Element T>
ArrayStorageAny make_cast_node_to(ArrayStorageAny source, ScalarKind from) {
  return visit_scalar_kind(from, [&]<typename S>(Ty<S>) -> ArrayStorageAny {
    if constexpr (cast_supported(ElementTraits<S>::kind, ElementTraits<T>::kind)) {
      IntoType<S> typed = expect_ok(IntoType<S>::make(std::move(source)), "cast source");
      return ArrayStorageAny::make(expect_ok(Cast<S, T>::make(std::move(typed), CastKernel<T>{}), "cast node"));
    } else {
      panicf("unsupported cast from {} to {}", from, ElementTraits<T>::kind);
    }
  });
}

// The node for the target `to`, one of TARGETS (the targets of one
// translation unit); another target is a broken invariant of make_cast_node.
template <Element... TARGETS>
ArrayStorageAny make_cast_node_to_one_of(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  std::optional<ArrayStorageAny> node;
  ((to == ElementTraits<TARGETS>::kind && (node = make_cast_node_to<TARGETS>(std::move(source), from), true)) || ...);
  if (!node) panicf("cast target {} outside its family", to);
  return std::move(*node);
}

}  // namespace vek::cast_detail
