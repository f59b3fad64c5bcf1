/*
 * Builds and reads InsertDim views. make counts the new dims per gap, then interleaves them with
 * the source dims. This yields the output shape, the map from output dims to source dims, and the
 * output position of each source dim. A read drops the new dims' ranges through source_position
 * and passes the map to read_child_view.
 */
#include "vek/ops/shape_ops/insert_dim.hpp"

#include <array>

namespace vek {

Result<InsertDim> InsertDim::make(ArrayStorageAny source, std::span<const size_t> gaps) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = meta.shape.size();
  const size_t n = gaps.size();
  // The rank limit is checked before any gap index, so an oversized request fails on dimension
  // count even when a gap is also out of range.
  if (ndim + n > NDIM_MAX) return check_dim_fail(ndim + n);
  for (size_t g : gaps)
    if (g > ndim)
      return fail(ErrorKind::InvalidShapeOperation,
                  "dim {0} out of bounds for array of ndim {1} (gap indices must be in 0..={1})", g, ndim);

  // How many new dims go in front of each source dim (index ndim: after
  // the last one); the order of the gaps does not matter.
  std::array<uint8_t, NDIM_MAX + 1> in_gap{};
  // For example, source [4,5] with gaps {2,0,0} gives in_gap [2,0,1], shape [1,1,4,5,1], map
  // [N,N,0,1,N] and source positions [2,3].
  for (size_t g : gaps) ++in_gap[g];

  DimMap map;
  DimOrder source_positions;
  DimDyn shape;
  for (size_t k = 0; k <= ndim; ++k) {
    for (uint8_t j = 0; j < in_gap[k]; ++j) {
      map.push_back(NO_CHILD_DIM);
      shape.push_back(1);
    }
    // The last gap only places trailing unit dims; there is no source dim at index ndim.
    if (k == ndim) break;
    source_positions.push_back(static_cast<uint8_t>(map.size()));
    map.push_back(static_cast<uint8_t>(k));
    shape.push_back(meta.shape[k]);
  }
  // The source's dynamic spec is carried over through the same map, so the new dims get entries of
  // their own.
  ArraySpecDynamic spec = remap_spec(meta.spec.dynamic, map).build();
  return InsertDim(std::move(source), std::move(shape), std::move(spec), map, source_positions);
}

Result<StridedBuf> InsertDim::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_out_buf(out, shape_));
  VEK_TRY(check_get_range(shape_, region));
  // An empty region returns a destination without reading the source.
  if (region_is_empty(region)) return view_destination(out, ctx, region, dtype().dtype(), spec_.read_layout_order);

  return read_child_view(source_, source_region(region), map_, ctx, out);
}

void InsertDim::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

Region InsertDim::source_region(std::span<const Range> region) const {
  Region src_region;
  for (uint8_t pos : source_positions_) src_region.push_back(region[pos]);
  return src_region;
}

}  // namespace vek
