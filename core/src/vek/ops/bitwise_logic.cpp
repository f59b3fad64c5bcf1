// The members of And, Or, Xor and Not.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T)                                      \
  template class Op2<T, T, AndKernel, "And">;         \
  template class Op2<T, T, OrKernel, "Or">;           \
  template class Op2<T, T, XorKernel, "Xor">;         \
  template class Op1<IntoType<T>, NotKernel<T>, "Not">;
VEK_BITWISE_LOGIC_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
