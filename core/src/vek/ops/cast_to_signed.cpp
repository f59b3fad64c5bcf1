// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class VEK_CAST_NODE(S, T);
VEK_CAST_TO_SIGNED(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_signed(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  return make_cast_node_to_one_of<int8_t, int16_t, int32_t, int64_t>(std::move(source), from, to);
}

}  // namespace vek
