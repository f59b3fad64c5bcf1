// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class VEK_CAST_NODE(S, T);
VEK_CAST_TO_COMPLEX_AND_BOOL(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_complex_or_bool(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  return make_cast_node_to_one_of<Complex<float>, Complex<double>, bool>(std::move(source), from, to);
}

}  // namespace vek
