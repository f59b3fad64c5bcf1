#include "vek/storage/compact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "vek/util/iter/nd_iter.hpp"
#include "vek/util/nd_copy.hpp"

namespace vek {

namespace {

thread_local CompactReadStats* t_read_stats = nullptr;

enum class DecodePath : uint8_t { Fast, InPlace, Scratch };

void record_decode(CompactReadStats* stats, DecodePath path, uint64_t index) {
  switch (path) {
    case DecodePath::Fast:
      ++stats->fast;
      break;
    case DecodePath::InPlace:
      ++stats->in_place;
      break;
    case DecodePath::Scratch:
      ++stats->scratch;
      break;
  }
  stats->decoded.push_back(index);
}

Status decode_block(const CompactBlockSource& source, uint64_t index, std::span<uint8_t> dst, ReadContext& ctx) {
  return detail::read_block(*source.codec, source.data, source.entries, source.block_size, index, dst, ctx.dctx(),
                            ctx.pool());
}

[[noreturn]] void destination_too_short(uint64_t needed, uint64_t len) {
  panicf("destination of {} bytes too short for a region reaching {} bytes", len, needed);
}

// The bytes the region reaches from element zero at the destination's
// strides; the destination's data must hold them. A negative step would
// reach before element zero, outside the data.
void check_destination_covers(std::span<const uint64_t> extents, std::span<const int64_t> strides,
                              uint64_t itemsize, uint64_t len) {
  uint64_t reach = itemsize;
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] <= 1) continue;
    if (strides[d] < 0) [[unlikely]]
      panicf("destination stride {} of dim {} steps before its data", strides[d], d);
    uint64_t step;
    if (__builtin_mul_overflow(static_cast<uint64_t>(strides[d]), extents[d] - 1, &step) ||
        __builtin_add_overflow(reach, step, &reach)) [[unlikely]]
      destination_too_short(UINT64_MAX, len);
  }
  if (reach > len) [[unlikely]]
    destination_too_short(reach, len);
}

std::span<const std::byte> as_byte_span(std::span<const uint8_t> s) { return std::as_bytes(s); }
std::span<std::byte> as_writable_byte_span(std::span<uint8_t> s) { return std::as_writable_bytes(s); }

}  // namespace

CompactReadStatsScope::CompactReadStatsScope(CompactReadStats& stats) : previous_(t_read_stats) {
  t_read_stats = &stats;
}

CompactReadStatsScope::~CompactReadStatsScope() { t_read_stats = previous_; }

Status read_compact_region(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                           const CompactBlockSource& source, std::span<const Range> region, StridedBuf& dst,
                           ReadContext& ctx) {
  const size_t ndim = shape.size();
  VEK_ASSERT(ndim <= NDIM_MAX);
  VEK_ASSERT(block_shape.size() == ndim);
  VEK_ASSERT(region.size() == ndim);
  VEK_ASSERT(dst.ndim() == ndim);
  const Dtype& dtype = source.codec->dtype;
  const uint64_t itemsize = dtype.itemsize();
  const uint16_t alignment = dtype.alignment().value();
  CompactReadStats* const stats = t_read_stats;

  // Every block is read at the node's block shape; a table recording another
  // block size (a file only minimally validated) cannot be decoded. Refused
  // here, before a scratch block of the wrong size is allocated.
  uint64_t block_elems = 1;
  bool block_overflow = false;
  for (uint32_t b : block_shape) block_overflow |= __builtin_mul_overflow(block_elems, uint64_t{b}, &block_elems);
  const uint64_t expected_bytes = uint64_t{source.block_size} * itemsize;
  if (block_overflow || block_elems != source.block_size) [[unlikely]] {
    uint64_t got;
    if (block_overflow || __builtin_mul_overflow(block_elems, itemsize, &got)) got = UINT64_MAX;
    return fail(ErrorKind::InvalidBufferSize, "Buffer size does not match block size: got {}, expected {}", got,
                expected_bytes);
  }
  const uint64_t block_bytes = expected_bytes;

  const std::span<uint8_t> out = dst.data_mut();
  const std::span<const int64_t> dst_strides = dst.strides();

  // Per dim: region extent, grid facts, and the row-major byte strides of
  // the region and of a decoded block.
  std::array<uint64_t, NDIM_MAX> extents{};
  std::array<int64_t, NDIM_MAX> region_strides{};
  std::array<int64_t, NDIM_MAX> block_strides{};
  std::array<uint64_t, NDIM_MAX> grid_strides{};
  DimDyn first, past;
  bool single = true;   // one block along every dim
  bool aligned = true;  // start and end on block boundaries in every dim
  {
    uint64_t region_step = itemsize;
    uint64_t block_step = itemsize;
    uint64_t grid_step = 1;
    for (size_t d = ndim; d-- > 0;) {
      const uint64_t b = block_shape[d];
      const Range r = region[d];
      VEK_ASSERT(b > 0);
      VEK_ASSERT(r.start <= r.end && r.end <= shape[d]);
      extents[d] = r.len();
      region_strides[d] = static_cast<int64_t>(region_step);
      block_strides[d] = static_cast<int64_t>(block_step);
      grid_strides[d] = grid_step;
      region_step *= extents[d];
      block_step *= b;
      const uint64_t blocks = shape[d] / b + (shape[d] % b != 0);
      if (__builtin_mul_overflow(grid_step, blocks, &grid_step)) [[unlikely]]
        panicf("block grid of shape {} with block shape {} has more than 2^64 - 1 blocks", shape, block_shape);
    }
    for (size_t d = 0; d < ndim; ++d) {
      const uint64_t b = block_shape[d];
      const Range r = region[d];
      first.push_back(r.start / b);
      past.push_back(r.end / b + (r.end % b != 0));
      single &= past[d] == first[d] + 1;
      aligned &= r.start % b == 0 && r.end % b == 0;
    }
  }
  const std::span<const uint64_t> extents_span(extents.data(), ndim);
  check_destination_covers(extents_span, dst_strides, itemsize, out.size());

  // The destination is laid out exactly like the region in row-major order.
  bool contiguous_exact = true;
  // The same, ignoring dims of extent 1 (whose stride is never stepped).
  bool contiguous = true;
  for (size_t d = 0; d < ndim; ++d) {
    const bool eq = dst_strides[d] == region_strides[d];
    contiguous_exact &= eq;
    if (extents[d] != 1) contiguous &= eq;
  }

  // The index of the grid's first block (the only one when `single`).
  uint64_t first_index = 0;
  for (size_t d = 0; d < ndim; ++d) first_index += first[d] * grid_strides[d];

  if (single && aligned && contiguous_exact) {
    // The region is exactly one block, and its bytes are the block's.
    if (block_bytes > out.size()) [[unlikely]]
      destination_too_short(block_bytes, out.size());
    if (stats) [[unlikely]]
      record_decode(stats, DecodePath::Fast, first_index);
    return decode_block(source, first_index, out.first(block_bytes), ctx);
  }

  PoolBuf scratch_buf = ctx.pool().get(block_bytes, alignment);
  const std::span<uint8_t> scratch = scratch_buf.bytes().first(block_bytes);
  const NdCopyFn copy = NdCopier::copy_fn(static_cast<uint16_t>(itemsize), alignment);
  NdCopier copier;
  copier.itemsize = static_cast<uint16_t>(itemsize);
  copier.alignment = alignment;
  copier.src_strides = Strides::from(std::span<const int64_t>(block_strides.data(), ndim));
  copier.dst_strides = Strides::from(dst_strides);

  if (single) {
    // Part of one block: decode it whole (padding included), copy the part.
    if (stats) [[unlikely]]
      record_decode(stats, DecodePath::Scratch, first_index);
    VEK_TRY(decode_block(source, first_index, scratch, ctx));
    uint64_t src_offset = 0;
    for (size_t d = 0; d < ndim; ++d)
      src_offset += (region[d].start % block_shape[d]) * static_cast<uint64_t>(block_strides[d]);
    copier.src = as_byte_span(scratch.subspan(src_offset));
    copier.dst = as_writable_byte_span(out);
    copier.shape = DimDyn::from(extents_span);
    copy(copier);
    return {};
  }

  // A fully covered block lands in place when its row-major bytes are the
  // destination's bytes at its position: the destination is row-major over
  // the region, and past the first dim whose block extent reaches 2 the
  // region spans whole blocks (dims before it hold one block index each).
  bool chained = true;
  {
    size_t j = 0;
    while (j < ndim && block_shape[j] < 2) ++j;
    for (size_t d = j + 1; d < ndim; ++d) chained &= extents[d] == block_shape[d];
  }
  const bool in_place_layout = contiguous && chained;

  DimDyn block_dims;
  DimDyn region_begin, region_end;
  for (size_t d = 0; d < ndim; ++d) {
    block_dims.push_back(block_shape[d]);
    region_begin.push_back(region[d].start);
    region_end.push_back(region[d].end);
  }
  using Ext = NdIterExtPair<NdIterExtBlockOffsetSize<DimDyn>, NdIterExtStridesOffset<DimDyn>>;
  Ext ext{NdIterExtBlockOffsetSize<DimDyn>::for_region(region_begin, region_end, block_dims),
          NdIterExtStridesOffset<DimDyn>{DimDyn::from(std::span<const uint64_t>(grid_strides.data(), ndim)),
                                         first_index}};
  auto it = NdIterBuilder<DimDyn, Ext>(first, past, std::move(ext)).build();

  while (auto item = it.next()) {
    const DimDyn& block = item->index;
    const NdBlockPart<DimDyn>& part = item->value.first;
    const uint64_t index = item->value.second;
    bool full = true;
    uint64_t dst_offset = 0;
    uint64_t src_offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      full &= part.size[d] == block_shape[d];
      const uint64_t pos = block[d] * block_shape[d] + part.offset[d] - region[d].start;
      dst_offset += pos * static_cast<uint64_t>(dst_strides[d]);
      src_offset += part.offset[d] * static_cast<uint64_t>(block_strides[d]);
    }

    if (in_place_layout && full) {
      if (dst_offset > out.size() || block_bytes > out.size() - dst_offset) [[unlikely]]
        destination_too_short(dst_offset + block_bytes, out.size());
      if (stats) [[unlikely]]
        record_decode(stats, DecodePath::InPlace, index);
      VEK_TRY(decode_block(source, index, out.subspan(dst_offset, block_bytes), ctx));
      continue;
    }

    if (stats) [[unlikely]]
      record_decode(stats, DecodePath::Scratch, index);
    VEK_TRY(decode_block(source, index, scratch, ctx));
    copier.src = as_byte_span(scratch.subspan(src_offset));
    copier.dst = as_writable_byte_span(out.subspan(dst_offset));
    copier.shape = part.size;
    copy(copier);
  }
  return {};
}

// ---- The node ------------------------------------------------------------------

template <typename Blocks>
Result<ArrayBlockTableStorageBase<Blocks>> ArrayBlockTableStorageBase<Blocks>::make(BlockTable<Blocks> table,
                                                                                    std::span<const uint64_t> shape,
                                                                                    const ArrayParams& params) {
  VEK_ASSIGN(ArraySpecOwned spec, params.into_spec(shape, table.dtype(), SPEC_KIND_BLOCK_COMPRESSED));
  spec.dynamic.elementwise_cost = COMPACT_ELEMENTWISE_COST;

  // Shapes may come from a file: the block grid must be countable, so that
  // every linear block index is exact.
  const BlockShape& block = spec.dynamic.block_shape;
  VEK_ASSERT(block.size() == shape.size());
  uint64_t nblocks = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    const uint64_t n = shape[d] / block[d] + (shape[d] % block[d] != 0);
    if (__builtin_mul_overflow(nblocks, n, &nblocks)) [[unlikely]]
      return fail(ErrorKind::InvalidArgument, "block grid of shape {} with block shape {} has more than 2^64 - 1 blocks",
                  shape, block);
  }
  return ArrayBlockTableStorageBase(std::move(table), std::move(spec), DimDyn::from(shape));
}

template <typename Blocks>
ArrayBlockTableStorageBase<Blocks>::ArrayBlockTableStorageBase(BlockTable<Blocks> table, ArraySpecOwned spec,
                                                               DimDyn shape)
    : table_(std::move(table)), spec_(std::move(spec)), shape_(std::move(shape)), view_(make_view()) {}

// The frames stay where they are (a moved vector keeps its buffer, a map its
// mapping); the view is made again so that it never refers to `other`.
template <typename Blocks>
ArrayBlockTableStorageBase<Blocks>::ArrayBlockTableStorageBase(ArrayBlockTableStorageBase&& other)
    : ArrayStorage(std::move(other)),
      table_(std::move(other.table_)),
      spec_(std::move(other.spec_)),
      shape_(std::move(other.shape_)),
      view_(make_view()) {}

template <typename Blocks>
CompactBorrowed ArrayBlockTableStorageBase<Blocks>::make_view() const {
  return CompactBorrowed(table_.as_ref(), spec_.as_spec().to_owned(), shape_);
}

template <typename Blocks>
Result<StridedBuf> ArrayBlockTableStorageBase<Blocks>::read_data(std::span<const Range> region, ReadContext& ctx,
                                                                 StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const size_t ndim = shape_.size();
  std::array<uint64_t, NDIM_MAX> extents{};
  bool empty = false;
  for (size_t d = 0; d < ndim; ++d) {
    extents[d] = region[d].len();
    empty |= extents[d] == 0;
  }
  const Dtype& dt = table_.dtype();
  StridedBuf dst = materialize_out_buf(out, ctx.pool(), std::span<const uint64_t>(extents.data(), ndim),
                                       dt.itemsize(), dt.alignment().value(), spec_.dynamic.read_layout_order);
  if (empty) return dst;
  VEK_TRY(read_compact_region(shape_, block_shape(), CompactBlockSource::of(table_), region, dst, ctx));
  return dst;
}

template class ArrayBlockTableStorageBase<OwnedBlocks>;
template class ArrayBlockTableStorageBase<MmapBlocks>;

}  // namespace vek
