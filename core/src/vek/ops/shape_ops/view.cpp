/*
 * Implements the shared shape-node helpers. SpecParts converts a dynamic spec to editable per-dim
 * parts and back. remap_spec carries a child's spec through a dim map. The read helpers either
 * restride a child's buffer or aim the child's writes at caller memory.
 */
#include "vek/ops/shape_ops/view.hpp"

#include <algorithm>
#include <array>

#include "vek/storage/layout_hints.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

SpecParts SpecParts::of(const ArraySpecDynamic& spec) {
  SpecParts p;
  p.block_shape = spec.block_shape;
  // The fixed-dims bitmap is unpacked to one bool per dim, so a node can change single entries
  // before build packs it again.
  for (size_t d = 0; d < spec.block_shape_fixed_dims.len(); ++d) p.fixed.push_back(spec.block_shape_fixed_dims.get(d));
  p.weights = spec.scale_weights;
  p.layout = spec.read_layout_order;
  p.cost = spec.elementwise_cost;
  return p;
}

ArraySpecDynamic SpecParts::build() const {
  return ArraySpecDynamic::make(block_shape, DimBitmap::from_bools(fixed), weights, layout, cost);
}

SpecParts remap_spec(const ArraySpecDynamic& child, std::span<const uint8_t> map) {
  SpecParts p;
  p.cost = child.elementwise_cost;
  // A child dim shown by several output dims gives its values to each of them.
  for (uint8_t j : map) {
    if (j == NO_CHILD_DIM) {
      p.block_shape.push_back(1);
      p.fixed.push_back(false);
      p.weights.push_back(ScaleWeight::zero());
      continue;
    }
    VEK_ASSERT(j < child.block_shape.size() && j < child.block_shape_fixed_dims.len() &&
               j < child.scale_weights.size());
    p.block_shape.push_back(child.block_shape[j]);
    p.fixed.push_back(child.block_shape_fixed_dims.get(j));
    p.weights.push_back(child.scale_weights[j]);
  }
  // The view is read in the child's physical order: each child dim's place
  // goes to the output dims showing it.
  for (uint8_t e : child.read_layout_order)
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i] == e) p.layout.push_back(static_cast<uint8_t>(i));
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i] == NO_CHILD_DIM) read_layout_order_insert_dont_care_dim(p.layout, static_cast<uint8_t>(i));
  return p;
}

Result<StridedBuf> read_child_view(const ArrayStorage& child, std::span<const Range> child_region,
                                   std::span<const uint8_t> map, ReadContext& ctx, StridedBuf* out) {
  const size_t child_ndim = child_region.size();
  if (out != nullptr) {
    // Zero-initialised, so a child dim that no output dim shows keeps stride 0. A transpose map
    // [1, 0] with out strides [a, b] gives the child [b, a].
    std::array<int64_t, NDIM_MAX> strides{};
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i] != NO_CHILD_DIM) strides[map[i]] = out->strides()[i];
    StridedBuf dst = StridedBuf::writable(out->data_mut(), std::span<const int64_t>(strides.data(), child_ndim));
    VEK_TRY(child.read_data(child_region, ctx, &dst));
    return out->writable_view();
  }

  VEK_ASSIGN(StridedBuf buf, child.read_data(child_region, ctx, nullptr));
  VEK_ASSERT(buf.ndim() == child_ndim);
  std::array<int64_t, NDIM_MAX> strides{};
  // NO_CHILD_DIM dims get stride 0, so every position along them shows the same child element.
  for (size_t i = 0; i < map.size(); ++i) strides[i] = map[i] == NO_CHILD_DIM ? 0 : buf.strides()[map[i]];
  return std::move(buf).with_strides(std::span<const int64_t>(strides.data(), map.size()));
}

Status read_child_into(const ArrayStorage& child, std::span<const Range> child_region, ReadContext& ctx,
                       StridedBuf& dest, uint64_t offset, std::span<const int64_t> child_strides) {
  const std::span<uint8_t> bytes = dest.data_mut();
  VEK_ASSERT(offset <= bytes.size());
  // The child's strides address bytes relative to `offset`, up to the end of dest's memory.
  StridedBuf view = StridedBuf::writable(bytes.subspan(offset), child_strides);
  VEK_TRY(child.read_data(child_region, ctx, &view));
  return {};
}

StridedBuf view_destination(StridedBuf* out, ReadContext& ctx, std::span<const Range> region, const Dtype& dtype,
                            std::span<const uint8_t> order) {
  const DimDyn extents = region_extents(region);
  return materialize_out_buf(out, ctx.pool(), extents, dtype.itemsize(), dtype.alignment().value(), order);
}

void visit_pieces_along(const ArrayStorage& child, std::span<const Range> region, size_t dim,
                        std::span<const Range> pieces, ChildRegionFn visit) {
  // One copy of the region is reused and only `dim` is rewritten per piece, so the other ranges
  // stay the caller's.
  Region child_region = Region::from(region);
  for (const Range piece : pieces) {
    child_region[dim] = piece;
    visit(child, child_region);
  }
}

}  // namespace vek
