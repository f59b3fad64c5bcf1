// The arithmetic nodes' code: every member of Add, Sub, Mul, Div and Pow,
// and the Square and Sqrt members that power builds.
#include "vek/ops/arith.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_ARITH_NODES(VEK_NODE_DEFINE, T)
VEK_ARITH_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(A, B) template class VEK_POW_NODE(A, B);
VEK_POW_MEMBERS(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQUARE_NODES(VEK_NODE_DEFINE, T)
VEK_POWER_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQRT_NODES(VEK_NODE_DEFINE, T)
VEK_POWER_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
