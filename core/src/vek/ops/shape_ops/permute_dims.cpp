/*
 * Builds and reads PermuteDims views. make checks that `dims` is a permutation of the source's
 * dims, then derives the output shape and the inverse map. A read rebuilds the source region from
 * the inverse map and passes `dims` to read_child_view, which reorders the strides.
 */
#include "vek/ops/shape_ops/permute_dims.hpp"

#include <array>

namespace vek {

Result<PermuteDims> PermuteDims::make(ArrayStorageAny source, std::span<const size_t> dims) {
  const DimDyn& src_shape = source.meta().shape;
  const size_t n = src_shape.size();
  if (dims.size() != n)
    return fail(ErrorKind::InvalidShapeOperation, "dims length {} does not match array ndim {}", dims.size(), n);
  // Once these checks pass, `dims` holds every index below n exactly once.
  std::array<bool, NDIM_MAX> seen{};
  for (size_t d : dims) {
    if (d >= n) return fail(ErrorKind::InvalidShapeOperation, "dim {} out of bounds for array of ndim {}", d, n);
    if (seen[d])
      return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in dims [{}]", d, fmt::join(dims, ", "));
    seen[d] = true;
  }

  DimMap map;
  // The zero fill is temporary: as a permutation, `dims` overwrites every entry in the loop below.
  DimMap inverse = DimMap::filled(n, 0);
  DimDyn shape;
  for (size_t i = 0; i < n; ++i) {
    map.push_back(static_cast<uint8_t>(dims[i]));
    inverse[dims[i]] = static_cast<uint8_t>(i);
    // For example, dims [2,0,1] on [4,5,6] gives shape [6,4,5] and inverse [1,2,0].
    shape.push_back(src_shape[dims[i]]);
  }
  ArraySpecDynamic spec = remap_spec(source.meta().spec.dynamic, map).build();
  return PermuteDims(std::move(source), std::move(shape), std::move(spec), map, inverse);
}

Result<StridedBuf> PermuteDims::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  // Only the rank is checked here, because source_region indexes the region by rank.
  if (region.size() != shape_.size()) return get_range_fail_ndim(shape_.size(), region.size());
  VEK_TRY(check_out_buf(out, shape_));

  return read_child_view(source_, source_region(region), dims_, ctx, out);
}

void PermuteDims::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

Region PermuteDims::source_region(std::span<const Range> region) const {
  Region src_region;
  // With that inverse, the output ranges [a,b,c] become the source ranges [b,c,a].
  for (uint8_t i : inverse_) src_region.push_back(region[i]);
  return src_region;
}

}  // namespace vek
