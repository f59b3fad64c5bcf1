#include "vek/storage/core_trait.hpp"

#include <array>

namespace vek {

void override_from_storage(ArrayParams& params, const ArrayStorage& storage) {
  params.override_from_storage(storage.spec());
}

void complete_in_memory_leaf_params(ArrayParams& params, size_t ndim) {
  if (params.block_shape_fixed_dims()) return;
  VEK_ASSERT(ndim <= NDIM_MAX);
  const std::array<bool, NDIM_MAX> none_fixed{};
  expect_ok(params.block_shape_fixed_dims(std::span<const bool>(none_fixed.data(), ndim)),
            "block_shape_fixed_dims of at most NDIM_MAX dims");
  if (!params.block_shape()) {
    std::array<uint32_t, NDIM_MAX> ones;
    ones.fill(1);
    expect_ok(params.block_shape(std::span<const uint32_t>(ones.data(), ndim)), "block_shape of at most NDIM_MAX dims");
  }
}

}  // namespace vek
