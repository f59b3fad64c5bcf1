// The ordering nodes' code: every member of Less and LessEqual, and the
// Greater and GreaterEqual nodes that present them over exchanged operands.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T)                                                          \
  template class Op2<T, T, LessKernel, "Less">;                          \
  template class Op2<T, T, LessEqualKernel, "LessEqual">;                \
  template class Mirrored<Op2<T, T, LessKernel, "Less">, "Greater">;     \
  template class Mirrored<Op2<T, T, LessEqualKernel, "LessEqual">, "GreaterEqual">;
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
