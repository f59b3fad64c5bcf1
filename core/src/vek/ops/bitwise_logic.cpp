// The members of And, Or, Xor and Not.
#include "vek/ops/bitwise.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_BITWISE_LOGIC_NODES(VEK_NODE_DEFINE, T)
VEK_BITWISE_LOGIC_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
