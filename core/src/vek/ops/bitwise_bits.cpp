// The members of the one-input bit operations: the bit counts, ReverseBits
// and SwapBytes.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T)                                                       \
  template class Op1<IntoType<T>, CountOnesKernel, "CountOnes">;       \
  template class Op1<IntoType<T>, CountZerosKernel, "CountZeros">;     \
  template class Op1<IntoType<T>, LeadingZerosKernel, "LeadingZeros">; \
  template class Op1<IntoType<T>, TrailingZerosKernel, "TrailingZeros">; \
  template class Op1<IntoType<T>, ReverseBitsKernel, "ReverseBits">;   \
  template class Op1<IntoType<T>, SwapBytesKernel, "SwapBytes">;
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
