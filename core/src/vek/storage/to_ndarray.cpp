#include "vek/storage/to_ndarray.hpp"

#include <algorithm>
#include <cstdint>

#include "vek/util/interrupt.hpp"
#include "vek/util/iter/nd_iter.hpp"

namespace vek {

namespace {

uint64_t element_count(std::span<const Range> region) {
  uint64_t n = 1;
  for (const Range& r : region) n *= r.len();
  return n;
}

}  // namespace

DimDyn to_ndarray_tile_shape(const ArrayStorageAny& storage, std::span<const Range> region) {
  const AnyMeta& meta = storage.meta();
  const DimDyn extents = region_extents(region);
  return meta.spec.as_spec().read_shape_heuristic(extents, meta.shape, meta.dtype.dtype().itemsize());
}

DimDyn to_ndarray_tile_shape(const ArrayStorageAny& storage, std::span<const Range> region,
                             std::span<const int64_t> dest_strides) {
  const AnyMeta& meta = storage.meta();
  const DimDyn extents = region_extents(region);
  return meta.spec.as_spec().read_shape_into(extents, meta.shape, meta.dtype.dtype().itemsize(), dest_strides);
}

Status to_ndarray_impl(const ArrayStorageAny& storage, std::span<const Range> region, StridedBuf& dest,
                       ReadContext& ctx) {
  const AnyMeta& meta = storage.meta();
  VEK_TRY(check_get_range(meta.shape, region));
  VEK_TRY(check_out_buf(&dest, meta.shape));
  const HeldResults::Scope held(ctx.held(), storage, region);

  const ArraySpec spec = meta.spec.as_spec();
  const uint64_t itemsize = meta.dtype.dtype().itemsize();
  // A zero-sized element has no tile budget; such a read is one call.
  const bool direct = itemsize == 0 || spec.kind() == SPEC_KIND_IN_MEMORY ||
                      element_count(region) <= std::max<uint64_t>(1, spec.read_size().min / itemsize);
  if (direct) {
    VEK_TRY(storage.read_data(region, ctx, &dest));
    return {};
  }
  VEK_TRY(to_ndarray_buf_slow_dyn(storage, region, ctx, &dest));
  return {};
}

Result<StridedBuf> to_ndarray_buf_slow_dyn(const ArrayStorageAny& storage, std::span<const Range> region,
                                           ReadContext& ctx, StridedBuf* out) {
  const AnyMeta& meta = storage.meta();
  const ArraySpec spec = meta.spec.as_spec();
  const Dtype& dtype = meta.dtype.dtype();
  const size_t ndim = region.size();
  VEK_ASSERT(ndim == meta.shape.size());

  DimDyn begin, end, extents;
  for (const Range& r : region) {
    begin.push_back(r.start);
    end.push_back(r.end);
    extents.push_back(r.len());
  }
  StridedBuf dest = materialize_out_buf(out, ctx.pool(), extents, dtype.itemsize(), dtype.alignment().value(),
                                        spec.read_layout_order());
  for (uint64_t e : extents)
    if (e == 0) return dest;

  const DimDyn tile = spec.read_shape_into(extents, meta.shape, dtype.itemsize(), dest.strides());
  // The grid cells the region touches, per dim floor(start / t) up to
  // ceil(end / t).
  DimDyn first_cell, end_cell;
  for (size_t d = 0; d < ndim; ++d) {
    VEK_ASSERT(tile[d] >= 1);
    first_cell.push_back(begin[d] / tile[d]);
    end_cell.push_back(end[d] / tile[d] + (end[d] % tile[d] != 0));
  }
  auto cells = NdIterBuilder<DimDyn>(first_cell, end_cell).with_block_offset_size_ext(begin, end, tile).build();

  // Into a destination that transposes the source's layout, each tile is
  // read in the source's own order (a view of in-memory data, or a pooled
  // buffer the nodes fill and decode into at full speed) and put in place by
  // one blocked transposing copy; a node writing straight through the
  // transposed strides would scatter its elements one per cache line.
  const bool transposed = spec.transposed_dest_dim(extents, dest.strides()).has_value();
  const std::span<uint8_t> bytes = dest.data_mut();
  const std::span<const int64_t> strides = dest.strides();
  Region tile_region = Region::from(region);
  while (auto cell = cells.next()) {
    VEK_TRY(poll_interrupt());
    const NdBlockPart<DimDyn>& part = cell->value;
    int64_t offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      const uint64_t start = cell->index[d] * tile[d] + part.offset[d];
      tile_region[d] = Range{start, start + part.size[d]};
      offset += strides[d] * static_cast<int64_t>(start - begin[d]);
    }
    VEK_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= bytes.size());
    StridedBuf view = StridedBuf::writable(bytes.subspan(static_cast<size_t>(offset)), strides);
    if (transposed) {
      VEK_ASSIGN(StridedBuf buf, storage.read_data(tile_region.span(), ctx, nullptr));
      view.copy_from(buf.data().bytes, buf.strides(), region_extents(tile_region.span()), dtype);
      continue;
    }
    VEK_TRY(storage.read_data(tile_region.span(), ctx, &view));
  }
  return dest;
}

}  // namespace vek
