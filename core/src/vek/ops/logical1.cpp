// The members of the float classification nodes.
#include "vek/ops/logical1.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_LOGICAL1_NODES(VEK_NODE_DEFINE, T)
VEK_FLOAT_CLASS_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
