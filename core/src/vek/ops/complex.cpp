// The Real and Imaginary members (see ops/complex.hpp).
#include "vek/ops/complex.hpp"

#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T)                                                   \
  template class Op1<IntoType<Complex<T>>, RealKernel<T>, "Real">; \
  template class Op1<IntoType<Complex<T>>, ImaginaryKernel<T>, "Imaginary">;
VEK_COMPLEX_PART_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
