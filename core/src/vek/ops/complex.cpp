// The Real and Imaginary members (see ops/complex.hpp).
#include "vek/ops/complex.hpp"

#include "vek/ops/op1_impl.hpp"

namespace vek {

#define VEK_X(T) VEK_COMPLEX_NODES(VEK_NODE_DEFINE, T)
VEK_COMPLEX_PART_TYPES(VEK_X)
#undef VEK_X

}  // namespace vek
