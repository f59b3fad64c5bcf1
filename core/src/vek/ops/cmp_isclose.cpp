// The isclose node's code: every member of ApproxEq.
#include "vek/ops/cmp.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T) template class Op2<T, T, ApproxEqKernel<T>, "ApproxEq">;
VEK_ISCLOSE_ELEMENT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
