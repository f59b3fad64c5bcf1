// The Floor, Ceil and Round members, and the members of Square and Sqrt
// that only the unary functions build (see ops/unary.hpp).
#include "vek/ops/op1_impl.hpp"
#include "vek/ops/unary.hpp"

namespace vek {

#define VEK_X(NAME, KERNEL, T) template class Op1<IntoType<T>, KERNEL, #NAME>;
#define VEK_Y(T) VEK_UNARY_ROUNDING_NODES(VEK_X, T)
VEK_FLOAT_ELEMENT_TYPES(VEK_Y)
#undef VEK_Y
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, SquareKernel, "Square">;
VEK_UNARY_SQUARE_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, SqrtKernel, "Sqrt">;
VEK_UNARY_SQRT_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
