// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class Op1<IntoType<S>, CastKernel<T>, "Cast">;
VEK_CAST_TO_FLOAT(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_float(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  switch (to) {
    case ScalarKind::F16:
      return make_cast_node_to<f16>(std::move(source), from);
    case ScalarKind::F32:
      return make_cast_node_to<float>(std::move(source), from);
    case ScalarKind::F64:
      return make_cast_node_to<double>(std::move(source), from);
    default:
      panicf("cast target {} outside its family", to);
  }
}

}  // namespace vek
