// The Any and All nodes, over bool only: any and all cast their input.
#include "vek/ops/reduction/node_impl.hpp"
#include "vek/ops/reduction/reduction.hpp"

namespace vek {

template class ReductionOp<bool, AnyKernel, "Any">;
template class ReductionOp<bool, AllKernel, "All">;

}  // namespace vek
