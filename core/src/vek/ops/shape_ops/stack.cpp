/*
 * Joins inputs of equal shape and dtype along a new dim. make validates them and builds the output
 * shape by inserting the input count at `dim`. It derives one spec by remapping each input's spec
 * through a map that gives `dim` no child dim, then combining the results. A read has each
 * selected input write its part into its slice of one destination, and child_regions reports those
 * same parts.
 */
#include "vek/ops/shape_ops/stack.hpp"

#include "vek/storage/layout_hints.hpp"

namespace vek {

Result<Stack> Stack::make(std::vector<ArrayStorageAny> arrays, size_t dim) {
  if (arrays.empty()) return fail(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays");
  const AnyMeta& first = arrays[0].meta();
  for (size_t i = 1; i < arrays.size(); ++i) {
    const AnyMeta& m = arrays[i].meta();
    if (!(m.shape == first.shape))
      return fail(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}", first.shape,
                  m.shape);
    if (!(m.dtype.dtype() == first.dtype.dtype()))
      return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}", first.dtype.dtype(),
                  m.dtype.dtype());
  }
  const size_t ndim = first.shape.size();
  if (dim > ndim)
    return fail(ErrorKind::InvalidShapeOperation, "dim out of bounds: dim {} >= array ndim {}", dim, ndim);
  VEK_TRY(check_ndim(ndim + 1));

  // Shape [3, 4], dim 1 and 3 inputs goes [3, 4, 0], then [3, 4, 4], then [3, 3, 4].
  DimDyn shape = first.shape;
  shape.push_back(0);
  for (size_t d = ndim; d > dim; --d) shape[d] = shape[d - 1];
  shape[dim] = arrays.size();
  VEK_TRY(check_shape_overflow(shape, first.dtype.dtype().itemsize()));

  // Every input seen with a unit dim at `dim`, each counting for 1 / count.
  DimMap map;
  // For ndim 2 and dim 1 the map is [0, NO_CHILD_DIM, 1]: output dims after `dim` show the child
  // dim one lower.
  for (size_t d = 0; d <= ndim; ++d)
    map.push_back(d == dim ? NO_CHILD_DIM : static_cast<uint8_t>(d < dim ? d : d - 1));
  std::vector<SpecParts> parts;
  parts.reserve(arrays.size());
  for (const ArrayStorageAny& a : arrays) parts.push_back(remap_spec(a.meta().spec.dynamic, map));
  std::vector<BlockLayoutInput> blocks;
  std::vector<HintInput> hints;
  for (const SpecParts& p : parts) {
    blocks.push_back(BlockLayoutInput{p.block_shape, DimBitmap::from_bools(p.fixed)});
    hints.push_back(HintInput{p.cost, p.weights, p.layout});
  }
  const std::vector<double> shares(arrays.size(), 1.0);
  const BlockLayout b = combine_block_layout(blocks);
  const CombinedHints h = combine_select_hints(hints, shares);
  ArraySpecDynamic spec = ArraySpecDynamic::make(b.block_shape, b.pinned, h.weights, h.layout, h.cost);
  return Stack(std::move(arrays), std::move(shape), std::move(spec), static_cast<uint8_t>(dim));
}

ArrayStorageInfo Stack::info() const {
  std::vector<const ArrayStorage*> children;
  for (const ArrayStorageAny& a : arrays_) children.push_back(&a);
  return ArrayStorageInfo("Stack", std::move(children));
}

Result<StridedBuf> Stack::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const Dtype& dt = dtype().dtype();
  StridedBuf dest = view_destination(out, ctx, region, dt, spec_.read_layout_order);
  // An empty region returns here, so no input is read.
  if (region_is_empty(region)) return dest;

  const size_t ndim = region.size() - 1;
  const std::span<const int64_t> dstrides = dest.strides();
  // In a row-major destination whose dims before `dim` all have size 1, each input's part is one
  // contiguous run. Example: shape-[4] inputs of itemsize 4 stacked at dim 0 into [3, 4] give
  // dstep 16 and part_bytes 16, and input k fills bytes 16k to 16k + 16.
  bool contiguous = is_row_major(dstrides, region_extents(region), dt.itemsize());
  for (size_t d = 0; contiguous && d < dim_; ++d) contiguous = shape_[d] == 1;

  const Region part = part_region(region);
  Strides part_strides;
  for (size_t d = 0; d <= ndim; ++d)
    if (d != dim_) part_strides.push_back(dstrides[d]);
  uint64_t part_bytes = dt.itemsize();
  for (const Range& r : part) part_bytes *= r.len();
  // Here the part's own dense row-major strides describe the sub-span view handed to each input.
  if (contiguous) part_strides = row_major_strides(region_extents(part), dt.itemsize());

  const uint64_t dstep = static_cast<uint64_t>(dstrides[dim_]);
  const Range r = region[dim_];
  for (uint64_t k = 0; k < r.len(); ++k) {
    const uint64_t offset = k * dstep;
    // Output index k within the range is input r.start + k.
    const ArrayStorageAny& input = arrays_[r.start + k];
    if (contiguous) {
      StridedBuf view = StridedBuf::writable(dest.data_mut().subspan(offset, part_bytes), part_strides);
      VEK_TRY(input.read_data(part, ctx, &view));
    } else {
      VEK_TRY(read_child_into(input, part, ctx, dest, offset, part_strides));
    }
  }
  return dest;
}

void Stack::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  const Region part = part_region(region);
  // Only the inputs inside region[dim_] are visited.
  for (uint64_t k = region[dim_].start; k < region[dim_].end; ++k) visit(arrays_[k], part);
}

Region Stack::part_region(std::span<const Range> region) const {
  Region part;
  for (size_t d = 0; d < region.size(); ++d)
    if (d != dim_) part.push_back(region[d]);
  return part;
}

}  // namespace vek
