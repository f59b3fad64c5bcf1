// The Sum and Mean nodes of every element type; both fold with one
// instance per type.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

#define VEK_X(T)                                    \
  template class ReductionOp<T, SumKernel, "Sum">; \
  template class ReductionOp<T, MeanKernel, "Mean">;
VEK_REDUCE_ALL_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
