// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class Op1<IntoType<S>, CastKernel<T>, "Cast">;
VEK_CAST_TO_UNSIGNED(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_unsigned(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  switch (to) {
    case ScalarKind::U8:
      return make_cast_node_to<uint8_t>(std::move(source), from);
    case ScalarKind::U16:
      return make_cast_node_to<uint16_t>(std::move(source), from);
    case ScalarKind::U32:
      return make_cast_node_to<uint32_t>(std::move(source), from);
    case ScalarKind::U64:
      return make_cast_node_to<uint64_t>(std::move(source), from);
    default:
      panicf("cast target {} outside its family", to);
  }
}

}  // namespace vek
