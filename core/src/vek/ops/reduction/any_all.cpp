// The Any and All nodes, over bool only: any and all cast their input.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

VEK_REDUCE_ANY_ALL_NODES(VEK_NODE_DEFINE, bool)

}  // namespace vek
