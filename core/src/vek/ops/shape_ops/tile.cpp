/*
 * Repeats a source along one dim by reducing each output range modulo the source extent n.
 * source_ranges does that reduction for both read_data and child_regions. read_data picks its path
 * from the result: forward the source's own read, make two source reads into a destination, or
 * read one period and copy it out. make fixes the output shape and spec before any read.
 */
#include "vek/ops/shape_ops/tile.hpp"

#include <algorithm>
#include <array>

namespace vek {

Result<Tile> Tile::make(ArrayStorageAny source, uint64_t repeats, size_t dim) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = meta.shape.size();
  // This leaves room for the extra dim the multi-period copy inserts, so ext2 stays within
  // NDIM_MAX.
  if (ndim > NDIM_MAX - 1)
    return fail(ErrorKind::InvalidShapeOperation,
                "tile requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally during reads)", NDIM_MAX,
                ndim);
  if (dim >= ndim)
    return fail(ErrorKind::InvalidShapeOperation, "tile dim {} is out of bounds for array with ndim {}", dim, ndim);
  const uint64_t n = meta.shape[dim];
  uint64_t extent;
  if (__builtin_mul_overflow(n, repeats, &extent))
    return fail(ErrorKind::InvalidShapeOperation, "tile overflow: shape[{}] ({}) * repeats ({}) exceeds u64", dim, n,
                repeats);
  DimDyn shape = meta.shape;
  shape[dim] = extent;
  VEK_TRY(check_shape_overflow(shape, meta.dtype.dtype().itemsize()));

  // The tiled dim repeats its data: full weight, never a pinned block dim.
  SpecParts parts = SpecParts::of(meta.spec.dynamic);
  // The block is capped by the tiled extent and by the uint32 range, and is at least 1. Block 64
  // with extent 10 gives 10; extent 0 gives 1.
  parts.block_shape[dim] =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(parts.block_shape[dim], std::min<uint64_t>(extent, UINT32_MAX))));
  parts.fixed[dim] = false;
  parts.weights[dim] = ScaleWeight::one();
  ArraySpecDynamic spec = parts.build();
  return Tile(std::move(source), repeats, std::move(shape), std::move(spec), static_cast<uint8_t>(dim));
}

Result<StridedBuf> Tile::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const Dtype& dt = dtype().dtype();
  if (region_is_empty(region)) return view_destination(out, ctx, region, dt, spec_.read_layout_order);

  const size_t ndim = region.size();
  const uint64_t n = source_.meta().shape[dim_];
  const Range r = region[dim_];
  const uint64_t len = r.len();
  const ArrayVec<Range, 2> parts = source_ranges(r);
  Region src_region = Region::from(region);
  src_region[dim_] = parts[0];

  // Inside one period: the source's own read.
  if (parts[0].len() == len) return source_.read_data(src_region, ctx, out);

  StridedBuf dest = view_destination(out, ctx, region, dt, spec_.read_layout_order);
  const std::span<const int64_t> dstrides = dest.strides();
  const uint64_t dstep = static_cast<uint64_t>(dstrides[dim_]);

  // Across one boundary: the end of a period, then the start of the next.
  if (parts.size() == 2) {
    VEK_TRY(read_child_into(source_, src_region, ctx, dest, 0, dstrides));
    src_region[dim_] = parts[1];
    VEK_TRY(read_child_into(source_, src_region, ctx, dest, parts[0].len() * dstep, dstrides));
    return dest;
  }

  // Longer than a period: one read of a whole period, then copies, the
  // first from `off` to the period's end.
  VEK_ASSIGN(const StridedBuf period, source_.read_data(src_region, ctx, nullptr));
  // With n 5, r [3, 15) (len 12) reads period [0, 5) once. head 2 copies source 3..4 to output
  // 0..1. rest 10 gives whole 2, copied at head * dstep, and tail is 0.
  const uint64_t off = r.start % n;
  const uint64_t head = n - off;
  const NdCopyFn copy = NdCopier::copy_fn(dt);
  const std::span<const uint8_t> src = period.data().bytes;
  const std::span<const int64_t> pstrides = period.strides();
  const uint64_t pstep = static_cast<uint64_t>(pstrides[dim_]);
  const std::span<uint8_t> dst = dest.data_mut();
  DimDyn extents = region_extents(region);

  extents[dim_] = head;
  copy_block(copy, dt, src.subspan(off * pstep), pstrides, dst, dstrides, extents);

  const uint64_t rest = len - head;
  const uint64_t whole = rest / n;
  if (whole >= 1) {
    // An extra dim in front of `dim` counts the periods; the source reads
    // the same period for each.
    DimDyn ext2;
    Strides s2, d2;
    for (size_t d = 0; d < ndim; ++d) {
      if (d == dim_) {
        ext2.push_back(whole);
        s2.push_back(0);
        d2.push_back(static_cast<int64_t>(n * dstep));
      }
      ext2.push_back(d == dim_ ? n : extents[d]);
      s2.push_back(pstrides[d]);
      d2.push_back(dstrides[d]);
    }
    // Source stride 0 on the extra dim reuses the single period for every repetition, while the
    // destination advances n * dstep per period.
    copy_block(copy, dt, src, s2, dst.subspan(head * dstep), d2, ext2);
  }

  const uint64_t tail = rest - whole * n;
  if (tail > 0) {
    extents[dim_] = tail;
    copy_block(copy, dt, src, pstrides, dst.subspan((head + whole * n) * dstep), dstrides, extents);
  }
  return dest;
}

void Tile::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  // These are the ranges a read asks of the source, including the whole period for long ranges.
  visit_pieces_along(source_, region, dim_, source_ranges(region[dim_]), visit);
}

ArrayVec<Range, 2> Tile::source_ranges(Range r) const {
  const uint64_t n = source_.meta().shape[dim_];
  const uint64_t len = r.len();
  const uint64_t off = r.start % n;
  ArrayVec<Range, 2> parts;
  // If len <= n - off, no boundary is crossed; if len <= n, exactly one is crossed; otherwise the
  // whole period is read.
  if (len <= n - off) {
    parts.push_back(Range{off, off + len});
  } else if (len <= n) {
    parts.push_back(Range{off, n});
    parts.push_back(Range{0, len - (n - off)});
  } else {
    parts.push_back(Range{0, n});
  }
  return parts;
}

}  // namespace vek
