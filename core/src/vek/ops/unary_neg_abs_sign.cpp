// The Neg, Abs and Sign members (see ops/unary.hpp).
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/unary.hpp"

namespace vek {

#define VEK_X(T)                               \
  template class Op1<IntoType<T>, NegKernel, "Neg">; \
  template class Op1<IntoType<T>, AbsKernel, "Abs">;
VEK_NEG_ABS_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, SignKernel, "Sign">;
VEK_SIGN_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
