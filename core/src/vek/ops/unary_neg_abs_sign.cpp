// The Neg, Abs and Sign members (see ops/unary.hpp).
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/unary.hpp"

namespace vek {

#define VEK_X(T) VEK_UNARY_NEG_ABS_NODES(VEK_NODE_DEFINE, T)
VEK_NEG_ABS_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) VEK_UNARY_SIGN_NODES(VEK_NODE_DEFINE, T)
VEK_SIGN_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
