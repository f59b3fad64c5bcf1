/*
 * Implements a roll along one dim. make reduces the signed shift to k in 0..n-1, and output
 * position j shows source position (j - k) mod n. source_ranges turns an output range on that dim
 * into one or two source ranges, and both reads and child_regions split along them.
 */
#include "vek/ops/shape_ops/roll.hpp"

namespace vek {

Result<Roll> Roll::make(ArrayStorageAny source, int64_t shift, size_t dim) {
  const DimDyn& shape = source.meta().shape;
  if (dim >= shape.size())
    return fail(ErrorKind::InvalidShapeOperation, "roll dim {} is out of bounds for array with ndim {}", dim,
                shape.size());
  // Unsigned throughout: an extent may exceed every signed 64-bit value.
  const uint64_t n = shape[dim];
  uint64_t k = 0;
  if (n != 0) {
    // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude has no signed form.
    const uint64_t magnitude = shift < 0 ? 0 - static_cast<uint64_t>(shift) : static_cast<uint64_t>(shift);
    const uint64_t r = magnitude % n;
    // A negative shift becomes the equivalent forward one: n=5, shift=-2 gives r=2, k=3. With n=0,
    // k stays 0.
    k = shift >= 0 || r == 0 ? r : n - r;
  }
  return Roll(std::move(source), k, static_cast<uint8_t>(dim));
}

Result<StridedBuf> Roll::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const DimDyn& shape = source_.meta().shape;
  VEK_TRY(check_get_range(shape, region));
  VEK_TRY(check_out_buf(out, shape));

  const ArrayVec<Range, 2> parts = source_ranges(region[dim_]);
  Region src_region = Region::from(region);
  src_region[dim_] = parts[0];
  // Wholly after the wrap point, or wholly before it: one shifted read.
  if (parts.size() == 1) return source_.read_data(src_region, ctx, out);

  StridedBuf dest = view_destination(out, ctx, region, dtype().dtype(), spec().read_layout_order());
  if (region_is_empty(region)) return dest;
  const std::span<const int64_t> dstrides = dest.strides();
  const uint64_t step = static_cast<uint64_t>(dstrides[dim_]);
  // The first part lands at the start of the dim, and the second after parts[0].len() steps. For
  // example, n=5, k=2, range 0..5 reads source 3..5 to offset 0 and source 0..3 to offset 2*step.
  VEK_TRY(read_child_into(source_, src_region, ctx, dest, 0, dstrides));
  src_region[dim_] = parts[1];
  VEK_TRY(read_child_into(source_, src_region, ctx, dest, parts[0].len() * step, dstrides));
  return dest;
}

void Roll::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit_pieces_along(source_, region, dim_, source_ranges(region[dim_]), visit);
}

ArrayVec<Range, 2> Roll::source_ranges(Range r) const {
  const uint64_t n = source_.meta().shape[dim_];
  const uint64_t k = shift_;
  ArrayVec<Range, 2> parts;
  // If k <= start, the range lies past the wrap, shifted back by k. If end <= k, it lies before
  // the wrap, at the source's tail. Otherwise it splits at output position k.
  if (k <= r.start) {
    parts.push_back(Range{r.start - k, r.end - k});
  } else if (r.end <= k) {
    parts.push_back(Range{n - (k - r.start), n - (k - r.end)});
  } else {
    parts.push_back(Range{n - (k - r.start), n});
    parts.push_back(Range{0, r.end - k});
  }
  return parts;
}

}  // namespace vek
