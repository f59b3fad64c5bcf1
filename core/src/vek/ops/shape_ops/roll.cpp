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
    const uint64_t magnitude = shift < 0 ? 0 - static_cast<uint64_t>(shift) : static_cast<uint64_t>(shift);
    const uint64_t r = magnitude % n;
    k = shift >= 0 || r == 0 ? r : n - r;
  }
  return Roll(std::move(source), k, static_cast<uint8_t>(dim));
}

Result<StridedBuf> Roll::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const DimDyn& shape = source_.meta().shape;
  VEK_TRY(check_get_range(shape, region));
  VEK_TRY(check_out_buf(out, shape));

  const uint64_t n = shape[dim_];
  const uint64_t k = shift_;
  const Range r = region[dim_];
  Region src_region = Region::from(region);
  // Wholly after the wrap point, or wholly before it: one shifted read.
  if (k <= r.start) {
    src_region[dim_] = Range{r.start - k, r.end - k};
    return source_.read_data(src_region, ctx, out);
  }
  if (r.end <= k) {
    src_region[dim_] = Range{n - (k - r.start), n - (k - r.end)};
    return source_.read_data(src_region, ctx, out);
  }

  StridedBuf dest = view_destination(out, ctx, region, dtype().dtype(), spec().read_layout_order());
  if (region_is_empty(region)) return dest;
  const std::span<const int64_t> dstrides = dest.strides();
  const uint64_t step = static_cast<uint64_t>(dstrides[dim_]);
  src_region[dim_] = Range{n - (k - r.start), n};
  VEK_TRY(read_child_into(source_, src_region, ctx, dest, 0, dstrides));
  src_region[dim_] = Range{0, r.end - k};
  VEK_TRY(read_child_into(source_, src_region, ctx, dest, (k - r.start) * step, dstrides));
  return dest;
}

void Roll::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  const uint64_t n = source_.meta().shape[dim_];
  const uint64_t k = shift_;
  const Range r = region[dim_];
  Region src_region = Region::from(region);
  if (k <= r.start) {
    src_region[dim_] = Range{r.start - k, r.end - k};
  } else if (r.end <= k) {
    src_region[dim_] = Range{n - (k - r.start), n - (k - r.end)};
  } else {
    src_region[dim_] = Range{n - (k - r.start), n};
    visit(source_, src_region);
    src_region[dim_] = Range{0, r.end - k};
  }
  visit(source_, src_region);
}

}  // namespace vek
