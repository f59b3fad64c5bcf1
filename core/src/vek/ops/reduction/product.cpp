// The Product nodes.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

#define VEK_X(T) VEK_REDUCE_PRODUCT_NODES(VEK_NODE_DEFINE, T)
VEK_REDUCE_PRODUCT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
