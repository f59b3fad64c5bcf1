// The ArgMin and ArgMax nodes.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

#define VEK_X(T) VEK_REDUCE_ARG_NODES(VEK_NODE_DEFINE, T)
VEK_REDUCE_ORDERED_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
