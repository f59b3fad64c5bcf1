/*
 * Supplies the default answers of ArrayStorage for the read-planning queries and the params rules
 * of in-memory leaves. child_regions and holds_reduction fall back on info().children() when a
 * node does not override them. in_memory_leaf_spec completes the params, builds the spec and keeps
 * the last result per thread.
 */
#include "vek/storage/core_trait.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "vek/storage/any.hpp"
#include "vek/util/thread_memo.hpp"

namespace vek {

void ArrayStorage::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  // An element-wise node reads each input over exactly the region it is asked for. Any other node
  // gets each child reported whole, the largest region it could ask for.
  if (const std::optional<ElementwiseDesc> desc = as_elementwise()) {
    for (size_t i = 0; i < desc->ninputs; ++i) visit(*desc->inputs[i], region);
    return;
  }
  const ArrayStorageInfo about = info();
  for (const ArrayStorage* child : about.children()) {
    const Region whole = full_region(child->shape());
    visit(*child, whole);
  }
}

bool ArrayStorage::holds_reduction() const {
  const ArrayStorageInfo about = info();
  // A node without children answers false. Each child answers for its own subtree, so the check
  // descends as far as the overrides below let it.
  return std::ranges::any_of(about.children(), [](const ArrayStorage* child) { return child->holds_reduction(); });
}

void override_from_storage(ArrayParams& params, const ArrayStorage& storage) {
  params.override_from_storage(storage.spec());
}

Result<ArraySpecOwned> in_memory_leaf_spec(ArrayParams params, std::span<const uint64_t> shape, const Dtype& dtype) {
  struct Memo {
    ArrayParams params;
    DimDyn shape;
    Dtype dtype;
    ArraySpecOwned spec;
  };
  thread_local std::unique_ptr<Memo> last;
  // The key is the params as passed in, before completion, so a hit skips both completion and
  // into_spec. Only one entry per thread is kept.
  if (last && last->params == params && std::ranges::equal(last->shape, shape) && last->dtype == dtype)
    return last->spec;
  // Copied because the next call rewrites params, and the memo must match the caller's uncompleted
  // params.
  const ArrayParams given = params;
  complete_in_memory_leaf_params(params, shape.size());
  VEK_ASSIGN(ArraySpecOwned spec, params.into_spec(shape, dtype, SPEC_KIND_IN_MEMORY));
  keep_last(last, Memo{given, DimDyn::from(shape), dtype, spec});
  return spec;
}

void complete_in_memory_leaf_params(ArrayParams& params, size_t ndim) {
  // Once pinned dims are set, the params are left as they are, block shape included.
  if (params.block_shape_fixed_dims()) return;
  VEK_ASSERT(ndim <= NDIM_MAX);
  const std::array<bool, NDIM_MAX> none_fixed{};
  expect_ok(params.block_shape_fixed_dims(std::span<const bool>(none_fixed.data(), ndim)),
            "block_shape_fixed_dims of at most NDIM_MAX dims");
  // For example, ndim 3 with no block shape gets blocks of 1×1×1 with no dim pinned.
  if (!params.block_shape()) {
    std::array<uint32_t, NDIM_MAX> ones;
    ones.fill(1);
    expect_ok(params.block_shape(std::span<const uint32_t>(ones.data(), ndim)), "block_shape of at most NDIM_MAX dims");
  }
}

}  // namespace vek
