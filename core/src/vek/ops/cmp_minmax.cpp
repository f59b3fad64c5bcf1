// The maximum and minimum nodes' code: every member of Maximum and Minimum.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T)                                          \
  template class Op2<T, T, MaximumKernel, "Maximum">;    \
  template class Op2<T, T, MinimumKernel, "Minimum">;
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
