// The arithmetic nodes' code: every member of Add, Sub, Mul, Div and Pow,
// and the Square and Sqrt members that power builds.
#include "vek/ops/arith.hpp"
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {

#define VEK_X(T)                           \
  template class Op2<T, T, AddKernel, "Add">; \
  template class Op2<T, T, SubKernel, "Sub">; \
  template class Op2<T, T, MulKernel, "Mul">; \
  template class Op2<T, T, DivKernel, "Div">;
VEK_ARITH_ELEMENT_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(A, B) template class Op2<A, B, PowKernel, "Pow">;
VEK_POW_MEMBERS(VEK_X)
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, SquareKernel, "Square">;
VEK_POWER_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, SqrtKernel, "Sqrt">;
VEK_POWER_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
