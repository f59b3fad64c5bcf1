/*
 * Dispatches an untyped cast by target kind to one of four family builders, each compiled in its
 * own translation unit. A pair outside the cast matrix panics before any dispatch.
 */
#include "vek/ops/cast.hpp"

#include <utility>

#include "vek/error.hpp"

namespace vek {

ArrayStorageAny make_cast_node(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  if (!cast_supported(from, to)) panicf("unsupported cast from {} to {}", from, to);
  switch (to) {
    case ScalarKind::I8:
    case ScalarKind::I16:
    case ScalarKind::I32:
    case ScalarKind::I64:
      return cast_detail::make_cast_to_signed(std::move(source), from, to);
    case ScalarKind::U8:
    case ScalarKind::U16:
    case ScalarKind::U32:
    case ScalarKind::U64:
      return cast_detail::make_cast_to_unsigned(std::move(source), from, to);
    case ScalarKind::F16:
    case ScalarKind::F32:
    case ScalarKind::F64:
      return cast_detail::make_cast_to_float(std::move(source), from, to);
    // Complex and bool targets share one builder, the only family whose targets accept complex
    // sources.
    case ScalarKind::ComplexF32:
    case ScalarKind::ComplexF64:
    case ScalarKind::Bool:
      return cast_detail::make_cast_to_complex_or_bool(std::move(source), from, to);
  }
  // Reached only when `to` holds a value outside the listed enumerators, since every listed case
  // returns.
  panicf("invalid scalar kind {}", static_cast<int>(to));
}

}  // namespace vek
