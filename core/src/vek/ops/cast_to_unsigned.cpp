// The Cast members with a target of this family (see ops/cast.hpp).
#include "vek/ops/cast_node_impl.hpp"

namespace vek {

#define VEK_X(S, T) template class VEK_CAST_NODE(S, T);
VEK_CAST_TO_UNSIGNED(VEK_X)
#undef VEK_X

ArrayStorageAny cast_detail::make_cast_to_unsigned(ArrayStorageAny source, ScalarKind from, ScalarKind to) {
  return make_cast_node_to_one_of<uint8_t, uint16_t, uint32_t, uint64_t>(std::move(source), from, to);
}

}  // namespace vek
