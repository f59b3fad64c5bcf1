// The maximum and minimum nodes' code: every member of Maximum and Minimum.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_CMP_MINMAX_NODES(VEK_NODE_DEFINE, T)
VEK_ORDERED_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
