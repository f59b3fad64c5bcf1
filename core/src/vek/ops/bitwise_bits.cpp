// The members of the one-input bit operations: the bit counts, ReverseBits
// and SwapBytes.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_BITWISE_BITS_NODES(VEK_NODE_DEFINE, T)
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
