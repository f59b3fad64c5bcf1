// The members of the float classification nodes.
#include "vek/ops/logical1.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T)                                             \
  template class Op1<IntoType<T>, IsNanKernel, "IsNan">;     \
  template class Op1<IntoType<T>, IsFiniteKernel, "IsFinite">; \
  template class Op1<IntoType<T>, IsInfiniteKernel, "IsInfinite">;
VEK_FLOAT_CLASS_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
