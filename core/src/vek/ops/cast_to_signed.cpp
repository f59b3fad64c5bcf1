// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class Op1<IntoType<S>, CastKernel<T>, "Cast">;
VEK_CAST_TO_SIGNED(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_signed(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  switch (to) {
    case ScalarKind::I8:
      return make_cast_node_to<int8_t>(std::move(source), from);
    case ScalarKind::I16:
      return make_cast_node_to<int16_t>(std::move(source), from);
    case ScalarKind::I32:
      return make_cast_node_to<int32_t>(std::move(source), from);
    case ScalarKind::I64:
      return make_cast_node_to<int64_t>(std::move(source), from);
    default:
      panicf("cast target {} outside its family", to);
  }
}

}  // namespace vek
