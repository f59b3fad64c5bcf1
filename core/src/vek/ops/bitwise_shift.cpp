// The members of the shift and rotation nodes.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_BITWISE_SHIFT_NODES(VEK_NODE_DEFINE, T)
VEK_BITWISE_INTEGER_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
