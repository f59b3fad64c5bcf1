// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class Op1<IntoType<S>, CastKernel<T>, "Cast">;
VEK_CAST_TO_COMPLEX_AND_BOOL(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_complex_or_bool(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  switch (to) {
    case ScalarKind::ComplexF32:
      return make_cast_node_to<Complex<float>>(std::move(source), from);
    case ScalarKind::ComplexF64:
      return make_cast_node_to<Complex<double>>(std::move(source), from);
    case ScalarKind::Bool:
      return make_cast_node_to<bool>(std::move(source), from);
    default:
      panicf("cast target {} outside its family", to);
  }
}

}  // namespace vek
