// The clamp nodes' code: the one-input node of each bound kernel for every
// clamp element type (the Map around it has nothing of its own to compile).
#include "vek/ops/cmp.hpp"
#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_CMP_CLAMP_NODES(VEK_NODE_DEFINE, T)
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
