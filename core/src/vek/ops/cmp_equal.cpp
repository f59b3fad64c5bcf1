// The equality nodes' code: every member of Equal and NotEqual.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_CMP_EQUAL_NODES(VEK_NODE_DEFINE, T)
VEK_EQUALITY_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
