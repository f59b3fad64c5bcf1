// The ordering nodes' code: every member of Less and LessEqual, and the
// Greater and GreaterEqual nodes that present them over exchanged operands.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_CMP_ORDER_NODES(VEK_NODE_DEFINE, T)
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
