// The Min and Max nodes (bool folds with the All and Any instances).
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

#define VEK_X(T) VEK_REDUCE_MIN_MAX_NODES(VEK_NODE_DEFINE, T)
VEK_REDUCE_ORDERED_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
