#include "vek/ops/shape_ops/repeat.hpp"

#include <algorithm>

namespace vek {

namespace {

// Up to this many repeats along the destination's innermost dim are
// copied repeat by repeat.
constexpr uint64_t SPLIT_REPEATS_MAX = 16;

}  // namespace

Result<Repeat> Repeat::make(ArrayStorageAny source, uint64_t repeats, size_t dim) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = meta.shape.size();
  if (ndim > NDIM_MAX - 1)
    return fail(ErrorKind::InvalidShapeOperation,
                "repeat requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally during reads)",
                NDIM_MAX, ndim);
  if (dim >= ndim)
    return fail(ErrorKind::InvalidShapeOperation, "repeat dim {} is out of bounds for array with ndim {}", dim, ndim);
  const uint64_t n = meta.shape[dim];
  uint64_t extent;
  if (__builtin_mul_overflow(n, repeats, &extent))
    return fail(ErrorKind::InvalidShapeOperation, "repeat overflow: shape[{}] ({}) * repeats ({}) exceeds u64", dim,
                n, repeats);
  DimDyn shape = meta.shape;
  shape[dim] = extent;
  VEK_TRY(check_shape_overflow(shape, meta.dtype.dtype().itemsize()));

  // A block of the output covers the source elements a block of the source
  // does, capped by the new extent.
  SpecParts parts = SpecParts::of(meta.spec.dynamic);
  const uint64_t cap = UINT32_MAX;
  const uint64_t grown = std::min<uint64_t>(uint64_t{parts.block_shape[dim]} * std::min(repeats, cap), cap);
  parts.block_shape[dim] = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(grown, std::min(extent, cap))));
  ArraySpecDynamic spec = parts.build();
  return Repeat(std::move(source), repeats, std::move(shape), std::move(spec), static_cast<uint8_t>(dim));
}

Result<StridedBuf> Repeat::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const Dtype& dt = dtype().dtype();
  if (region_is_empty(region)) return view_destination(out, ctx, region, dt, spec_.read_layout_order);

  const size_t ndim = region.size();
  const uint64_t R = repeats_;
  const uint64_t s = region[dim_].start;
  const uint64_t e = region[dim_].end;
  const Region src_region = source_region(region);
  const uint64_t first = src_region[dim_].start;
  const uint64_t last = src_region[dim_].end;
  VEK_ASSIGN(const StridedBuf src, source_.read_data(src_region, ctx, nullptr));
  StridedBuf dest = view_destination(out, ctx, region, dt, spec_.read_layout_order);

  const NdCopyFn copy = NdCopier::copy_fn(dt);
  const std::span<const uint8_t> sbytes = src.data().bytes;
  const std::span<uint8_t> dbytes = dest.data_mut();
  const std::span<const int64_t> sstrides = src.strides();
  const std::span<const int64_t> dstrides = dest.strides();
  const uint64_t sstep = static_cast<uint64_t>(sstrides[dim_]);
  const uint64_t dstep = static_cast<uint64_t>(dstrides[dim_]);

  // With `dim` innermost in the destination and few repeats, the repeats
  // are copied one at a time, each a long strided run, rather than as an
  // innermost dim of a few elements. The same bytes either way.
  bool innermost = dstep > 0 && R <= SPLIT_REPEATS_MAX;
  for (size_t d = 0; d < ndim; ++d)
    if (d != dim_ && region[d].len() > 1 && static_cast<uint64_t>(dstrides[d]) < dstep) innermost = false;

  // Source elements i0..i1 (counted from `first`), each to its repeat
  // positions r0..r1: an extra dim after `dim` walks the repeats with
  // source stride 0.
  const auto group = [&](uint64_t i0, uint64_t i1, uint64_t r0, uint64_t r1) {
    if (i0 >= i1 || r0 >= r1) return;
    const uint64_t at = (first + i0) * R + r0 - s;
    DimDyn ext;
    Strides ss, ds;
    for (size_t d = 0; d < ndim; ++d) {
      ext.push_back(d == dim_ ? i1 - i0 : region[d].len());
      ss.push_back(sstrides[d]);
      ds.push_back(d == dim_ ? static_cast<int64_t>(R * dstep) : dstrides[d]);
      if (d == dim_ && !innermost) {
        ext.push_back(r1 - r0);
        ss.push_back(0);
        ds.push_back(dstrides[d]);
      }
    }
    if (!innermost) {
      copy_block(copy, dt, sbytes.subspan(i0 * sstep), ss, dbytes.subspan(at * dstep), ds, ext);
      return;
    }
    for (uint64_t r = 0; r < r1 - r0; ++r)
      copy_block(copy, dt, sbytes.subspan(i0 * sstep), ss, dbytes.subspan((at + r) * dstep), ds, ext);
  };

  const uint64_t cnt = last - first;
  const uint64_t lead = s - first * R;
  const uint64_t tail = e - (last - 1) * R;
  const uint64_t full = tail < R ? cnt - 1 : cnt;
  if (cnt == 1) {
    group(0, 1, lead, tail);
  } else {
    if (lead == 0) {
      group(0, full, 0, R);
    } else {
      group(0, 1, lead, R);
      group(1, full, 0, R);
    }
    if (tail < R) group(cnt - 1, cnt, 0, tail);
  }
  return dest;
}

void Repeat::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, source_region(region));
}

Region Repeat::source_region(std::span<const Range> region) const {
  const uint64_t R = repeats_;
  const uint64_t e = region[dim_].end;
  Region src_region = Region::from(region);
  src_region[dim_] = Range{region[dim_].start / R, e / R + (e % R != 0)};
  return src_region;
}

}  // namespace vek
