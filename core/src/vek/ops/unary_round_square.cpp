// The Floor, Ceil and Round members, and the members of Square and Sqrt
// that only the unary functions build (see ops/unary.hpp).
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/unary.hpp"

namespace vek {

#define VEK_X(T) VEK_UNARY_ROUNDING_NODES(VEK_NODE_DEFINE, T)
VEK_FLOAT_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQUARE_NODES(VEK_NODE_DEFINE, T)
VEK_UNARY_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_SQRT_NODES(VEK_NODE_DEFINE, T)
VEK_UNARY_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
