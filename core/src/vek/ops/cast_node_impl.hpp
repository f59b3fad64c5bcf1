// Building a Cast node of a run-time source kind for a fixed target: shared
// by the cast_to_*.cpp translation units, which also instantiate the nodes.
#pragma once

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

}  // namespace vek::cast_detail
