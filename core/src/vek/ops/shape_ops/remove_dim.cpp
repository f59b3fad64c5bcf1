/*
 * Builds and reads a RemoveDim view. make checks the dims to drop and records the source dims that
 * stay, in rising order. read_data and child_regions both map an output region back onto the
 * source through source_region.
 */
#include "vek/ops/shape_ops/remove_dim.hpp"

#include <array>

namespace vek {

Result<RemoveDim> RemoveDim::make(ArrayStorageAny source, std::span<const size_t> dims) {
  const DimDyn& src_shape = source.meta().shape;
  const size_t ndim = src_shape.size();
  // A flag is set only after its dim passes every check, so a dim listed twice fails as a
  // duplicate.
  std::array<bool, NDIM_MAX> removed{};
  for (size_t d : dims) {
    if (d >= ndim)
      return fail(ErrorKind::InvalidShapeOperation,
                  "dim {0} out of bounds for array of ndim {1} (dim indices must be in 0..{1})", d, ndim);
    if (removed[d]) return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {}", d);
    if (src_shape[d] != 1)
      return fail(ErrorKind::InvalidShapeOperation,
                  "cannot remove dim {} with size {} (only size-1 dims can be removed)", d, src_shape[d]);
    removed[d] = true;
  }

  DimMap kept;
  DimDyn shape;
  // Walking d upward keeps kept rising whatever order dims came in. For example, shape [3,1,4,1]
  // with dims {3,1} gives kept [0,2] and shape [3,4].
  for (size_t d = 0; d < ndim; ++d) {
    if (removed[d]) continue;
    kept.push_back(static_cast<uint8_t>(d));
    shape.push_back(src_shape[d]);
  }
  ArraySpecDynamic spec = remap_spec(source.meta().spec.dynamic, kept).build();
  return RemoveDim(std::move(source), std::move(shape), std::move(spec), kept);
}

Result<StridedBuf> RemoveDim::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_out_buf(out, shape_));
  if (region.size() != shape_.size()) return get_range_fail_ndim(shape_.size(), region.size());

  return read_child_view(source_, source_region(region), kept_dims_, ctx, out);
}

void RemoveDim::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

Region RemoveDim::source_region(std::span<const Range> region) const {
  // Each removed dim has extent 1, so 0..1 is its only range. The kept dims then take the caller's
  // ranges in order.
  Region src_region = Region::filled(source_.meta().shape.size(), Range{0, 1});
  for (size_t k = 0; k < kept_dims_.size(); ++k) src_region[kept_dims_[k]] = region[k];
  return src_region;
}

}  // namespace vek
