// The Sum and Mean nodes of every element type; both fold with one
// instance per type but f16, whose mean sums in f32.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

#define VEK_X(T) VEK_REDUCE_SUM_MEAN_NODES(VEK_NODE_DEFINE, T)
VEK_REDUCE_ALL_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
