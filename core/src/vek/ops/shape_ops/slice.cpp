/*
 * Resolves per-dim slice requests into boxes of the source and reads them. make and from_region
 * both end in build, which fixes the output shape and narrows block extents. A read forwards the
 * covering box to the source when every step is 1, and otherwise goes through read_stepped.
 * cover_region is the one translation from output ranges to source ranges, shared by both read
 * paths and child_regions.
 */
#include "vek/ops/shape_ops/slice.hpp"

#include <algorithm>
#include <array>

namespace vek {

namespace {

// Positions and sizes meet in 128 bits: sizes reach 2^64 - 1 and positions
// go down to -2^63, so neither 64-bit comparison is exact for every pair.
using Wide = __int128;

// Maps an optional bound onto 0..size, with a negative value adding size. Example, size 10: -3
// gives 7; 10 gives 10, which is allowed for start too and makes an empty slice; -11 gives -1 and
// fails, and the message shows the value as given.
Result<uint64_t> resolve_bound(std::optional<int64_t> value, uint64_t size, uint64_t absent, const char* which) {
  if (!value) return absent;
  const Wide v = *value < 0 ? Wide{*value} + Wide{size} : Wide{*value};
  if (v < 0 || v > Wide{size})
    return fail(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for dim with size {}", which, *value, size);
  return static_cast<uint64_t>(v);
}

}  // namespace

Result<DimSlice> DimSlice::resolve(const SliceItem& item, uint64_t size) {
  VEK_ASSIGN(const uint64_t start, resolve_bound(item.start, size, 0, "start"));
  VEK_ASSIGN(const uint64_t end, resolve_bound(item.end, size, size, "end"));
  if (start > end) return fail(ErrorKind::InvalidIndex, "slice start {} must be <= end {}", start, end);
  if (item.step <= 0)
    return fail(ErrorKind::InvalidIndex, "slice step {} is not supported (must be >= 1)", item.step);
  return DimSlice{start, end, item.step};
}

uint64_t DimSlice::len() const {
  const uint64_t n = end - start;
  const uint64_t step_u = static_cast<uint64_t>(step);
  // Rounds up. Start 2, end 9, step 3 gives n 7 and 7 / 3 = 2, plus 1 for the remainder: 3
  // positions (2, 5, 8). Step is at least 1 after resolve.
  return n / step_u + (n % step_u != 0);
}

Result<Slice> Slice::make(ArrayStorageAny source, std::span<const SliceItem> spec) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = meta.shape.size();
  if (spec.size() != ndim)
    return fail(ErrorKind::InvalidIndex, "slice has {} items but array has {} dims", spec.size(), ndim);

  ArrayVec<DimSlice, NDIM_MAX> slices;
  for (size_t d = 0; d < ndim; ++d) {
    VEK_ASSIGN(const DimSlice s, DimSlice::resolve(spec[d], meta.shape[d]));
    slices.push_back(s);
  }
  return build(std::move(source), slices);
}

Result<Slice> Slice::from_region(ArrayStorageAny source, std::span<const Range> region) {
  // This is the same check a read makes, so each range is taken as already resolved, with step 1.
  VEK_TRY(check_get_range(source.meta().shape, region));
  ArrayVec<DimSlice, NDIM_MAX> slices;
  for (const Range& r : region) slices.push_back(DimSlice{r.start, r.end, 1});
  return build(std::move(source), slices);
}

Slice Slice::build(ArrayStorageAny source, ArrayVec<DimSlice, NDIM_MAX> slices) {
  const AnyMeta& meta = source.meta();
  const size_t ndim = slices.size();
  DimDyn shape;
  bool unit_step = true;
  for (const DimSlice& s : slices) {
    shape.push_back(s.len());
    unit_step = unit_step && s.step == 1;
  }

  // A block never reaches past a narrowed dim.
  SpecParts parts = SpecParts::of(meta.spec.dynamic);
  // A dim of 100 with block 32 that is sliced to 10 gets block 10, and one sliced to 0 gets 1. A
  // dim kept at full size, or narrowed to at least its block, keeps its block.
  for (size_t d = 0; d < ndim && d < parts.block_shape.size(); ++d)
    if (shape[d] != meta.shape[d] && shape[d] < parts.block_shape[d])
      parts.block_shape[d] = static_cast<uint32_t>(std::max<uint64_t>(shape[d], 1));
  ArraySpecDynamic dynamic = parts.build();
  return Slice(std::move(source), slices, std::move(shape), std::move(dynamic), unit_step);
}

Result<StridedBuf> Slice::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  if (!unit_step_) return read_stepped(region, ctx, out);
  return source_.read_data(cover_region(region), ctx, out);
}

Region Slice::cover_region(std::span<const Range> region) const {
  // A step-1 dim's end is start + end even for an empty range: the unsigned
  // arithmetic wraps back.
  Region cover;
  for (size_t d = 0; d < region.size(); ++d) {
    const DimSlice& s = slices_[d];
    const uint64_t step = static_cast<uint64_t>(s.step);
    cover.push_back(Range{s.start + region[d].start * step, s.start + (region[d].end - 1) * step + 1});
  }
  return cover;
}

Result<StridedBuf> Slice::read_stepped(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const size_t ndim = region.size();
  const bool empty = region_is_empty(region);

  // An in-memory leaf is addressed directly: its view over the covering
  // box, with each stride stretched by its step.
  if (out == nullptr && !empty && source_.meta().spec.kind == SPEC_KIND_IN_MEMORY) {
    VEK_ASSIGN(StridedBuf buf, source_.read_data(cover_region(region), ctx, nullptr));
    std::array<int64_t, NDIM_MAX> strides{};
    // Start 2, step 3, positions 0..3 give cover [2, 9); stride s becomes 3s, so elements 2, 5 and
    // 8 are seen.
    for (size_t d = 0; d < ndim; ++d) strides[d] = buf.strides()[d] * slices_[d].step;
    return std::move(buf).with_strides(std::span<const int64_t>(strides.data(), ndim));
  }

  StridedBuf dest = view_destination(out, ctx, region, dtype().dtype(), spec_.read_layout_order);
  if (empty) return dest;

  // One source read per position of the stepped dims, in row-major order;
  // along unit-step dims each read covers the whole requested range.
  std::array<uint64_t, NDIM_MAX> pos{};
  // Unit-step dims keep the cover's range for every read. Each stepped dim is overwritten below
  // with a single source position.
  Region src_region = cover_region(region);
  const std::span<const int64_t> dstrides = dest.strides();
  for (;;) {
    uint64_t offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      const DimSlice& s = slices_[d];
      if (s.step == 1) continue;
      const uint64_t at = s.start + (region[d].start + pos[d]) * static_cast<uint64_t>(s.step);
      src_region[d] = Range{at, at + 1};
      offset += pos[d] * static_cast<uint64_t>(dstrides[d]);
    }
    VEK_TRY(read_child_into(source_, src_region, ctx, dest, offset, dstrides));

    size_t d = ndim;
    // This is an odometer over the stepped dims, last dim fastest, and unit-step dims never
    // advance. When every stepped dim rolls over, d wraps past 0 to the largest size_t and the
    // loop ends.
    while (d-- > 0) {
      if (slices_[d].step == 1) continue;
      if (++pos[d] < region[d].len()) break;
      pos[d] = 0;
    }
    if (d == static_cast<size_t>(-1)) break;
  }
  return dest;
}

void Slice::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  // For stepped slices this is the whole covering box, more than the positions a stepped read
  // touches.
  visit(source_, cover_region(region));
}

}  // namespace vek
