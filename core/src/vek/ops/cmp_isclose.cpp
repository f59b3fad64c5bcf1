// The isclose node's code: every member of ApproxEq.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_CMP_ISCLOSE_NODES(VEK_NODE_DEFINE, T)
VEK_ISCLOSE_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
