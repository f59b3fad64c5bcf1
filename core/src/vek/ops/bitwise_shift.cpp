// The members of the shift and rotation nodes.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T)                                                                   \
  template class Op2<T, T, BitwiseShiftLeftKernel, "BitwiseShiftLeft">;            \
  template class Op2<T, T, BitwiseShiftRightKernel, "BitwiseShiftRight">;          \
  template class Op2<T, uint32_t, BitwiseRotateLeftKernel, "BitwiseRotateLeft">;   \
  template class Op2<T, uint32_t, BitwiseRotateRightKernel, "BitwiseRotateRight">;
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
