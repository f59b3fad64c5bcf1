/*
 * Panics on a byte that names no scalar kind.
 */
#include "vek/element_type.hpp"

#include "vek/error.hpp"

namespace vek {

void invalid_scalar_kind(ScalarKind kind) {
  panicf("invalid scalar kind {}", static_cast<unsigned>(kind));
}

}  // namespace vek
