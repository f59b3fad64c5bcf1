/*
 * Explicitly instantiates each test node type that the header declares extern, once for every type
 * in the VEK_TEST_*_TYPES lists, so test files that include the header reuse these instances.
 */
#include "elementwise_test_kernels.hpp"

#include "vek/ops/op1_impl.hpp"
#include "vek/ops/op2_impl.hpp"

namespace vek {
#define VEK_X(T) template class Op2<T, T, test::TestAddKernel, "Add">;
VEK_TEST_ADD_TYPES(VEK_X)
#undef VEK_X
#define VEK_X(T) template class Op1<IntoType<T>, test::TestNegKernel, "Neg">;
VEK_TEST_NEG_TYPES(VEK_X)
#undef VEK_X
template class Op2<double, double, test::TestLessKernel, "Less">;
template class Op2<int32_t, int32_t, test::TestDivKernel, "Div">;
template class Op1<IntoType<double>, test::TestScale>;
template class Op1<test::TestNeg<double>, test::TestScale>;
}  // namespace vek
